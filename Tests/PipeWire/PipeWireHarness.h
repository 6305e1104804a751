// A private PipeWire session without sound hardware, and a recorder of what
// reaches its sink, for the PipeWire backend's tests and benchmark. No
// GoogleTest here.
#pragma once

#include "Platform.h"
#include "Waiting.h"

#include <pipewire/pipewire.h>
#include <spa/monitor/device.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// pipewire and wireplumber on a D-Bus session of their own, in a runtime
// folder of their own, with one null audio sink standing in for the
// headphones at the desktop's defaults: 48000 Hz, allowed rates [48000].
// This process's environment points at it from construction on, so every
// PipeWire client it opens connects there. The children die with this process.
class PipeWireSession {
public:
    static constexpr const char* kSinkName = "kelvane-test-headphones";
    static constexpr const char* kSinkDescription = "Test Headphones";

    struct Options {
        // Written as WirePlumber's stored state before it starts: the volume
        // (linear) it restores on the product's stream.
        std::optional<float> storedStreamVolume;
        std::chrono::seconds startLimit{15};
    };

    PipeWireSession() : PipeWireSession(Options{}) {}
    explicit PipeWireSession(Options options);
    // Stops every child and removes the folder.
    ~PipeWireSession();

    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Kills the daemon at once, as a crash would.
    void killDaemon();
    // Stops the daemon (SIGSTOP) or lets it go on, as a hung daemon would.
    void pauseDaemon(bool paused);
    // Ends the session manager (WirePlumber), as a desktop's restart of it does.
    void stopSessionManager();
    // The metadata object called `name` as key → value ("settings", "default").
    std::map<std::string, std::string> metadata(const std::string& name) const;
    // The "settings" metadata as key → value.
    std::map<std::string, std::string> settings() const { return metadata("settings"); }
    bool setSetting(const std::string& key, const std::string& value) const;
    // Destroys the sink node.
    bool destroySink() const;
    // Sets the sink's volume (as the desktop shows it, 1.0 = 100 %) and mute through wpctl.
    bool setSinkVolume(double level, bool muted) const;
    // The daemon's id of the first node whose node.name is `name`, as `pw-cli ls Node` lists it; 0 when none.
    uint32_t nodeId(const std::string& name) const;
    // The id `wpctl status` shows for the sink the desktop calls `description`; 0 when none.
    uint32_t wpctlSinkId(const std::string& description) const;
    // A path in the session's own folder, which goes with the session.
    std::string file(const std::string& name) const { return folder_ + "/" + name; }
    const std::string& folder() const { return folder_; }
    // Links two ports ("node:port" names) as pw-link does.
    bool link(const std::string& output, const std::string& input) const;

    // Runs a program of the session's tools with this session's environment;
    // its standard output, or none when it failed.
    std::optional<std::string> run(const std::vector<std::string>& argv) const;

private:
    bool writeConfiguration(const Options& options);
    pid_t spawn(const std::vector<std::string>& argv, int stdoutFd = -1);
    bool waitUntilReady(std::chrono::seconds limit);
    static void stopChild(pid_t& pid);

    std::string folder_;
    pid_t dbus_ = -1;
    pid_t pipewire_ = -1;
    pid_t wireplumber_ = -1;
    std::string error_;
};

// A program run in the background with the session's environment (pw-cat
// playing into the graph), its output discarded, in `folder` when one is
// given. Ended when this goes.
class SessionProgram {
public:
    explicit SessionProgram(const std::vector<std::string>& argv, const std::string& folder = {});
    ~SessionProgram() { stop(); }

    SessionProgram(const SessionProgram&) = delete;
    SessionProgram& operator=(const SessionProgram&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits at most `limit` for it to end by itself; true when it ended with exit status 0.
    bool finishes(std::chrono::milliseconds limit);
    // Ends it now (SIGTERM, then SIGKILL).
    void stop();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A test instrument's own connection to the daemon: a thread loop, a
// real-time context and the core. The instrument creates its stream or filter
// on `core` under a Lock and destroys it before this goes.
struct GraphClient {
    explicit GraphClient(const char* name);
    ~GraphClient();
    GraphClient(const GraphClient&) = delete;
    GraphClient& operator=(const GraphClient&) = delete;

    struct Lock {
        explicit Lock(GraphClient& client) : loop(client.loop) { pw_thread_loop_lock(loop); }
        ~Lock() { pw_thread_loop_unlock(loop); }
        pw_thread_loop* loop;
    };

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
};

// A sound card of the graph as a session manager presents one: a device
// whose Route parameter names the active output port of its device 0, and
// an Audio/Sink node of that device (a null sink) under `sinkDescription`.
// The test moves the port as a jack would; both go with this object.
class GraphCard {
public:
    GraphCard(const char* sinkDescription, const char* portName, const char* portType);
    ~GraphCard();

    GraphCard(const GraphCard&) = delete;
    GraphCard& operator=(const GraphCard&) = delete;

    bool ok() const { return sink_ != nullptr; }
    // Makes another port the active one and tells the daemon the Route changed.
    void setPort(const char* portName, const char* portType);

private:
    static int addListener(void* self, spa_hook* listener, const spa_device_events* events, void* data);
    static int sync(void* self, int seq);
    static int enumParams(void* self, int seq, uint32_t id, uint32_t start, uint32_t max, const spa_pod* filter);
    static int setParam(void* self, uint32_t id, uint32_t flags, const spa_pod* param);
    void emitInfo();

    GraphClient client_;
    spa_device device_{};
    spa_hook_list hooks_{};
    spa_param_info params_[1];
    std::string portName_;
    std::string portType_;
    pw_proxy* card_ = nullptr;
    pw_proxy* sink_ = nullptr;
};

// The application's platform with only the PipeWire backend behind it.
Platform pipeWirePlatform();

// A capture stream on a sink's monitor at a fixed rate, F32, both channels:
// what the instrument's cable would carry.
class SinkRecorder {
public:
    SinkRecorder(const std::string& sinkName, uint32_t rate, size_t frames);
    ~SinkRecorder();

    SinkRecorder(const SinkRecorder&) = delete;
    SinkRecorder& operator=(const SinkRecorder&) = delete;

    bool ok() const { return stream_ != nullptr; }
    // True once the stream runs at its rate (it records from then on).
    bool streaming() const { return streaming_.load(); }
    bool full() const { return recorded_.load() == left_.size(); }
    size_t recorded() const { return recorded_.load(); }
    // Valid once full (or after the recorder stopped).
    const std::vector<float>& left() const { return left_; }
    const std::vector<float>& right() const { return right_; }
    // Cycles that did not follow the one before: the recording has a hole there.
    uint32_t gaps() const { return gaps_.load(); }
    // The graph position of the first recorded frame.
    uint64_t firstPosition() const { return firstPosition_.load(); }

private:
    static void onProcess(void* self);
    static void onIoChanged(void* self, uint32_t id, void* area, uint32_t size);
    static void onStateChanged(void* self, pw_stream_state old, pw_stream_state state, const char* error);

    GraphClient client_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    const uint32_t rate_;
    std::vector<float> left_;
    std::vector<float> right_;
    std::atomic<size_t> recorded_{0};
    std::atomic<bool> streaming_{false};
    std::atomic<uint32_t> gaps_{0};
    std::atomic<uint64_t> firstPosition_{0};
    std::atomic<struct spa_io_position*> position_{nullptr};
    uint64_t nextPosition_ = 0;
};

// A client of the graph with one MIDI output port, "kelvane-test-sender:out",
// that writes each event at its frame, counted from the first cycle after
// start() at the graph's position.
class GraphMIDISender {
public:
    struct Event {
        uint64_t frame;  // from the start position
        std::vector<uint8_t> bytes;
    };

    explicit GraphMIDISender(std::vector<Event> events);
    ~GraphMIDISender();

    GraphMIDISender(const GraphMIDISender&) = delete;
    GraphMIDISender& operator=(const GraphMIDISender&) = delete;

    bool ok() const { return filter_ != nullptr; }
    // Plays from `leadFrames` after the next cycle's first frame.
    void start(uint64_t leadFrames);
    bool finished() const { return sent_.load() == events_.size(); }
    // The graph position of event frame 0; valid once the first cycle after start() has run.
    uint64_t startPosition() const { return startPosition_.load(); }
    bool started() const { return started_.load(); }
    // Events written later than their frame.
    uint32_t late() const { return late_.load(); }
    // Whether event `index` was written later than its frame; valid once finished.
    bool wasLate(size_t index) const { return lateEvents_[index] != 0; }
    // The node id of the driver of its last cycle: until a link joins it to
    // the sink's graph, another driver's positions count its frames.
    uint32_t driver() const { return driver_.load(); }

private:
    static void onProcess(void* self, struct spa_io_position* position);

    GraphClient client_;
    struct pw_filter* filter_ = nullptr;
    void* port_ = nullptr;
    spa_hook listener_{};
    const std::vector<Event> events_;
    std::atomic<bool> armed_{false};
    std::atomic<uint64_t> lead_{0};
    std::atomic<bool> started_{false};
    std::atomic<uint64_t> startPosition_{0};
    std::atomic<size_t> sent_{0};
    std::atomic<uint32_t> late_{0};
    std::vector<uint8_t> lateEvents_;  // written by the real-time thread only
    std::atomic<uint32_t> driver_{0};
};

// A client of the graph with two audio inputs, "kelvane-test-ports:left" and
// ":right", that records a fixed number of frames from the next cycle on, each
// at its graph position: linked to the line's own output ports, it sees the
// samples in the cycle that drew them.
class GraphRecorder {
public:
    explicit GraphRecorder(size_t frames);
    ~GraphRecorder();

    GraphRecorder(const GraphRecorder&) = delete;
    GraphRecorder& operator=(const GraphRecorder&) = delete;

    bool ok() const { return filter_ != nullptr; }
    void start() { armed_.store(true); }
    bool full() const { return recorded_.load() == left_.size(); }
    const std::vector<float>& left() const { return left_; }
    const std::vector<float>& right() const { return right_; }
    uint64_t firstPosition() const { return firstPosition_.load(); }
    // Cycles that did not follow the one before.
    uint32_t gaps() const { return gaps_.load(); }

private:
    static void onProcess(void* self, struct spa_io_position* position);

    GraphClient client_;
    struct pw_filter* filter_ = nullptr;
    void* ports_[2] = {nullptr, nullptr};
    spa_hook listener_{};
    std::vector<float> left_;
    std::vector<float> right_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> started_{false};
    std::atomic<size_t> recorded_{0};
    std::atomic<uint64_t> firstPosition_{0};
    uint64_t nextPosition_ = 0;
    std::atomic<uint32_t> gaps_{0};
};
