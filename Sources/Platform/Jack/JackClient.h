// The one JACK client of the process, "Kelvane MIDI": two audio output ports
// that carry the line, and the MIDI input port of the virtual destination
// while one is published. The server sees a single client for both roles.
//
// The process callback runs on JACK's real-time thread. It never allocates,
// locks, logs or waits: MIDI events go into a ring sized before activation,
// and the render callback is reached through an atomic slot.
#pragma once

#include "MIDIEventRing.h"
#include "PlatformTypes.h"
#include "TransportCore.h"

#include <jack/jack.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class JackClient {
public:
    static constexpr const char* kName = "Kelvane MIDI";
    static constexpr const char* kLeftPort = "Left";
    static constexpr const char* kRightPort = "Right";

    // What the process callback hands the line to.
    struct Renderer {
        KVRenderCallback callback = nullptr;
        void* reference = nullptr;
    };

    // The client on the running server, opened on first use and shared while
    // anyone holds it. Null, with the cause in `status`, when no server runs,
    // and also while a client whose server shut down is still held somewhere.
    static std::shared_ptr<JackClient> shared(OSStatus* status = nullptr);

    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    // False once the server has shut down or dropped this client.
    bool alive() const { return !shutDown_.load(std::memory_order_acquire); }
    // The server's rate as it is now: read once active, and followed when the server changes it.
    uint32_t sampleRate() const { return sampleRate_.load(std::memory_order_acquire); }
    // The server's period in frames; 0 once the client is gone.
    uint32_t bufferFrames() const;
    // True when the libjack in use is PipeWire's, whose graph the PipeWire backend already lists.
    static bool libraryIsPipeWire();
    // The server's name as clients address it ("default" unless chosen).
    static std::string serverName();
    std::vector<std::string> physicalPlaybackPorts() const;

    // Audio. Connects the two outputs to the first two physical playback ports.
    OSStatus connectOutputs();
    void disconnectOutputs();
    // Makes `renderer` the one the process callback feeds, unless another is
    // installed (-EBUSY).
    OSStatus installRenderer(const Renderer* renderer);
    // Returns only when the process callback no longer runs `renderer` and never will again.
    void removeRenderer(const Renderer* renderer);

    // MIDI. One input port at a time; events that arrive on it are queued for takeMIDIEvent.
    OSStatus openMIDIInput(const std::string& name);
    // Returns only when the process callback no longer reads the port.
    void closeMIDIInput();
    // The MIDI thread: blocks until events may be waiting (or wakeMIDIReader is called).
    void waitForMIDI();
    void wakeMIDIReader();
    // The MIDI thread: the next event with its host time, false when none is waiting.
    bool takeMIDIEvent(uint64_t& hostTime, std::vector<uint8_t>& bytes) { return events_.pop(hostTime, bytes); }
    // Events the ring had no room for.
    uint64_t droppedMIDIEvents() const { return dropped_.load(std::memory_order_relaxed); }
    // Cycles the server reported missed since the client opened.
    uint64_t xruns() const { return xruns_.load(std::memory_order_relaxed); }

private:
    struct Cycle {
        uint64_t firstFrameHostTime;  // host time handed to the renderer
        uint64_t eventBase;           // host time of the cycle's first frame as JACK sees it now
    };

    JackClient() = default;
    static std::shared_ptr<JackClient> open(OSStatus& status);

    static int processEntry(jack_nframes_t frames, void* self);
    static void shutdownEntry(void* self);
    static int sampleRateEntry(jack_nframes_t rate, void* self);
    static int xrunEntry(void* self);
    int process(jack_nframes_t frames) noexcept;
    Cycle cycleTimes(jack_nframes_t frames) noexcept;
    void captureMIDI(jack_port_t* port, jack_nframes_t frames, const Cycle& cycle) noexcept;
    void render(jack_nframes_t frames, const Cycle& cycle) noexcept;
    // Off the real-time thread: waits until no process callback is inside the
    // section that reads the renderer and MIDI port slots.
    void waitForQuietCycle() const;

    jack_client_t* handle_ = nullptr;
    jack_port_t* left_ = nullptr;
    jack_port_t* right_ = nullptr;
    std::atomic<uint32_t> sampleRate_{0};

    std::atomic<bool> shutDown_{false};
    std::atomic<bool> inCycle_{false};
    std::atomic<const Renderer*> renderer_{nullptr};
    std::atomic<jack_port_t*> midiPort_{nullptr};
    // The same port, for the thread that opens and closes it.
    jack_port_t* ownedMIDIPort_ = nullptr;

    // Our ring rather than libjack's jack_ringbuffer: the transport needs it
    // without libjack anyway, it publishes a whole event with one store, and
    // ThreadSanitizer sees its ordering. EventRingBenchmarks measures both.
    MIDIEventRing events_{1u << 18};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> xruns_{0};
    sem_t midiReady_{};
    bool semaphoreReady_ = false;

    // Process thread only: the frame length at the rate the cycle runs at,
    // the mapping of JACK's clock onto the host clock, and the previous
    // cycle, whose timing the next buffer continues.
    uint32_t cycleRate_ = 0;
    double nsPerFrame_ = 0.0;
    uint64_t halfFrameNs_ = 0;
    int64_t clockOffsetNs_ = 0;
    bool haveClockOffset_ = false;
    bool havePrevious_ = false;
    jack_nframes_t previousFrame_ = 0;
    jack_nframes_t previousFrames_ = 0;
    uint64_t previousBase_ = 0;
};
