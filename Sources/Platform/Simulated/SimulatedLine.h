// A line in virtual time: it renders only when a test pulls frames, hands the
// renderer the virtual host time of the first frame and advances the clock by
// the frames' duration.
#pragma once

#include "AudioBackend.h"

#include <atomic>
#include <mutex>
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
    // Counts cycles the server missed, as a backend would report them.
    void miss(uint64_t cycles) { dropouts_.fetch_add(cycles); }

    // Renders `frames` frames and appends them to the two channels; returns
    // the renderer's status. `advanceClock` moves virtual time on by the
    // frames' duration.
    int32_t pull(uint32_t frames, std::vector<float>& left, std::vector<float>& right, bool advanceClock = true);
    // Calls the renderer as a misbehaving backend would: with a buffer list of
    // its own and an optional time stamp.
    int32_t pullRaw(uint32_t frames, const KVAudioTimeStamp* timeStamp, KVAudioBufferList* buffers);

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
