// The hardware output unit on an ALSA PCM: a render thread of our own pulls
// one period at a time from the render callback and writes it to the device,
// opened at exactly the requested rate and in its own sample format.
#pragma once

#include "AlsaSampleConverter.h"
#include "OutputUnit.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>

// Shared by the hardware and the unit open on a device: the rate the device
// was asked for or opened at, and whether it went away under the unit.
struct AlsaDeviceStatus {
    std::atomic<double> nominalRate{0.0};
    std::atomic<bool> lost{false};
};

struct AlsaOutputOptions {
    bool realtimePriority = true;  // ask for SCHED_FIFO for the render thread
    uint32_t periodsPerSecond = 200;
    uint32_t periods = 4;  // per buffer
};

class AlsaOutputUnit final : public OutputUnit {
public:
    // Takes the PCM, opened non-blocking for playback on `device`.
    AlsaOutputUnit(snd_pcm_t* pcm, AudioDeviceID device, std::shared_ptr<AlsaDeviceStatus> status,
                   AlsaOutputOptions options = {});
    // Stops the thread and closes the PCM.
    ~AlsaOutputUnit() override;

    AlsaOutputUnit(const AlsaOutputUnit&) = delete;
    AlsaOutputUnit& operator=(const AlsaOutputUnit&) = delete;

    OSStatus setDevice(AudioDeviceID device) override;
    OSStatus setStreamFormat(const StreamFormat& format) override;
    OSStatus setRenderCallback(KVRenderCallback callback, void* reference) override;
    OSStatus initialize() override;
    OSStatus start() override;
    OSStatus stop() override;
    OSStatus uninitialize() override;
    uint64_t eventLatency() const override;

    // Any thread.
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
    uint64_t framesWritten() const { return framesWritten_.load(std::memory_order_relaxed); }
    bool realtime() const { return realtime_; }
    bool running() const { return thread_.joinable(); }

    // Set by setStreamFormat.
    snd_pcm_format_t sampleFormat() const { return converter_.format(); }
    uint32_t channels() const { return converter_.channels(); }
    uint32_t periodFrames() const { return static_cast<uint32_t>(period_); }

    // Host time of the next frame written: the status time stamp (or `now`
    // when the stamp is missing or not on our clock) plus the frames queued
    // ahead of it at the rate.
    static uint64_t nextFrameHostTime(uint64_t stampNs, int64_t delayFrames, uint32_t rate, uint64_t nowNs);

private:
    void run();
    void renderPeriod();
    bool writePeriod();
    bool recover(long error);
    // Waits for room in the buffer or for stop(); false once stop() was asked.
    bool waitForDevice(int timeoutMs);
    void releaseBuffers();

    snd_pcm_t* pcm_;
    AudioDeviceID device_;
    std::shared_ptr<AlsaDeviceStatus> status_;
    AlsaOutputOptions options_;

    snd_pcm_status_t* pcmStatus_ = nullptr;
    AlsaSampleConverter converter_;
    bool interleaved_ = true;
    bool monotonicStamps_ = false;
    uint32_t rate_ = 0;
    snd_pcm_uframes_t period_ = 0;
    snd_pcm_uframes_t buffer_ = 0;
    bool formatSet_ = false;
    bool initialized_ = false;

    KVRenderCallback callback_ = nullptr;
    void* reference_ = nullptr;

    // Allocated by initialize(), before the thread starts.
    std::vector<float> left_;
    std::vector<float> right_;
    std::vector<uint8_t> native_;
    std::vector<uint8_t*> channelBase_;   // per channel, where its samples start in native_
    std::vector<void*> channelCursor_;    // the same moved on by a partial write (non-interleaved)
    std::vector<pollfd> pollFds_;         // the PCM's descriptors, then the wake-up
    int pcmPollCount_ = 0;
    int wakeFd_ = -1;

    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> framesWritten_{0};
    bool realtime_ = false;
};
