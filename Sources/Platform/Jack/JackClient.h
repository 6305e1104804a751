// The one JACK client of the process, "Kelvane MIDI": two audio output ports
// that carry the line, and the MIDI input port of the virtual destination
// while one is published. The server sees a single client for both roles.
//
// The process callback runs on JACK's real-time thread. It never allocates,
// locks, logs or waits: MIDI events go to a pump sized before activation, and
// the renderer is reached through a render slot.
#pragma once

#include "MidiPump.h"
#include "RenderSlot.h"
#include "SharedConnection.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

class JackClient {
public:
    static constexpr const char* kName = "Kelvane MIDI";
    static constexpr const char* kLeftPort = "Left";
    static constexpr const char* kRightPort = "Right";

    // The client on the running server, opened on first use and shared while
    // anyone holds it. Null, with the cause in `error`, when no server runs,
    // and also while a client whose server shut down is still held somewhere.
    static std::shared_ptr<JackClient> shared(std::error_code& error);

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

    // Other clients connected to the playback ports the line plays into: the server mixes them into it.
    std::vector<std::string> otherSources() const;

    // Audio. Connects the two outputs to the first two physical playback ports.
    std::error_code connectOutputs();
    void disconnectOutputs();
    RenderSlot& renderSlot() { return slot_; }

    // MIDI. One input port at a time; the process callback hands its events to `pump`.
    std::error_code openMIDIInput(const std::string& name, MidiPump& pump);
    // Returns only when the process callback no longer reads the port.
    void closeMIDIInput();
    // Cycles the server reported missed since the client opened.
    uint64_t xruns() const { return xruns_.load(std::memory_order_relaxed); }

private:
    // The MIDI port and its pump, read by the process callback inside the slot's cycle.
    struct MidiInput {
        jack_port_t* port;
        MidiPump* pump;
    };
    struct Cycle {
        uint64_t firstFrameHostTime;  // host time handed to the renderer
        uint64_t eventBase;           // host time of the cycle's first frame as JACK sees it now
    };

    JackClient() = default;
    static std::shared_ptr<JackClient> open(std::error_code& error);

    static int processEntry(jack_nframes_t frames, void* self);
    static void shutdownEntry(void* self);
    static int sampleRateEntry(jack_nframes_t rate, void* self);
    static int xrunEntry(void* self);
    int process(jack_nframes_t frames) noexcept;
    Cycle cycleTimes(jack_nframes_t frames) noexcept;
    void captureMIDI(const MidiInput& midi, jack_nframes_t frames, const Cycle& cycle) noexcept;
    void render(jack_nframes_t frames, const Cycle& cycle, CycleMidi* midi) noexcept;

    jack_client_t* handle_ = nullptr;
    jack_port_t* left_ = nullptr;
    jack_port_t* right_ = nullptr;
    std::atomic<uint32_t> sampleRate_{0};

    std::atomic<bool> shutDown_{false};
    RenderSlot slot_;
    std::atomic<const MidiInput*> midi_{nullptr};
    // The same, for the thread that opens and closes it.
    MidiInput ownedMidi_{nullptr, nullptr};
    std::atomic<uint64_t> xruns_{0};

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
