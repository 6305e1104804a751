#include "JackClient.h"

#include "HostClock.h"
#include "RealtimePriority.h"

#include <dlfcn.h>
#include <jack/midiport.h>
#include <jack/thread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

void silence(const char*) {}

// A clock pair read that took longer than this was interrupted and says nothing.
constexpr uint64_t kClockReadLimitNs = 20000;

}  // namespace

std::shared_ptr<JackClient> JackClient::shared(std::error_code& error) {
    // libjack crashes when it closes a client whose server died after another
    // open has failed, so nothing is opened until the dead client is gone.
    static SharedConnection<JackClient> connection(open, SharedConnection<JackClient>::WhileDeadHeld::refuse);
    return connection.get(error);
}

std::shared_ptr<JackClient> JackClient::open(std::error_code& error) {
    // libjack prints every failed connection attempt; without a server that is
    // the normal case, and the status already says it.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        jack_set_error_function(silence);
        jack_set_info_function(silence);
    });

    jack_status_t openStatus{};
    // Never start a server behind the user's back.
    jack_client_t* handle = jack_client_open(kName, JackNoStartServer, &openStatus);
    if (handle == nullptr) {
        error = std::make_error_code((openStatus & JackServerFailed) != 0 ? std::errc::connection_refused
                                                                          : std::errc::no_such_device);
        return nullptr;
    }
    std::shared_ptr<JackClient> client(new JackClient());
    client->handle_ = handle;
    client->sampleRate_.store(jack_get_sample_rate(handle));
    client->left_ = jack_port_register(handle, kLeftPort, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    client->right_ = jack_port_register(handle, kRightPort, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (client->left_ == nullptr || client->right_ == nullptr || client->sampleRate() == 0) {
        error = std::make_error_code(std::errc::io_error);
        return nullptr;
    }
    jack_set_process_callback(handle, processEntry, client.get());
    jack_on_shutdown(handle, shutdownEntry, client.get());
    jack_set_sample_rate_callback(handle, sampleRateEntry, client.get());
    jack_set_xrun_callback(handle, xrunEntry, client.get());
    if (jack_activate(handle) != 0) {
        error = std::make_error_code(std::errc::io_error);
        return nullptr;
    }
    // The rate may have changed between the open and the activation.
    client->sampleRate_.store(jack_get_sample_rate(handle), std::memory_order_release);
    // The byte path goes just under the highest priority the server gives its
    // clients' threads. Under the process thread itself it starves whenever
    // the server runs missed cycles back to back, and events miss their
    // period (measured on two cores: spread up to 512 samples against 0).
    realtime::audioPriorityIs(jack_is_realtime(handle) != 0 ? jack_client_max_real_time_priority(handle) : 0);
    return client;
}

JackClient::~JackClient() {
    // A client whose server has gone is left as it is: closing it races
    // libjack's own teardown and can abort the process ("pure virtual method
    // called"), seen when the server was killed under a running line. What
    // stays is our side of one dead connection per server shutdown.
    if (handle_ == nullptr || !alive())
        return;
    // Deactivates first, so no process callback runs on a freed client.
    jack_client_close(handle_);
}

bool JackClient::libraryIsPipeWire() {
    static const bool pipeWire = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void*>(&jack_client_open), &info) != 0 && info.dli_fname != nullptr &&
               std::strstr(info.dli_fname, "pipewire") != nullptr;
    }();
    return pipeWire;
}

std::string JackClient::serverName() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name != nullptr && *name != '\0' ? name : "default";
}

std::vector<std::string> JackClient::physicalPlaybackPorts() const {
    std::vector<std::string> names;
    if (!alive())
        return names;
    const char** ports =
        jack_get_ports(handle_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    if (ports == nullptr)
        return names;
    for (const char** p = ports; *p != nullptr; ++p)
        names.emplace_back(*p);
    jack_free(ports);
    return names;
}

std::vector<std::string> JackClient::otherSources() const {
    std::vector<std::string> clients;
    if (!alive())
        return clients;
    const std::vector<std::string> playback = physicalPlaybackPorts();
    const std::string ours = std::string(jack_get_client_name(handle_)) + ":";
    for (size_t i = 0; i < 2 && i < playback.size(); ++i) {
        jack_port_t* port = jack_port_by_name(handle_, playback[i].c_str());
        const char** connected = port != nullptr ? jack_port_get_all_connections(handle_, port) : nullptr;
        if (connected == nullptr)
            continue;
        for (const char** c = connected; *c != nullptr; ++c) {
            const std::string name = *c;
            if (name.rfind(ours, 0) == 0)
                continue;
            const std::string client = name.substr(0, name.find(':'));
            if (std::find(clients.begin(), clients.end(), client) == clients.end())
                clients.push_back(client);
        }
        jack_free(connected);
    }
    return clients;
}

std::error_code JackClient::connectOutputs() {
    if (!alive())
        return std::make_error_code(std::errc::no_such_device);
    const std::vector<std::string> playback = physicalPlaybackPorts();
    if (playback.size() < 2)
        return std::make_error_code(std::errc::no_such_device);
    jack_port_t* const ours[] = {left_, right_};
    for (size_t i = 0; i < 2; ++i) {
        const int result = jack_connect(handle_, jack_port_name(ours[i]), playback[i].c_str());
        if (result != 0 && result != EEXIST)
            return std::make_error_code(std::errc::io_error);
    }
    return {};
}

void JackClient::disconnectOutputs() {
    if (!alive())
        return;
    // Only what connectOutputs made; routes the user added stay.
    const std::vector<std::string> playback = physicalPlaybackPorts();
    jack_port_t* const ours[] = {left_, right_};
    for (size_t i = 0; i < 2 && i < playback.size(); ++i)
        jack_disconnect(handle_, jack_port_name(ours[i]), playback[i].c_str());
}

std::error_code JackClient::openMIDIInput(const std::string& name, MidiPump& pump) {
    if (ownedMidi_.port != nullptr)
        return std::make_error_code(std::errc::device_or_resource_busy);
    if (!alive())
        return std::make_error_code(std::errc::no_such_device);
    jack_port_t* port = jack_port_register(handle_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port == nullptr)
        return std::make_error_code(std::errc::io_error);
    ownedMidi_ = MidiInput{port, &pump};
    midi_.store(&ownedMidi_);
    return {};
}

void JackClient::closeMIDIInput() {
    if (ownedMidi_.port == nullptr)
        return;
    midi_.store(nullptr);
    slot_.waitForQuietCycle();
    if (alive())
        jack_port_unregister(handle_, ownedMidi_.port);
    ownedMidi_ = MidiInput{nullptr, nullptr};
}

int JackClient::processEntry(jack_nframes_t frames, void* self) {
    return static_cast<JackClient*>(self)->process(frames);
}

// Acts like a signal handler: one atomic store and nothing else.
void JackClient::shutdownEntry(void* self) {
    static_cast<JackClient*>(self)->shutDown_.store(true, std::memory_order_release);
}

// JACK's notification thread: the device check compares this rate with the output's.
int JackClient::sampleRateEntry(jack_nframes_t rate, void* self) {
    static_cast<JackClient*>(self)->sampleRate_.store(rate, std::memory_order_release);
    return 0;
}

// JACK's notification thread: input of a missed cycle may never have reached us.
int JackClient::xrunEntry(void* self) {
    static_cast<JackClient*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Real-time thread.
namespace {

// The events of the MIDI port's buffer for this cycle, read in place.
class JackCycleMidi final : public CycleMidi {
public:
    JackCycleMidi(void* buffer) : buffer_(buffer), count_(buffer != nullptr ? jack_midi_get_event_count(buffer) : 0) {}

    // Real-time thread.
    bool next(CycleEvent& event) noexcept override {
        while (index_ < count_) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, buffer_, index_++) != 0)
                continue;
            event = CycleEvent{e.time, e.buffer, static_cast<uint32_t>(e.size)};
            return true;
        }
        return false;
    }

private:
    void* buffer_;
    uint32_t count_;
    uint32_t index_ = 0;
};

}  // namespace

int JackClient::process(jack_nframes_t frames) noexcept {
    slot_.enter();
    const Cycle cycle = cycleTimes(frames);
    const MidiInput* midi = midi_.load();
    const RenderCallback* renderer = slot_.renderer();
    // A line that takes the MIDI draws each event of this cycle at its own
    // frame in the buffer it renders now; otherwise the events go to the MIDI
    // thread, stamped one period on.
    if (renderer != nullptr && renderer->takesMidi && midi != nullptr) {
        JackCycleMidi events(jack_port_get_buffer(midi->port, frames));
        render(frames, cycle, &events);
    } else {
        render(frames, cycle, nullptr);
        if (midi != nullptr)
            captureMIDI(*midi, frames, cycle);
    }
    slot_.leave();
    return 0;
}

uint32_t JackClient::bufferFrames() const {
    return alive() ? jack_get_buffer_size(handle_) : 0;
}

// Real-time thread. JACK's clock is not the host clock (jackd uses the raw
// monotonic clock), so the offset between them is tracked, smoothed, every cycle.
JackClient::Cycle JackClient::cycleTimes(jack_nframes_t frames) noexcept {
    if (const uint32_t rate = sampleRate(); rate != cycleRate_ && rate > 0) {
        cycleRate_ = rate;
        nsPerFrame_ = 1e9 / static_cast<double>(rate);
        halfFrameNs_ = static_cast<uint64_t>(nsPerFrame_ / 2.0);
        havePrevious_ = false;
    }
    jack_nframes_t first = 0;
    jack_time_t current = 0;
    jack_time_t next = 0;
    float periodUsecs = 0.0f;
    if (jack_get_cycle_times(handle_, &first, &current, &next, &periodUsecs) != 0) {
        first = jack_last_frame_time(handle_);
        current = jack_get_time();
    }

    const uint64_t before = monotonicNanoseconds();
    const jack_time_t jackNow = jack_get_time();
    const uint64_t after = monotonicNanoseconds();
    if (after - before < kClockReadLimitNs) {
        // JACK's reading is truncated to whole microseconds: its middle is 500 ns on.
        const int64_t measured = static_cast<int64_t>(before + (after - before) / 2) -
                                 static_cast<int64_t>(jackNow * 1000 + 500);
        clockOffsetNs_ = haveClockOffset_ ? clockOffsetNs_ + (measured - clockOffsetNs_) / 16 : measured;
        haveClockOffset_ = true;
    }

    const uint64_t base = static_cast<uint64_t>(static_cast<int64_t>(current * 1000) + clockOffsetNs_);
    // A buffer that directly follows the previous cycle is timed on from that
    // cycle's start, the same reference its MIDI events were stamped with, so
    // an event lands exactly one period after its frame whatever JACK's own
    // time estimate did in between.
    uint64_t firstFrameHostTime = base;
    if (havePrevious_ && first - previousFrame_ == previousFrames_)
        firstFrameHostTime =
            previousBase_ + static_cast<uint64_t>(static_cast<double>(previousFrames_) * nsPerFrame_);
    havePrevious_ = true;
    previousFrame_ = first;
    previousFrames_ = frames;
    previousBase_ = base;
    return {firstFrameHostTime, base};
}

// Real-time thread.
void JackClient::captureMIDI(const MidiInput& midi, jack_nframes_t frames, const Cycle& cycle) noexcept {
    void* buffer = jack_port_get_buffer(midi.port, frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0)
            continue;
        // The event's frame one period later, so every byte keeps its place in
        // the cycle; half a frame early, so that rounding and clock jitter below
        // half a frame cannot push it to the next sample.
        const uint64_t time = cycle.eventBase +
                              static_cast<uint64_t>(static_cast<double>(event.time + frames) * nsPerFrame_) -
                              halfFrameNs_;
        midi.pump->push(time, event.buffer, static_cast<uint32_t>(event.size));
    }
    midi.pump->wake();
}

// Real-time thread.
void JackClient::render(jack_nframes_t frames, const Cycle& cycle, CycleMidi* midi) noexcept {
    float* left = static_cast<float*>(jack_port_get_buffer(left_, frames));
    float* right = static_cast<float*>(jack_port_get_buffer(right_, frames));
    slot_.render(LineCycle{cycle.firstFrameHostTime, frames, cycleRate_, left, right, midi});
}
