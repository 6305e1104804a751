// An output unit in virtual time: once started, it renders only when a test
// pulls frames, hands the callback the virtual host time of the first frame
// and advances the clock by the frames' duration.
#pragma once

#include "OutputUnit.h"

#include <atomic>
#include <mutex>
#include <vector>

class SimulatedAudioHardware;

class SimulatedOutputUnit final : public OutputUnit {
public:
    explicit SimulatedOutputUnit(SimulatedAudioHardware& hardware);
    ~SimulatedOutputUnit() override;

    OSStatus setDevice(AudioDeviceID device) override;
    OSStatus setStreamFormat(const StreamFormat& format) override;
    OSStatus setRenderCallback(KVRenderCallback callback, void* reference) override;
    OSStatus initialize() override;
    OSStatus start() override;
    OSStatus stop() override;
    OSStatus uninitialize() override;
    uint64_t eventLatency() const override;

    bool running() const { return running_.load(); }
    AudioDeviceID device() const { return device_; }
    const StreamFormat& format() const { return format_; }
    void* reference() const { return reference_; }

    // Renders `frames` frames when running and appends them to the two
    // channels; returns the callback's status, or 0 without rendering when
    // the unit is not running. `advanceClock` moves virtual time on by the
    // frames' duration.
    int32_t pull(uint32_t frames, std::vector<float>& left, std::vector<float>& right, bool advanceClock = true);

    // Calls the callback as a misbehaving unit would: with a buffer list of
    // its own and an optional time stamp.
    int32_t pullRaw(uint32_t frames, const KVAudioTimeStamp* timeStamp, KVAudioBufferList* buffers);

private:
    SimulatedAudioHardware& hardware_;
    AudioDeviceID device_ = 0;
    StreamFormat format_{};
    KVRenderCallback callback_ = nullptr;
    void* reference_ = nullptr;
    bool initialized_ = false;
    std::atomic<bool> running_{false};
    // Held while the callback runs, so that stop() returns only when none does.
    std::mutex renderMutex_;
    double renderedFrames_ = 0.0;
};
