/*
 * Runs jackd as a child process and supplies the clients that drive and observe it. Constructing a
 * JackServer points JACK_DEFAULT_SERVER at its own name, so it has to come before any client meant
 * for it. Sender and recorder work inside JACK's process callback: the test thread arms them
 * through an atomic, and the callback publishes its progress through others. Both take their
 * positions from jack_last_frame_time, which puts sent events and recorded samples on one frame
 * clock.
 */
#include "JackHarness.h"

#include "ThreadQueue.h"
#include "JackBackend.h"

#include <fstream>

#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Swallows libjack's messages, since the probing in waitUntilReady() may fail many times before
// the server accepts a client.
void silence(const char*) {}

// The process id keeps parallel test processes apart, the counter the servers within one: process
// 4242 gets kelvane-test-4242-0, then kelvane-test-4242-1.
std::string uniqueServerName() {
    static std::atomic<int> counter{0};
    return "kelvane-test-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace


JackServer::JackServer(uint32_t rate, uint32_t period, std::chrono::seconds startLimit)
    : name_(uniqueServerName()), rate_(rate), period_(period) {
    jack_set_error_function(silence);
    jack_set_info_function(silence);
    // Every client this process opens from now on goes to this server.
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    if (spawn())
        waitUntilReady(startLimit);
}

bool JackServer::spawn() {
    // Built before the fork, because argv points into these strings and the child should do little
    // more than exec. The server's name is not among the arguments: jackd inherits it through
    // JACK_DEFAULT_SERVER.
    const std::string rateText = std::to_string(rate_);
    const std::string periodText = std::to_string(period_);
    // Real-time where the system allows it (jackd carries on without it
    // elsewhere): at normal priority on a loaded machine the dummy driver
    // misses its deadlines, and after each miss it runs the next cycle at once,
    // which leaves no time to hand an event on. Synchronous, so that no
    // client's cycle is ever skipped and recordings have no holes.
    const char* argv[] = {"jackd", "--realtime", "--sync", "-d", "dummy", "-r", rateText.c_str(), "-p", periodText.c_str(),
                          nullptr};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server must not outlive a test process that aborts.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect would never trigger the death signal; a
        // changed parent id reveals that case.
        if (getppid() != parent)
            _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp("jackd", const_cast<char* const*>(argv));
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process; waitUntilReady() then sees the child's early end.
        _exit(127);
    }
    if (pid_ < 0) {
        error_ = std::string("cannot start jackd: ") + std::strerror(errno);
        pid_ = -1;
        return false;
    }
    return true;
}

void JackServer::waitUntilReady(std::chrono::seconds limit) {
    bool exited = false;
    const bool ready = waitUntil(
        [&] {
            // Checked before probing, so a jackd that fails to start is reported at once, not
            // after the whole limit. This waitpid also collects the child, hence pid_ becomes -1:
            // reap() must not signal a number the system may reuse.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                exited = true;
                pid_ = -1;
                return true;
            }
            jack_status_t openStatus{};
            // JackNoStartServer keeps libjack from launching a server of its own, which would make
            // the probe succeed for the wrong reason.
            jack_client_t* probe = jack_client_open("kelvane-probe", JackNoStartServer, &openStatus);
            if (probe == nullptr)
                return false;
            jack_client_close(probe);
            return true;
        },
        limit);
    // After a timeout the child still runs and pid_ is kept, so that stop() can end it.
    if (exited)
        error_ = "jackd exited during start-up";
    else if (!ready)
        error_ = "jackd did not accept clients in time";
}

JackServer::~JackServer() {
    stop();
}

// Sends the signal and polls up to five seconds for the child's end, then falls back to SIGKILL.
// That fallback sets killed_, so stop() treats the server like one ended by kill(). Without a
// child it returns at once, which lets the destructor follow an earlier stop().
void JackServer::reap(int signal) {
    if (pid_ < 0)
        return;
    ::kill(pid_, signal);
    if (!waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        killed_ = true;
    }
    pid_ = -1;
}

void JackServer::stop() {
    reap(SIGTERM);
    if (killed_) {
        // A killed server keeps its slot in JACK's registry of servers, which
        // has room for only a few: a server of the same name takes the slot
        // over and gives it back when it ends in order. Only once no client of
        // the killed one is left: libjack cannot open while such a client lives.
        killed_ = false;
        if (spawn())
            waitUntilReady(std::chrono::seconds(10));
        // Ends the replacement in order; if spawn() failed, pid_ is -1 and nothing is signalled.
        reap(SIGTERM);
    }
    removeLeftovers();
}

void JackServer::kill() {
    reap(SIGKILL);
    killed_ = true;
}

bool JackServer::restart(std::chrono::seconds startLimit) {
    // The new server takes over the killed one's slot and gives it back when it ends in order.
    killed_ = false;
    // ok() only tests for an empty text, and neither spawn() nor waitUntilReady() clears an old
    // one.
    error_.clear();
    if (spawn())
        waitUntilReady(startLimit);
    return ok();
}

void JackServer::removeLeftovers() {
    // Sockets and semaphores of clients that outlived the server; the names carry ours.
    std::error_code ignored;
    // The closing underscore keeps a name ending in -1 from matching the files of one ending in
    // -10.
    const std::string tag = "_" + name_ + "_";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("jack", 0) == 0 && file.find(tag) != std::string::npos)
            std::filesystem::remove(entry.path(), ignored);
    }
}

// ---- MIDISender --------------------------------------------------------------

MIDISender::MIDISender(const std::string& name, std::vector<Event> events) : events_(std::move(events)) {
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr)
        return;
    port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    // Set before jack_activate, as JACK takes no new callback from an active client, and after
    // port_, which the callback uses.
    jack_set_process_callback(client_, processEntry, this);
    if (port_ == nullptr || jack_activate(client_) != 0) {
        jack_client_close(client_);
        // A null client makes ok() false and keeps the destructor from closing it again.
        client_ = nullptr;
    }
}

MIDISender::~MIDISender() {
    if (client_ != nullptr)
        jack_client_close(client_);
}

bool MIDISender::connectTo(const std::string& port) {
    return jack_connect(client_, jack_port_name(port_), port.c_str()) == 0;
}

void MIDISender::start(uint32_t leadFrames) {
    // Stored before armed_, so a callback that sees the sender armed also sees its lead.
    lead_.store(leadFrames);
    armed_.store(true);
}

int MIDISender::processEntry(jack_nframes_t frames, void* self) {
    return static_cast<MIDISender*>(self)->process(frames);
}

int MIDISender::process(jack_nframes_t frames) {
    void* buffer = jack_port_get_buffer(port_, frames);
    // Needed in every cycle, armed or not: the buffer may still hold the previous cycle's events.
    jack_midi_clear_buffer(buffer);
    if (!armed_.load())
        return 0;
    const jack_nframes_t first = jack_last_frame_time(client_);
    if (!started_.load()) {
        // Only the first armed cycle fixes the origin: a cycle starting at 10240 with a lead of
        // 1024 gives 11264.
        startFrame_.store(first + lead_.load());
        started_.store(true);
    }
    const uint32_t origin = startFrame_.load();
    size_t next = sent_.load();
    while (next < events_.size()) {
        const Event& event = events_[next];
        // Signed, so a frame already past shows as late instead of far ahead.
        const int64_t offset = static_cast<int32_t>(origin + event.frame - first);
        // With origin 11264 and cycles of 256, event frame 0 has offset 256 in the cycle at 11008
        // and waits; in the next its offset is 0. Stopping here relies on events being in frame
        // order.
        if (offset >= static_cast<int64_t>(frames))
            break;
        if (offset < 0)
            late_.fetch_add(1);
        // A late event goes out at offset 0, so it is delayed and not dropped, and offsets still
        // never decrease, as JACK requires.
        jack_midi_event_write(buffer, static_cast<jack_nframes_t>(std::max<int64_t>(offset, 0)),
                              event.bytes.data(), event.bytes.size());
        ++next;
    }
    sent_.store(next);
    return 0;
}

// ---- PortRecorder ------------------------------------------------------------

PortRecorder::PortRecorder(const std::string& name, size_t frames) : left_(frames, 0.0f), right_(frames, 0.0f) {
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr)
        return;
    inputs_[0] = jack_port_register(client_, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    inputs_[1] = jack_port_register(client_, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, processEntry, this);
    jack_set_xrun_callback(client_, xrunEntry, this);
    if (inputs_[0] == nullptr || inputs_[1] == nullptr || jack_activate(client_) != 0) {
        jack_client_close(client_);
        client_ = nullptr;
    }
}

PortRecorder::~PortRecorder() {
    if (client_ != nullptr)
        jack_client_close(client_);
}

bool PortRecorder::connectFrom(const std::string& leftPort, const std::string& rightPort) {
    return jack_connect(client_, leftPort.c_str(), jack_port_name(inputs_[0])) == 0 &&
           jack_connect(client_, rightPort.c_str(), jack_port_name(inputs_[1])) == 0;
}

int PortRecorder::processEntry(jack_nframes_t frames, void* self) {
    return static_cast<PortRecorder*>(self)->process(frames);
}

int PortRecorder::xrunEntry(void* self) {
    auto* recorder = static_cast<PortRecorder*>(self);
    // Counts only between start() and a full recording, leaving out late cycles caused by
    // connecting clients.
    if (recorder->armed_.load() && !recorder->full())
        recorder->xruns_.fetch_add(1);
    return 0;
}

int PortRecorder::process(jack_nframes_t frames) {
    if (!armed_.load())
        return 0;
    const size_t done = recorded_.load();
    if (done == left_.size())
        return 0;
    const jack_nframes_t first = jack_last_frame_time(client_);
    if (done == 0)
        firstFrame_.store(first);
    else if (first != nextFrame_)
        gaps_.fetch_add(1);
    // A cycle at 1024 with 256 frames expects 1280 next; one at 1536 counts as a gap. Samples are
    // appended without a break, so after a gap an index no longer tells the absolute frame.
    nextFrame_ = first + frames;
    // Trims the last cycle: of 1000 frames, 768 are filled after three cycles of 256, and the
    // fourth adds 232.
    const size_t count = std::min<size_t>(frames, left_.size() - done);
    const auto* l = static_cast<const float*>(jack_port_get_buffer(inputs_[0], frames));
    const auto* r = static_cast<const float*>(jack_port_get_buffer(inputs_[1], frames));
    std::copy_n(l, count, left_.begin() + static_cast<std::ptrdiff_t>(done));
    std::copy_n(r, count, right_.begin() + static_cast<std::ptrdiff_t>(done));
    // Published after both copies, so a thread that sees full() can read complete buffers.
    recorded_.store(done + count);
    return 0;
}

std::vector<std::string> jackPorts(const std::string& pattern) {
    std::vector<std::string> names;
    jack_status_t status{};
    jack_client_t* client = jack_client_open("kelvane-lister", JackNoStartServer, &status);
    if (client == nullptr)
        return names;
    // Null when no port matches; otherwise a null-terminated array that the caller must release
    // with jack_free.
    if (const char** ports = jack_get_ports(client, pattern.c_str(), nullptr, 0)) {
        for (const char** p = ports; *p != nullptr; ++p)
            names.emplace_back(*p);
        jack_free(ports);
    }
    jack_client_close(client);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<MIDISender::Event> floodOfClocks(uint32_t rate, double seconds) {
    std::vector<MIDISender::Event> events(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < events.size(); ++i)
        events[i] = {static_cast<uint32_t>(i), {0xF8}};
    return events;
}

// `batchBytes` must be at least 2 to hold both the start and end bytes, and `everyFrames` above 0
// or the loop never ends. One second at 96000 with a batch every 960 frames gives 100 events, at 0
// to 95040.
std::vector<MIDISender::Event> floodOfBatches(uint32_t rate, double seconds, size_t batchBytes, uint32_t everyFrames) {
    std::vector<uint8_t> sysex(batchBytes, 0x55);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    std::vector<MIDISender::Event> events;
    for (uint32_t frame = 0; frame < static_cast<uint32_t>(rate * seconds); frame += everyFrames)
        events.push_back({frame, sysex});
    return events;
}

uint64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives this value in kB, and stoull skips the padding and stops at the unit:
        // 2048 kB becomes 2097152 bytes. Without such a line the result is 0.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Every call makes new backends, so applications built from separate calls share none of these
// objects.
Platform jackPlatform() {
    Platform platform;
    platform.clock = std::make_shared<SystemHostClock>();
    platform.audio = std::make_shared<JackAudioBackend>(kJackDevice);
    platform.midi = std::make_shared<JackMidiBackend>();
    platform.makeQueue = [](const std::string& label) { return std::make_shared<ThreadQueue>(label); };
    return platform;
}
