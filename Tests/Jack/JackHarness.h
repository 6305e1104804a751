// A private JACK server and two plain JACK clients around the product's own:
// one plays MIDI at chosen frames, one records audio with the frame of every
// sample. Used by the JACK tests and the latency benchmark; no GoogleTest here.
#pragma once

#include "Platform.h"
#include "Waiting.h"

#include <jack/jack.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The application's platform on the JACK backend alone, as the window would
// run it with JACK as the only sound system.
constexpr DeviceId kJackDevice = 0x10000;
Platform jackPlatform();

// `jackd --sync -d dummy` as a child process under a server name of
// its own, which becomes this process's default server (JACK_DEFAULT_SERVER).
class JackServer {
public:
    // Starts the server and waits, at most `startLimit`, until a client can connect.
    JackServer(uint32_t rate, uint32_t period = 256, std::chrono::seconds startLimit = std::chrono::seconds(10));
    // Stops the server if it still runs.
    ~JackServer();

    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    uint32_t rate() const { return rate_; }
    uint32_t period() const { return period_; }

    // Ends the server at once, as a crash would. What it leaves behind is
    // cleared by stop(), to be called only once every client of it is closed.
    void kill();
    // Starts the server again under the same name, after kill() or stop().
    bool restart(std::chrono::seconds startLimit = std::chrono::seconds(10));
    // Ends it in order.
    void stop();

private:
    bool spawn();
    void waitUntilReady(std::chrono::seconds limit);
    void reap(int signal);
    void removeLeftovers();

    std::string name_;
    uint32_t rate_;
    uint32_t period_;
    pid_t pid_ = -1;
    bool killed_ = false;
    std::string error_;
};

// A JACK client with one MIDI output that plays each event at its frame.
class MIDISender {
public:
    struct Event {
        uint32_t frame;  // from the start frame
        std::vector<uint8_t> bytes;
    };

    // `events` in frame order.
    MIDISender(const std::string& name, std::vector<Event> events);
    ~MIDISender();

    MIDISender(const MIDISender&) = delete;
    MIDISender& operator=(const MIDISender&) = delete;

    bool ok() const { return client_ != nullptr; }
    bool connectTo(const std::string& port);
    // Plays from `leadFrames` after the next cycle's first frame.
    void start(uint32_t leadFrames);
    bool finished() const { return sent_.load() == events_.size(); }
    // The absolute frame of event frame 0; valid once the first cycle after start() has run.
    uint32_t startFrame() const { return startFrame_.load(); }
    // Events written later than their frame (a cycle of this client was skipped).
    uint32_t late() const { return late_.load(); }

private:
    static int processEntry(jack_nframes_t frames, void* self);
    int process(jack_nframes_t frames);

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    const std::vector<Event> events_;
    std::atomic<bool> armed_{false};
    std::atomic<uint32_t> lead_{0};
    std::atomic<bool> started_{false};
    std::atomic<uint32_t> startFrame_{0};
    std::atomic<size_t> sent_{0};
    std::atomic<uint32_t> late_{0};
};

// A JACK client with two audio inputs that records a fixed number of frames.
class PortRecorder {
public:
    PortRecorder(const std::string& name, size_t frames);
    ~PortRecorder();

    PortRecorder(const PortRecorder&) = delete;
    PortRecorder& operator=(const PortRecorder&) = delete;

    bool ok() const { return client_ != nullptr; }
    bool connectFrom(const std::string& leftPort, const std::string& rightPort);
    // Records from the next cycle on.
    void start() { armed_.store(true); }
    bool full() const { return recorded_.load() == left_.size(); }
    // Valid once full: the samples and the absolute frame of the first.
    const std::vector<float>& left() const { return left_; }
    const std::vector<float>& right() const { return right_; }
    uint32_t firstFrame() const { return firstFrame_.load(); }
    // Cycles that did not directly follow the one before: the recording has a hole there.
    uint32_t gaps() const { return gaps_.load(); }
    // Cycles the server reported late while recording.
    uint32_t xruns() const { return xruns_.load(); }

private:
    static int processEntry(jack_nframes_t frames, void* self);
    static int xrunEntry(void* self);
    int process(jack_nframes_t frames);

    jack_client_t* client_ = nullptr;
    jack_port_t* inputs_[2] = {nullptr, nullptr};
    std::vector<float> left_;
    std::vector<float> right_;
    std::atomic<bool> armed_{false};
    std::atomic<size_t> recorded_{0};
    std::atomic<uint32_t> firstFrame_{0};
    uint32_t nextFrame_ = 0;
    std::atomic<uint32_t> gaps_{0};
    std::atomic<uint32_t> xruns_{0};
};

// The full names of the ports whose names match `pattern` (a regular
// expression, as jack_get_ports takes it), sorted; empty without a server.
std::vector<std::string> jackPorts(const std::string& pattern);

// Input far beyond the line's 3125 bytes a second, for `seconds` at `rate`:
// a one-byte event (a clock) on every frame, or a system exclusive of
// `batchBytes` on every `everyFrames`-th frame.
std::vector<MIDISender::Event> floodOfClocks(uint32_t rate, double seconds);
std::vector<MIDISender::Event> floodOfBatches(uint32_t rate, double seconds, size_t batchBytes, uint32_t everyFrames);

// This process's resident memory in bytes, from /proc.
uint64_t residentBytes();
