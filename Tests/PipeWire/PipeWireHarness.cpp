/*
 * Runs a private sound session for tests and provides clients that play into it, record from it or
 * add a device to it. The session makes a temporary folder, points the process's environment at
 * it, then starts the bus, the PipeWire daemon and the session manager in that order, as each
 * needs the one before. Its queries run command line tools and parse their text. The in-process
 * clients find the daemon through the same environment, so the session has to exist first. Their
 * process callbacks run on real-time threads and hand counts and positions to the test through
 * atomics, while setup and teardown hold the client's Lock.
 */
#include "PipeWireHarness.h"

#include "ThreadQueue.h"
#include "PipeWireBackend.h"

#include <pipewire/filter.h>
#include <spa/control/control.h>
#include <spa/monitor/utils.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/route.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// This sink is the one the session waits for: its node.name has to equal kSinkName, or
// waitUntilReady runs into its limit. With monitor.channel-volumes the sink's volume also acts on
// its monitor, so a recording of the sink follows the volume.
constexpr const char* kNullSinkConfig = R"(# The headphones of a machine without sound hardware.
context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = "kelvane-test-headphones"
      node.description = "Test Headphones"
      media.class = Audio/Sink
      audio.position = [ FL FR ]
      monitor.channel-volumes = true
      object.linger = true
    }
  }
]
)";

// WirePlumber must not take over a developer's real devices.
constexpr const char* kNoDeviceMonitors = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
)";
// Bluetooth settings are read from a folder of their own, so this cannot be part of the text
// above.
constexpr const char* kNoBluetooth = "bluez_monitor.enabled = false\n";

// Errors from making the folders are not looked at here, because the stream then fails to open,
// stays in its failed state through the write and makes the result false.
bool writeFile(const fs::path& path, const std::string& text) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

// Every call makes new backends and a new clock, so two platforms share none of these objects.
// makeQueue creates a separate ThreadQueue on each call, even for a label used before.
Platform pipeWirePlatform() {
    Platform platform;
    platform.clock = std::make_shared<SystemHostClock>();
    platform.audio = std::make_shared<PipeWireAudioBackend>(0x20000, 0x7FFFFFFF);
    platform.midi = std::make_shared<PipeWireMidiBackend>();
    platform.makeQueue = [](const std::string& label) { return std::make_shared<ThreadQueue>(label); };
    return platform;
}


// A step that fails sets error_ and returns instead of throwing. The object then counts as
// constructed, so its destructor runs and stops the processes that had already started.
PipeWireSession::PipeWireSession(Options options) {
    // mkdtemp writes the final name over the six X characters, so it needs a writable array and
    // not a string literal.
    char pattern[] = "/tmp/kelvane-pipewire-XXXXXX";
    // An empty TMPDIR counts as unset. When no folder can be made under TMPDIR, folder_ stays
    // empty and the /tmp pattern below is tried.
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        const std::string base = std::string(tmp) + "/kelvane-pipewire-XXXXXX";
        std::vector<char> buffer(base.begin(), base.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr)
            folder_ = buffer.data();
    }
    if (folder_.empty() && mkdtemp(pattern) != nullptr)
        folder_ = pattern;
    if (folder_.empty()) {
        error_ = "cannot make a folder for the session";
        return;
    }
    if (!writeConfiguration(options))
        return;

    const fs::path root(folder_);
    // These change the test process itself: the children inherit them, and a GraphClient made
    // later connects to the socket under this run folder. With two sessions alive at once, new
    // clients would reach the one made last.
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    // Values from the developer's shell would win over the folders above or change the graph's
    // rate and cycle. PIPEWIRE_RUNTIME_DIR, for one, is looked at before XDG_RUNTIME_DIR.
    for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_LATENCY", "PIPEWIRE_RATE",
                             "PIPEWIRE_QUANTUM", "PIPEWIRE_CONFIG_DIR"})
        unsetenv(name);

    int addressPipe[2];
    if (pipe(addressPipe) != 0) {
        error_ = "cannot make a pipe";
        return;
    }
    // The daemon prints its address on descriptor 1, which spawn turns into the pipe's write end.
    // With --nofork the pid kept here stays that of the daemon, so stopChild reaches it.
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, addressPipe[1]);
    // The parent's copy of the write end must go, or the read below would wait forever when
    // dbus-daemon exits without printing.
    close(addressPipe[1]);
    std::string address;
    char c = 0;
    // Reading stops at the newline, not at end of file, since the running daemon keeps its stdout
    // open. One byte at a time is enough for a single line.
    while (read(addressPipe[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(addressPipe[0]);
    // A failed fork gives a negative pid. A program that could not be executed still gives a valid
    // one, but its child exits at once and leaves the address empty.
    if (dbus_ < 0 || address.empty()) {
        error_ = "dbus-daemon did not start";
        return;
    }
    // Set before the next two processes start, so that they inherit the private bus and not the
    // desktop's.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // A pid only shows that the fork worked. When pipewire is not installed, the failure appears
    // below as a socket that does not turn up within 5 s.
    pipewire_ = spawn({"pipewire"});
    if (pipewire_ < 0) {
        error_ = "cannot start pipewire";
        return;
    }
    // WirePlumber gives up when the daemon's socket is not there yet.
    const fs::path socket = root / "run" / "pipewire-0";
    if (!waitUntil([&] { return fs::exists(socket); }, std::chrono::milliseconds(5000))) {
        error_ = "pipewire did not open its socket";
        return;
    }
    wireplumber_ = spawn({"wireplumber"});
    if (wireplumber_ < 0) {
        error_ = "cannot start wireplumber";
        return;
    }
    // The socket accepts clients before the session manager has done its work. Without a default
    // sink, a stream that is to be connected automatically could find nowhere to go.
    if (!waitUntilReady(options.startLimit))
        error_ = "the session did not choose its default sink in time";
}

// Writes the drop-in files before any daemon starts, because they are read at startup. False means
// error_ is set and the constructor must stop.
bool PipeWireSession::writeConfiguration(const Options& options) {
    const fs::path root(folder_);
    std::error_code ec;
    fs::create_directories(root / "run", ec);
    // A runtime folder is to be open to its owner alone, whatever the umask made of it.
    chmod((root / "run").c_str(), 0700);
    bool written = writeFile(root / "config/pipewire/pipewire.conf.d/50-kelvane-test-sink.conf", kNullSinkConfig) &&
                   writeFile(root / "config/wireplumber/main.lua.d/51-kelvane-test.lua", kNoDeviceMonitors) &&
                   writeFile(root / "config/wireplumber/bluetooth.lua.d/51-kelvane-test.lua", kNoBluetooth);
    // Seeds WirePlumber's saved stream state, as if an earlier run had left the application at
    // this volume. The entry is keyed by application name, with the space written as \s. A volume
    // of 0.125 gives "channelVolumes=0.125;0.125;", the same for left and right.
    if (options.storedStreamVolume) {
        char volume[32];
        std::snprintf(volume, sizeof volume, "%g", static_cast<double>(*options.storedStreamVolume));
        std::ostringstream state;
        state << "[restore-stream]\n"
              << "Output/Audio:application.name:Kelvane\\sMIDI:channelMap=FL;FR;\n"
              << "Output/Audio:application.name:Kelvane\\sMIDI:channelVolumes=" << volume << ";" << volume << ";\n"
              << "Output/Audio:application.name:Kelvane\\sMIDI:mute=false\n"
              << "Output/Audio:application.name:Kelvane\\sMIDI:volume=1.0\n";
        written = written && writeFile(root / "state/wireplumber/restore-stream", state.str());
    }
    if (!written)
        error_ = "cannot write the session's configuration";
    return written;
}

// Returns the child's pid, or -1 when the fork fails. The child never returns from here: it
// becomes the program or exits with 127. A stdoutFd of zero or more receives the program's output,
// and a negative one discards it.
pid_t PipeWireSession::spawn(const std::vector<std::string>& argv, int stdoutFd) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The child: it must not outlive a test that crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and the prctl, and the death signal is not sent
    // for something already past. A changed parent pid reveals that case.
    if (getppid() != parent)
        _exit(127);
    const int null = open("/dev/null", O_RDWR);
    // Only stdout can be kept. The other streams go to /dev/null, so the daemons neither mix into
    // the test's output nor read its input.
    dup2(stdoutFd >= 0 ? stdoutFd : null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    dup2(null, STDIN_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when the program could not be executed. _exit skips exit handlers and stdio
    // buffers copied from the test process, which would otherwise run or be written twice.
    _exit(127);
}

// Asks again until the "default" metadata names this session's sink. A pw-metadata that fails, for
// instance because the metadata does not exist yet, counts as not ready and is tried again.
bool PipeWireSession::waitUntilReady(std::chrono::seconds limit) {
    return waitUntil(
        [&] {
            const auto out = run({"pw-metadata", "-n", "default"});
            return out && out->find(std::string("default.audio.sink")) != std::string::npos &&
                   out->find(kSinkName) != std::string::npos;
        },
        limit);
}

// Ends and reaps one child, then sets the caller's pid to -1, so a second call does nothing and a
// reused pid is not signalled.
void PipeWireSession::stopChild(pid_t& pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has been reaped, so
    // a true result leaves no zombie.
    if (!waitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::milliseconds(3000))) {
        // A daemon stopped by pauseDaemon does not act on SIGTERM until it is continued. SIGKILL
        // ends it even then, after the 3 s have passed.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// The processes stop in reverse order of their start, so none loses the service it depends on
// first. The folder goes last because they keep sockets and state in it. Children ended earlier
// have pid -1 and are skipped.
PipeWireSession::~PipeWireSession() {
    stopChild(wireplumber_);
    stopChild(pipewire_);
    stopChild(dbus_);
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

// Ends the daemon like a crash, with no chance to say goodbye to its clients. It is reaped here,
// so it is gone when the call returns.
void PipeWireSession::killDaemon() {
    if (pipewire_ <= 0)
        return;
    kill(pipewire_, SIGKILL);
    waitpid(pipewire_, nullptr, 0);
    pipewire_ = -1;
}

// Sends the signal and does not wait for its effect. A stopped daemon keeps its sockets open, so
// clients see a server that does not answer, not a lost connection. After killDaemon this does
// nothing.
void PipeWireSession::pauseDaemon(bool paused) {
    if (pipewire_ > 0)
        kill(pipewire_, paused ? SIGSTOP : SIGCONT);
}

// Runs a tool to its end and returns what it wrote to stdout, which may be empty. Nullopt means
// that it could not be started, was killed or exited with a code other than 0. There is no time
// limit, so a tool that hangs also holds the caller.
std::optional<std::string> PipeWireSession::run(const std::vector<std::string>& argv) const {
    int out[2];
    if (pipe(out) != 0)
        return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_RDWR);
        dup2(out[1], STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        dup2(null, STDIN_FILENO);
        close(out[0]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent held a write end, the read loop would not see end of file and would never
    // finish.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // The output is drained before waitpid. A tool that writes more than the pipe holds would
    // otherwise block on its write while the parent waits for its exit.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

// The daemon keeps running, and the destructor later skips the session manager because its pid is
// now -1.
void PipeWireSession::stopSessionManager() {
    stopChild(wireplumber_);
}

// Collects the entries of one metadata object as key and value. The map is empty both when the
// tool fails and when there are no entries, and for a repeated key the last line wins.
std::map<std::string, std::string> PipeWireSession::metadata(const std::string& name) const {
    std::map<std::string, std::string> values;
    const auto out = run({"pw-metadata", "-n", name});
    if (!out)
        return values;
    // update: id:0 key:'clock.rate' value:'48000' type:''
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto key = line.find("key:'");
        const auto value = line.find("value:'");
        // Lines without both fields, such as headings, carry no entry.
        if (key == std::string::npos || value == std::string::npos)
            continue;
        const auto keyEnd = line.find('\'', key + 5);
        const auto valueEnd = line.find('\'', value + 7);
        if (keyEnd == std::string::npos || valueEnd == std::string::npos)
            continue;
        // The offsets skip the 5 characters of key:' and the 7 of value:', so the sample line
        // above gives "clock.rate" with "48000". A value ends at its first single quote.
        values[line.substr(key + 5, keyEnd - key - 5)] = line.substr(value + 7, valueEnd - value - 7);
    }
    return values;
}

// True means that the tool accepted the change. The graph may take it up later, so a test that
// depends on the effect has to wait for it.
bool PipeWireSession::setSetting(const std::string& key, const std::string& value) const {
    return run({"pw-metadata", "-n", "settings", "0", key, value}).has_value();
}

// Returns 0 when the node is not found or the tool fails. That cannot be mistaken for a node, as
// PipeWire's core object holds id 0.
uint32_t PipeWireSession::nodeId(const std::string& name) const {
    const auto out = run({"pw-cli", "ls", "Node"});
    if (!out)
        return 0;
    // "\tid 30, type PipeWire:Interface:Node/3" then its properties, node.name = "..."
    std::istringstream lines(*out);
    std::string line;
    uint32_t current = 0;
    while (std::getline(lines, line)) {
        // An object's id line comes before its properties, so the latest id is kept until a name
        // matches. For "id 30, type ..." the number starts 3 characters after the match and
        // strtoul stops at the comma. The name is compared with its closing quote, so a longer
        // name that merely begins the same does not match.
        if (const auto id = line.find("id "); id != std::string::npos && line.find("type ") != std::string::npos)
            current = static_cast<uint32_t>(std::strtoul(line.c_str() + id + 3, nullptr, 10));
        else if (line.find("node.name = \"" + name + "\"") != std::string::npos)
            return current;
    }
    return 0;
}

// Looks up the number that wpctl shows for a sink with exactly this description, or 0 when there
// is none. The list is a drawn tree, so the section is found first and then the entry.
uint32_t PipeWireSession::wpctlSinkId(const std::string& description) const {
    const auto out = run({"wpctl", "status"});
    if (!out)
        return 0;
    // " │  *   30. Test Headphones                     [vol: 1.00]" under " ├─ Sinks:"
    std::istringstream lines(*out);
    std::string line;
    bool sinks = false;
    while (std::getline(lines, line)) {
        // A section heading contains this branch mark. Each heading switches the flag, so the
        // entries after "Sinks:" count until the next one, and a source with the same description
        // is passed over.
        if (line.find("─ ") != std::string::npos)
            sinks = line.find("Sinks:") != std::string::npos;
        if (!sinks)
            continue;
        const auto dot = line.find(". ");
        if (dot == std::string::npos)
            continue;
        // Walks back from the dot over the digits: in "*   30. Test Headphones" it stops before
        // the 3, leaving "30". A dot with no digit before it leaves digits equal to dot, which the
        // check below rejects before stoul could throw.
        auto digits = dot;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1])))
            --digits;
        std::string name = line.substr(dot + 2);
        // Cuts the volume column and then the padding. Without a bracket find returns npos and the
        // whole rest is kept.
        name = name.substr(0, name.find('['));
        name.erase(name.find_last_not_of(' ') + 1);
        if (digits < dot && name == description)
            return static_cast<uint32_t>(std::stoul(line.substr(digits, dot - digits)));
    }
    return 0;
}

// The id is looked up at each call, since a sink made anew gets its own. False when the sink is
// already gone.
bool PipeWireSession::destroySink() const {
    const uint32_t id = nodeId(kSinkName);
    return id != 0 && run({"pw-cli", "destroy", std::to_string(id)}).has_value();
}

// Sets both properties each time, so muted = false also lifts an earlier mute. The level is
// written with four decimals, 0.5 as "0.5000", and the mute is not touched when setting the volume
// fails.
bool PipeWireSession::setSinkVolume(double level, bool muted) const {
    const uint32_t id = nodeId(kSinkName);
    if (id == 0)
        return false;
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", level);
    return run({"wpctl", "set-volume", std::to_string(id), text}).has_value() &&
           run({"wpctl", "set-mute", std::to_string(id), muted ? "1" : "0"}).has_value();
}

bool PipeWireSession::link(const std::string& output, const std::string& input) const {
    return run({"pw-link", output, input}).has_value();
}

// ---- SessionProgram ------------------------------------------------------------

SessionProgram::SessionProgram(const std::vector<std::string>& argv, const std::string& folder) {
    // Starts the program as spawn does, but in a folder of its choice and with all three standard
    // streams on /dev/null. The parent returns at once with pid_ set.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0)
        return;
    // The child: it must not outlive a test that crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // An empty folder means the current one. The change comes before execvp, so relative paths in
    // argv count from the new folder, and a folder that cannot be entered ends the child with 127.
    if (getppid() != parent || (!folder.empty() && chdir(folder.c_str()) != 0))
        _exit(127);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    dup2(null, STDIN_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// True only when the program has ended by itself with code 0. Once it is reaped, pid_ is -1 and
// status_ keeps the answer, so later calls return it without waiting. When the limit passes, the
// program runs on and may be asked about again.
bool SessionProgram::finishes(std::chrono::milliseconds limit) {
    if (pid_ > 0 && waitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, limit))
        pid_ = -1;
    return pid_ <= 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

// The end status goes into status_, so finishes() can be asked afterwards: a program that handles
// SIGTERM and exits with 0 gives true, one killed by the signal gives false.
void SessionProgram::stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (!waitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, std::chrono::milliseconds(3000))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    pid_ = -1;
}

// ---- GraphClient -------------------------------------------------------------

GraphClient::GraphClient(const char* name) {
    // The library has to be initialised before any other of its calls.
    pw_init(nullptr, nullptr);
    loop = pw_thread_loop_new(name, nullptr);
    // The loop's thread is not running yet, so the context can be made without the Lock. The
    // client-rt.conf configuration gives the client a real-time thread for its process callbacks.
    context = pw_context_new(pw_thread_loop_get_loop(loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    // On failure core stays null, which the classes built on this one check before they create
    // anything.
    if (context == nullptr || pw_thread_loop_start(loop) != 0)
        return;
    // From here on the loop's thread is running, and calls into the library need the Lock. core is
    // also null when no daemon can be reached.
    Lock lock(*this);
    core = pw_context_connect(context, nullptr, 0);
}

// The Lock ends with its block, before the loop is stopped: stopping joins the loop's thread,
// which could not finish while this one held it. The context goes before the loop it runs on.
GraphClient::~GraphClient() {
    if (core != nullptr) {
        Lock lock(*this);
        pw_core_disconnect(core);
    }
    pw_thread_loop_stop(loop);
    if (context != nullptr)
        pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
}

// ---- GraphCard ---------------------------------------------------------------

GraphCard::GraphCard(const char* sinkDescription, const char* portName, const char* portType)
    : client_("Kelvane test card"), params_{}, portName_(portName), portType_(portType) {
    // Fields set one by one: SPA's initializer macros leave some unnamed, which clang refuses.
    params_[0].id = SPA_PARAM_Route;
    // The route is announced as readable only, in line with setParam, which refuses every change.
    params_[0].flags = SPA_PARAM_INFO_READ;
    if (client_.core == nullptr)
        return;
    // The interface keeps a pointer to this table, so it has to outlive the constructor, hence
    // static.
    static constexpr spa_device_methods methods = [] {
        spa_device_methods m{};
        m.version = SPA_VERSION_DEVICE_METHODS;
        m.add_listener = addListener;
        m.sync = sync;
        m.enum_params = enumParams;
        m.set_param = setParam;
        return m;
    }();
    // The last argument comes back as self in the callbacks below, so the card must not move once
    // it is exported.
    device_.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Device, SPA_VERSION_DEVICE, &methods, this);
    // The list must be ready before the export, which registers a listener through addListener.
    spa_hook_list_init(&hooks_);

    GraphClient::Lock lock(client_);
    pw_properties* cardProps = pw_properties_new(PW_KEY_MEDIA_CLASS, "Audio/Device", PW_KEY_DEVICE_NAME,
                                                 "kelvane-test-card", PW_KEY_DEVICE_DESCRIPTION, sinkDescription,
                                                 nullptr);
    card_ = static_cast<pw_proxy*>(pw_core_export(client_.core, SPA_TYPE_INTERFACE_Device, &cardProps->dict,
                                                  &device_, 0));
    pw_properties_free(cardProps);
    if (card_ == nullptr)
        return;
    // The device's id comes with the answer to a round trip.
    uint32_t cardId = SPA_ID_INVALID;
    // At most 100 waits of 20 ms, so 2 s in all. The wait releases the Lock, which lets the loop's
    // thread handle the server's answer, and the id is checked after each one.
    for (int i = 0; i < 100 && cardId == SPA_ID_INVALID; ++i) {
        timespec deadline{};
        pw_thread_loop_get_time(client_.loop, &deadline, 20 * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(client_.loop, &deadline);
        cardId = pw_proxy_get_bound_id(card_);
    }
    if (cardId == SPA_ID_INVALID)
        return;
    const std::string cardText = std::to_string(cardId);
    // device.id ties the sink to the card, and card.profile.device "0" to the route that
    // enumParams reports for device 0. Without this pair nobody could tell that the port belongs
    // to this sink.
    pw_properties* sinkProps = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, "kelvane-test-card-sink",
        PW_KEY_NODE_DESCRIPTION, sinkDescription, PW_KEY_MEDIA_CLASS, "Audio/Sink", "audio.position", "[ FL FR ]",
        PW_KEY_DEVICE_ID, cardText.c_str(), "card.profile.device", "0", nullptr);
    // The server makes this node from its own factory. It is not asked to linger, so it goes away
    // with this client.
    sink_ = static_cast<pw_proxy*>(
        pw_core_create_object(client_.core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &sinkProps->dict, 0));
    pw_properties_free(sinkProps);
}

// The sink goes before the card it refers to. Both go before client_, which is destroyed after
// this body and disconnects the core they were made on.
GraphCard::~GraphCard() {
    GraphClient::Lock lock(client_);
    if (sink_ != nullptr)
        pw_proxy_destroy(sink_);
    if (card_ != nullptr)
        pw_proxy_destroy(card_);
}

// The Lock keeps enumParams, on the loop's thread, from reading the strings while they change.
// Flipping the SERIAL bit tells listeners that the values are new although the parameter list
// looks the same; they then ask for the route again.
void GraphCard::setPort(const char* portName, const char* portType) {
    GraphClient::Lock lock(client_);
    portName_ = portName;
    portType_ = portType;
    params_[0].flags ^= SPA_PARAM_INFO_SERIAL;
    emitInfo();
}

void GraphCard::emitInfo() {
    spa_device_info info{};
    info.version = SPA_VERSION_DEVICE_INFO;
    // Only what the mask names counts as changed, so the fields left at zero are not taken for
    // news.
    info.change_mask = SPA_DEVICE_CHANGE_MASK_PARAMS;
    info.params = params_;
    info.n_params = 1;
    spa_device_emit_info(&hooks_, &info);
}

// Isolating the list leaves only the new listener in it while the info is sent, so those already
// registered do not get it again. The join puts them back.
int GraphCard::addListener(void* self, spa_hook* listener, const spa_device_events* events, void* data) {
    auto* card = static_cast<GraphCard*>(self);
    spa_hook_list save;
    spa_hook_list_isolate(&card->hooks_, &save, listener, events, data);
    card->emitInfo();
    spa_hook_list_join(&card->hooks_, &save);
    return 0;
}

// Answers with the caller's own seq. The other methods finish their work before they return, so
// nothing is outstanding and the answer can be sent right away.
int GraphCard::sync(void* self, int seq) {
    spa_device_emit_result(&static_cast<GraphCard*>(self)->hooks_, seq, 0, 0, nullptr);
    return 0;
}

// There is one Route, at index 0. Another parameter id or a start beyond 0 gives no result but
// still returns success, which is how an enumeration ends. The limit and the filter are not looked
// at.
int GraphCard::enumParams(void* self, int seq, uint32_t id, uint32_t start, uint32_t, const spa_pod*) {
    auto* card = static_cast<GraphCard*>(self);
    if (id != SPA_PARAM_Route || start > 0)
        return 0;
    // The pod lives on the stack, so it is valid only while the result is being delivered.
    uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    spa_pod_frame object{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route);
    spa_pod_builder_add(&b, SPA_PARAM_ROUTE_index, SPA_POD_Int(0), SPA_PARAM_ROUTE_direction,
                        SPA_POD_Id(SPA_DIRECTION_OUTPUT), SPA_PARAM_ROUTE_device, SPA_POD_Int(0),
                        SPA_PARAM_ROUTE_name, SPA_POD_String(card->portName_.c_str()), SPA_PARAM_ROUTE_available,
                        SPA_POD_Id(SPA_PARAM_AVAILABILITY_yes), 0);
    spa_pod_builder_prop(&b, SPA_PARAM_ROUTE_info, 0);
    spa_pod_frame items{};
    spa_pod_builder_push_struct(&b, &items);
    spa_pod_builder_int(&b, 1);
    spa_pod_builder_string(&b, "port.type");
    spa_pod_builder_string(&b, card->portType_.c_str());
    spa_pod_builder_pop(&b, &items);
    spa_result_device_params result{};
    result.id = id;
    result.index = 0;
    // The caller goes on from index 1 and then gets nothing more.
    result.next = 1;
    result.param = static_cast<spa_pod*>(spa_pod_builder_pop(&b, &object));
    spa_device_emit_result(&card->hooks_, seq, 0, SPA_RESULT_TYPE_DEVICE_PARAMS, &result);
    return 0;
}

int GraphCard::setParam(void*, uint32_t, uint32_t, const spa_pod*) {
    return -ENOTSUP;
}

// ---- SinkRecorder ------------------------------------------------------------

SinkRecorder::SinkRecorder(const std::string& sinkName, uint32_t rate, size_t frames)
    : client_("recorder"), rate_(rate), left_(frames, 0.0f), right_(frames, 0.0f) {
    if (client_.core == nullptr)
        return;
    GraphClient::Lock lock(client_);
    // One frame per 1/rate second, so the graph is asked for the recorder's rate. The latency
    // below scales with it: 96000 Hz gives 1024/96000 and 48000 Hz gives 512/48000, the same time,
    // with no fewer than 64 frames at low rates.
    const std::string rateText = "1/" + std::to_string(rate);
    // The line's own cycle, so that the recorder does not change it.
    const std::string latency = std::to_string(std::max<uint64_t>(64, uint64_t{rate} * 1024 / 96000)) + "/" +
                                std::to_string(rate);
    // The target is a sink, which takes sound in. Capture sink mode makes the stream record from
    // its monitor.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, "kelvane-test-recorder",
        PW_KEY_TARGET_OBJECT, sinkName.c_str(), PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_RATE,
        rateText.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    stream_ = pw_stream_new(client_.core, "Kelvane test recorder", props);
    if (stream_ != nullptr) {
        static constexpr pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = onProcess;
            e.io_changed = onIoChanged;
            e.state_changed = onStateChanged;
            return e;
        }();
        // The listener is added before the stream connects, so no change of state or position area
        // is missed.
        pw_stream_add_listener(stream_, &listener_, &events, this);
        uint8_t buffer[512];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        spa_audio_info_raw info{};
        // Planar samples: each channel has its own data block, as onProcess expects with datas[0]
        // and datas[1].
        info.format = SPA_AUDIO_FORMAT_F32P;
        info.rate = rate;
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // The session manager makes the link, the buffers are mapped so that their data pointers
        // can be read, and process runs on the real-time thread.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS);
        // A null stream_ marks the recorder as unusable, and the destructor then has nothing to
        // undo.
        if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
    }
}

// The hook comes off before the stream is destroyed, so the teardown does not call back into this
// object. The sample buffers are members and outlive both.
SinkRecorder::~SinkRecorder() {
    if (stream_ == nullptr)
        return;
    GraphClient::Lock lock(client_);
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
}

// The flag is not cleared when the stream pauses later: it says that streaming was reached once.
void SinkRecorder::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    if (state == PW_STREAM_STATE_STREAMING)
        static_cast<SinkRecorder*>(data)->streaming_.store(true);
}

// The area can be replaced or withdrawn while the stream exists. One that is too small or absent
// is stored as null, which makes onProcess skip the recording.
void SinkRecorder::onIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
    if (id == SPA_IO_Position)
        static_cast<SinkRecorder*>(data)->position_.store(size >= sizeof(spa_io_position)
                                                              ? static_cast<spa_io_position*>(area)
                                                              : nullptr);
}

// Real-time thread of the recorder's own client.
void SinkRecorder::onProcess(void* data) {
    auto* self = static_cast<SinkRecorder*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr)
        return;
    const spa_buffer* spa = buffer->buffer;
    const spa_io_position* position = self->position_.load();
    // Clock positions count frames of the recording only when the graph runs at the same rate. A
    // cycle at 1/48000 is therefore not recorded when rate_ is 96000.
    const bool atRate = position != nullptr && position->clock.rate.num == 1 &&
                        position->clock.rate.denom == self->rate_;
    const size_t done = self->recorded_.load();
    if (atRate && spa->n_datas >= 2 && done < self->left_.size()) {
        const auto frames = static_cast<size_t>(spa->datas[0].chunk->size / sizeof(float));
        if (done == 0)
            self->firstPosition_.store(position->clock.position);
        else if (position->clock.position != self->nextPosition_)
            self->gaps_.fetch_add(1);
        // The position the next cycle should have. After one at 1000 with 512 frames it is 1512;
        // if 2024 comes instead, one gap is counted, however many cycles the hole spans.
        self->nextPosition_ = position->clock.position + frames;
        // Each cycle lands at its own position, so a hole keeps what follows in place.
        const uint64_t at = position->clock.position - self->firstPosition_.load();
        const auto* l = static_cast<const float*>(spa->datas[0].data);
        const auto* r = static_cast<const float*>(spa->datas[1].data);
        // A position before the first one wraps to a huge unsigned number and is turned away by
        // the same size check as one past the end.
        if (l != nullptr && r != nullptr && at < self->left_.size()) {
            // The last cycle is cut to the room that is left.
            const size_t count = std::min(frames, self->left_.size() - static_cast<size_t>(at));
            // The chunk's offset is in bytes, the pointer counts floats.
            std::copy_n(l + spa->datas[0].chunk->offset / sizeof(float), count, self->left_.begin() + at);
            std::copy_n(r + spa->datas[1].chunk->offset / sizeof(float), count, self->right_.begin() + at);
            // Stored after the samples, so a test that sees the new count finds them in place. It
            // marks the end of what was written: holes count too and hold the zeros from the
            // constructor.
            self->recorded_.store(static_cast<size_t>(at) + count);
        }
    }
    // The buffer goes back even when nothing was recorded, or the stream would run out of them.
    pw_stream_queue_buffer(self->stream_, buffer);
}

// ---- GraphMIDISender ---------------------------------------------------------

GraphMIDISender::GraphMIDISender(std::vector<Event> events)
    : client_("sender"), events_(std::move(events)), lateEvents_(events_.size(), 0) {
    if (client_.core == nullptr)
        return;
    GraphClient::Lock lock(client_);
    filter_ = pw_filter_new(client_.core, "kelvane-test-sender",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Playback",
                                              PW_KEY_MEDIA_CLASS, "Midi/Source", PW_KEY_NODE_NAME,
                                              "kelvane-test-sender", nullptr));
    if (filter_ != nullptr) {
        static constexpr pw_filter_events events = [] {
            pw_filter_events e{};
            e.version = PW_VERSION_FILTER_EVENTS;
            e.process = onProcess;
            return e;
        }();
        pw_filter_add_listener(filter_, &listener_, &events, this);
        // The returned port is the handle with which onProcess takes and returns buffers.
        port_ = pw_filter_add_port(filter_, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                   pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME, "out",
                                                     nullptr),
                                   nullptr, 0);
        // The filter is destroyed together with a port that was added, and a null filter_ tells
        // the destructor that there is nothing left to do.
        if (port_ == nullptr || pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
            spa_hook_remove(&listener_);
            pw_filter_destroy(filter_);
            filter_ = nullptr;
        }
    }
}

GraphMIDISender::~GraphMIDISender() {
    if (filter_ == nullptr)
        return;
    GraphClient::Lock lock(client_);
    spa_hook_remove(&listener_);
    pw_filter_destroy(filter_);
}

// The lead is stored before the flag, so a cycle that sees armed_ also sees the right lead. The
// time origin is not set here but in the next cycle.
void GraphMIDISender::start(uint64_t leadFrames) {
    lead_.store(leadFrames);
    armed_.store(true);
}

// Real-time thread of the sender's own client.
void GraphMIDISender::onProcess(void* data, spa_io_position* position) {
    auto* self = static_cast<GraphMIDISender*>(data);
    pw_buffer* buffer = pw_filter_dequeue_buffer(self->port_);
    if (buffer == nullptr)
        return;
    spa_data& d = buffer->buffer->datas[0];
    // Without memory to write to, the buffer still has to go back to the port.
    if (d.data == nullptr) {
        pw_filter_queue_buffer(self->port_, buffer);
        return;
    }
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, d.data, d.maxsize);
    spa_pod_frame frame{};
    // A sequence is written in every cycle, with no events in it when none are due, so old
    // contents of the buffer are not played again.
    spa_pod_builder_push_sequence(&builder, &frame, 0);
    if (position != nullptr)
        self->driver_.store(position->clock.id);
    if (self->armed_.load() && position != nullptr) {
        const uint64_t first = position->clock.position;
        const uint64_t frames = position->clock.duration;
        // The first armed cycle fixes the origin for all events. One that starts at 10240 with a
        // lead of 4096 gives 14336, and an event at frame 600 is then due at 14936.
        if (!self->started_.load()) {
            self->startPosition_.store(first + self->lead_.load());
            self->started_.store(true);
        }
        const uint64_t origin = self->startPosition_.load();
        size_t next = self->sent_.load();
        while (next < self->events_.size()) {
            const Event& event = self->events_[next];
            // Signed, so that an event from before this cycle comes out negative. For the event
            // due at 14936, the cycle at 14848 gives an offset of 88.
            const int64_t offset = static_cast<int64_t>(origin + event.frame) - static_cast<int64_t>(first);
            // Due in a later cycle, and so is what follows, provided the events are sorted by
            // frame. An unsorted list would hold back earlier events behind this one.
            if (offset >= static_cast<int64_t>(frames))
                break;
            // A late event is still sent, at the start of the cycle, and is marked by its index so
            // that a test can leave it out of its timing.
            if (offset < 0) {
                self->late_.fetch_add(1);
                self->lateEvents_[next] = 1;
            }
            // This writes the offset and type of a control. The bytes that follow become its
            // value, so the two calls belong together.
            spa_pod_builder_control(&builder, static_cast<uint32_t>(std::max<int64_t>(offset, 0)), SPA_CONTROL_Midi);
            spa_pod_builder_bytes(&builder, event.bytes.data(), static_cast<uint32_t>(event.bytes.size()));
            ++next;
        }
        // Stored once, after the cycle's events and their late marks have been written.
        self->sent_.store(next);
    }
    spa_pod_builder_pop(&builder, &frame);
    d.chunk->offset = 0;
    // The pop has completed the sequence, so the builder's offset is its full size in bytes.
    d.chunk->size = builder.state.offset;
    d.chunk->stride = 1;
    pw_filter_queue_buffer(self->port_, buffer);
}

// ---- GraphRecorder -----------------------------------------------------------

GraphRecorder::GraphRecorder(size_t frames) : client_("graph-recorder"), left_(frames, 0.0f), right_(frames, 0.0f) {
    if (client_.core == nullptr)
        return;
    GraphClient::Lock lock(client_);
    filter_ = pw_filter_new(client_.core, "kelvane-test-ports",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME, "kelvane-test-ports",
                                              nullptr));
    if (filter_ != nullptr) {
        static constexpr pw_filter_events events = [] {
            pw_filter_events e{};
            e.version = PW_VERSION_FILTER_EVENTS;
            e.process = onProcess;
            return e;
        }();
        pw_filter_add_listener(filter_, &listener_, &events, this);
        const char* names[2] = {"left", "right"};
        for (int c = 0; c < 2; ++c)
            ports_[c] = pw_filter_add_port(filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                           pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                             PW_KEY_PORT_NAME, names[c], nullptr),
                                           nullptr, 0);
        // Both channels are needed: with one port missing the filter is not connected at all.
        if (ports_[0] == nullptr || ports_[1] == nullptr ||
            pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
            spa_hook_remove(&listener_);
            pw_filter_destroy(filter_);
            filter_ = nullptr;
        }
    }
}

GraphRecorder::~GraphRecorder() {
    if (filter_ == nullptr)
        return;
    GraphClient::Lock lock(client_);
    spa_hook_remove(&listener_);
    pw_filter_destroy(filter_);
}

// Real-time thread of the recorder's own client.
void GraphRecorder::onProcess(void* data, spa_io_position* position) {
    auto* self = static_cast<GraphRecorder*>(data);
    if (position == nullptr)
        return;
    // Every cycle's buffers are taken, recorded or not, or the next cycle's do not arrive.
    const uint64_t frames = position->clock.duration;
    const auto* l = static_cast<const float*>(pw_filter_get_dsp_buffer(self->ports_[0], static_cast<uint32_t>(frames)));
    const auto* r = static_cast<const float*>(pw_filter_get_dsp_buffer(self->ports_[1], static_cast<uint32_t>(frames)));
    // Missing input on either side leaves the cycle out, so the recording starts once both ports
    // deliver. A disarmed or full recorder has still taken its buffers above.
    if (l == nullptr || r == nullptr || !self->armed_.load() || self->full())
        return;
    // The first recorded cycle becomes frame 0 and cannot be a gap. Later ones are compared with
    // the position predicted by the cycle before.
    if (!self->started_.load()) {
        self->firstPosition_.store(position->clock.position);
        self->started_.store(true);
    } else if (position->clock.position != self->nextPosition_) {
        self->gaps_.fetch_add(1);
    }
    self->nextPosition_ = position->clock.position + frames;
    // As in SinkRecorder, the clock decides where the samples go, so a missed cycle leaves zeros
    // and does not shift the rest. A position before the first wraps to a huge value and is
    // dropped by the check below.
    const uint64_t at = position->clock.position - self->firstPosition_.load();
    if (at >= self->left_.size())
        return;
    const size_t count = std::min<size_t>(frames, self->left_.size() - at);
    std::copy_n(l, count, self->left_.begin() + static_cast<ptrdiff_t>(at));
    std::copy_n(r, count, self->right_.begin() + static_cast<ptrdiff_t>(at));
    // The maximum keeps the count from going back if a cycle lands before the end already reached.
    self->recorded_.store(std::max(self->recorded_.load(), static_cast<size_t>(at) + count));
}
