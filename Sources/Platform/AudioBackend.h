// The audio side of the platform: the outputs a sound system offers, and the
// line, a stereo output opened on one of them at the line's rate. One class
// per backend (PipeWire, JACK, ALSA, simulated) implements it.
#pragma once

#include "PlatformError.h"
#include "TransportCore.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Unique for the life of the process and never reused, also when a sound
// server restarts and hands out its own ids again.
using DeviceId = uint32_t;

// What a device plays through now, as far as its backend can tell: a sound
// card's active port moves between speakers and headphones as the jack is used.
enum class OutputForm { unknown, speakers, headphones, headset };

struct RateRange {
    uint32_t minimum = 0;
    uint32_t maximum = 0;

    bool contains(uint32_t rate) const { return minimum <= rate && rate <= maximum; }
    bool operator==(const RateRange&) const = default;
};

// A program that plays into a device beside the line.
struct OtherStream {
    std::string program;  // application.name, else the stream's node name
    std::string media;    // media.name, when it has one

    bool operator==(const OtherStream&) const = default;
};

struct OutputDevice {
    DeviceId id = 0;
    // The id the desktop's own tools show (wpctl's id, ALSA's hw:CARD,DEV, the JACK server's name).
    std::string systemId;
    std::string name;        // as the desktop shows it
    std::string systemName;  // the name programs address it by (node.name, the PCM name)
    // What plays it, as a sentence starts with it ("PipeWire", "The JACK server").
    std::string soundServer;
    // A graph's output (JACK, PipeWire): its line takes the MIDI of its own
    // input port in the cycle it arrives, rather than after `eventLatency`.
    bool drawsGraphMidi = false;
    uint32_t channels = 0;
    std::vector<RateRange> rates;
    OutputForm form = OutputForm::unknown;
    std::optional<float> volume;  // 0..1 as the desktop shows it; absent without a control
    bool muted = false;
    // Other programs playing into it now, where the sound system mixes them in.
    std::vector<OtherStream> otherStreams;

    bool offers(uint32_t rate) const;
    bool operator==(const OutputDevice&) const = default;
};

// One MIDI event a graph backend's own input port received, at its frame in
// the cycle's buffer. The bytes are valid during the cycle only.
struct CycleEvent {
    uint32_t frame = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// The MIDI of one cycle, read in place from the port's buffer, in frame order.
class CycleMidi {
public:
    // Render thread: the next event; false when there is none.
    virtual bool next(CycleEvent& event) noexcept = 0;

protected:
    ~CycleMidi() = default;
};

// One cycle of a line: the two channel buffers to fill (every sample), the
// host time of their first frame, and the MIDI that arrived in the cycle on
// the line's own input, where the backend has one.
struct LineCycle {
    uint64_t firstFrameHostTime = 0;
    uint32_t frames = 0;
    uint32_t rate = 0;
    float* left = nullptr;
    float* right = nullptr;
    CycleMidi* midi = nullptr;
};

// What the line's callback draws with. `render` runs on the line's real-time
// thread: it must fill both buffers and never allocate, lock or wait.
struct RenderCallback {
    void (*render)(void* reference, const LineCycle& cycle) noexcept = nullptr;
    void* reference = nullptr;
    // Whether `render` takes the cycle's MIDI; without, a backend hands the
    // MIDI of its input port to the virtual input's receiver as when no line runs.
    bool takesMidi = false;
};

// Why a line no longer carries the signal.
struct LineLoss {
    enum class Cause {
        none,
        deviceRemoved,  // the output went away
        rateChanged,    // it runs at another rate now (`rate`, when known)
        serverStopped,  // the sound server went away
        disconnected,   // the server no longer plays the line into the output
    };
    Cause cause = Cause::none;
    uint32_t rate = 0;

    explicit operator bool() const { return cause != Cause::none; }
    bool operator==(const LineLoss&) const = default;
};

// An open line: from construction to destruction its real-time thread calls
// the renderer for every buffer, with the host time of the buffer's first
// frame. Closing is the destructor, which returns only when no callback runs
// and none will start.
class AudioLine {
public:
    virtual ~AudioLine() = default;

    // Host ticks from an event's arrival to where it can always be drawn:
    // events drawn at arrival plus this keep their spacing to the sample.
    virtual uint64_t eventLatency() const = 0;
    // Cycles the line missed since it opened: the server skipped it, or its
    // thread came too late to fill a buffer. A running count.
    virtual uint64_t dropouts() const = 0;
    // Why the line no longer reaches its output; none while it does.
    virtual LineLoss loss() const = 0;
    // Other programs the sound system mixes into the line's output now.
    virtual std::vector<OtherStream> otherStreams() const = 0;
};

// Host ticks from an event's arrival to where a graph backend can always draw
// it: one period at `rate`, plus a margin for the hop to the engine.
uint64_t graphEventLatency(uint32_t periodFrames, uint32_t rate);

class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // The outputs with two or more channels, as the sound system lists them now.
    virtual std::vector<OutputDevice> devices() = 0;
    // The desktop's default output, when the sound system names one.
    virtual std::optional<DeviceId> defaultDevice() = 0;

    struct Opened {
        std::unique_ptr<AudioLine> line;
        PlatformError error;  // why there is no line
    };
    // Opens the line on `device` at exactly `rate`, rendering through `renderer`.
    virtual Opened openLine(DeviceId device, uint32_t rate, RenderCallback renderer) = 0;
};
