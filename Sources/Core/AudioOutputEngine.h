// Opens the line on one device at the chosen rate and feeds it from a
// signal-engine record. Used on the transport queue only, except the
// class-level queries, which may run anywhere.
#pragma once

#include "AudioBackend.h"
#include "HostClock.h"
#include "LineFeed.h"
#include "LineTap.h"
#include "TransportCore.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct OutputVolumeStatus {
    std::optional<float> volume;  // 0..1, absent when the device has no volume control
    bool muted = false;

    bool operator==(const OutputVolumeStatus&) const = default;
};

struct AudioDevice {
    DeviceId id = 0;
    std::string name;
    std::vector<int64_t> rates;  // a subset of 96000 and 192000, in that order
    OutputForm output = OutputForm::unknown;
    // As the desktop's own tools show and address it (wpctl's id, the node name).
    std::string systemId;
    std::string systemName;
    std::string soundServer;  // "PipeWire", "The JACK server"
    bool drawsGraphMidi = false;  // MIDI from the graph's port is drawn in the cycle it arrives
    OutputVolumeStatus volume;
    // Other programs the sound system mixes into it now.
    std::vector<OtherStream> otherStreams;

    bool operator==(const AudioDevice&) const = default;
};

class AudioError : public std::runtime_error {
public:
    explicit AudioError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// Throws an AudioError with the failure's message when there is a failure.
void check(const PlatformError& error);

// What a line draws the engine record `engine` alone with: no MIDI of the
// cycle, everything queued by its one producer.
RenderCallback drawing(KVEngine* engine);

class AudioOutputEngine {
public:
    AudioOutputEngine(std::shared_ptr<AudioBackend> backend, std::shared_ptr<HostClock> clock);
    // Releases the output like stop().
    ~AudioOutputEngine();

    AudioOutputEngine(const AudioOutputEngine&) = delete;
    AudioOutputEngine& operator=(const AudioOutputEngine&) = delete;

    // The stereo outputs, with the adapter's rates each offers.
    static std::vector<AudioDevice> devices(AudioBackend& backend);

    // Throws AudioError naming the failing step; a failed start leaves the
    // output stopped. With `feed`, the line draws through it (the byte path
    // in the callback); without, the engine alone.
    void start(DeviceId device, int64_t rate, float amplitude, bool reversed, int64_t idleBits,
               double messageIntervalMS, uint32_t pulseStrategy, LineFeed* feed = nullptr);
    void stop();

    // What became of the bytes queued since this object was made, across
    // every start: sent (Panic output not included), dropped because the line
    // was full, flushed by a Panic or left unsent when the output stopped.
    struct Totals {
        uint64_t sent = 0;
        uint64_t dropped = 0;
        uint64_t flushed = 0;
    };
    Totals totals() const;

    // While started: the line, the engine record it draws from, the device
    // and the rate; null, 0 and the last rate otherwise.
    AudioLine* line() const { return line_.get(); }
    KVEngine* renderer() const { return renderer_; }
    DeviceId device() const { return device_; }
    int64_t sampleRate() const { return sampleRate_; }
    // Why the line no longer reaches its device; none while it does or while stopped.
    LineLoss loss() const { return line_ ? line_->loss() : LineLoss{}; }

    // What every output of this engine draws, for a view; any thread.
    LineTap& lineTap() const { return *lineTap_; }

private:
    void release();

    std::unique_ptr<AudioLine> line_;
    KVEngine* renderer_ = nullptr;
    LineFeed* feed_ = nullptr;
    DeviceId device_ = 0;
    int64_t sampleRate_ = 96000;

    Totals retired_;  // of the renderers already released

    std::shared_ptr<AudioBackend> backend_;
    std::shared_ptr<HostClock> clock_;
    std::unique_ptr<LineTap> lineTap_ = std::make_unique<LineTap>();
};
