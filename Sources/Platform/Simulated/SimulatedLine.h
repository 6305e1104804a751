// A line in virtual time: it renders only when a test pulls frames, hands the
// renderer the virtual host time of the first frame and advances the clock by
// the frames' duration.
#pragma once

#include "AudioBackend.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

class SimulatedAudioBackend;

class SimulatedLine final : public AudioLine {
public:
    SimulatedLine(SimulatedAudioBackend& backend, DeviceId device, uint32_t rate, RenderCallback renderer);
    ~SimulatedLine() override;

    uint64_t eventLatency() const override;
    uint64_t dropouts() const override { return dropouts_.load(); }
    LineLoss loss() const override;
    std::vector<OtherStream> otherStreams() const override;

    DeviceId device() const { return device_; }
    uint32_t rate() const { return rate_; }
    void* reference() const { return renderer_.reference; }
    // What the line calls each cycle.
    const RenderCallback& renderer() const { return renderer_; }
    // Counts cycles the server missed, as a backend would report them.
    void miss(uint64_t cycles) { dropouts_.fetch_add(cycles); }

    // A MIDI event on the line's own input, at its frame in the cycle.
    using Event = std::pair<uint32_t, std::vector<uint8_t>>;

    // Renders `frames` frames and appends them to the two channels, handing
    // the renderer `events` as the cycle's MIDI (as a graph backend does when
    // the renderer takes it). `advanceClock` moves virtual time on by the
    // frames' duration.
    void pull(uint32_t frames, std::vector<float>& left, std::vector<float>& right, bool advanceClock = true,
              const std::vector<Event>& events = {});
    // Whether the renderer takes the cycle's MIDI.
    bool takesMidi() const { return renderer_.takesMidi; }

private:
    SimulatedAudioBackend& backend_;
    const DeviceId device_;
    const uint32_t rate_;
    const RenderCallback renderer_;
    std::atomic<uint64_t> dropouts_{0};
    // Held while the renderer runs, so that closing returns only when none does.
    std::mutex renderMutex_;
    double renderedFrames_ = 0.0;
};
