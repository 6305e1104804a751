// The line on an ALSA PCM: a render thread of our own pulls one period at a
// time from the renderer and writes it to the device, opened at exactly the
// line's rate and in the device's own sample format.
#pragma once

#include "AlsaSampleConverter.h"
#include "AudioBackend.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>


struct AlsaOutputOptions {
    bool realtimePriority = true;  // ask for SCHED_FIFO for the render thread
    uint32_t periodsPerSecond = 200;
    uint32_t periods = 4;  // per buffer
};

class AlsaLine final : public AudioLine {
public:
    // Takes the PCM, opened non-blocking for playback, and starts the line on
    // it at `rate`; closes the PCM when it cannot.
    static std::unique_ptr<AlsaLine> open(snd_pcm_t* pcm, uint32_t rate, RenderCallback renderer,
                                          AlsaOutputOptions options, PlatformError& error);
    // Stops the thread and closes the PCM.
    ~AlsaLine() override;

    AlsaLine(const AlsaLine&) = delete;
    AlsaLine& operator=(const AlsaLine&) = delete;

    // A period is stamped with when its first frame will play, and is rendered
    // once a period of the buffer is free: up to a buffer minus a period ahead.
    uint64_t eventLatency() const override;
    // The device's underruns.
    uint64_t dropouts() const override { return underruns_.load(std::memory_order_relaxed); }
    // Removed once the device can no longer be written (unplugged, or broken
    // in a way no retry mends).
    LineLoss loss() const override;
    // The hardware device is ours alone while the line holds it.
    std::vector<OtherStream> otherStreams() const override { return {}; }

    // Any thread.
    uint64_t framesWritten() const { return framesWritten_.load(std::memory_order_relaxed); }
    bool realtime() const { return realtime_; }

    snd_pcm_format_t sampleFormat() const { return converter_.format(); }
    uint32_t channels() const { return converter_.channels(); }
    uint32_t periodFrames() const { return static_cast<uint32_t>(period_); }

    // Host time of the next frame written: the status time stamp (or `now`
    // when the stamp is missing or not on our clock) plus the frames queued
    // ahead of it at the rate.
    static uint64_t nextFrameHostTime(uint64_t stampNs, int64_t delayFrames, uint32_t rate, uint64_t nowNs);

private:
    AlsaLine(snd_pcm_t* pcm, RenderCallback renderer, AlsaOutputOptions options);
    // The hardware parameters at `rate`, the buffers, then the render thread.
    std::error_code configure(uint32_t rate);
    std::error_code allocate();
    std::error_code start();
    void stop();
    void run();
    void renderPeriod();
    bool writePeriod();
    bool recover(long error);
    // Waits for room in the buffer or for stop(); false once stop() was asked.
    bool waitForDevice(int timeoutMs);
    void releaseBuffers();

    snd_pcm_t* pcm_;
    const RenderCallback renderer_;
    AlsaOutputOptions options_;

    snd_pcm_status_t* pcmStatus_ = nullptr;
    AlsaSampleConverter converter_;
    bool interleaved_ = true;
    bool monotonicStamps_ = false;
    uint32_t rate_ = 0;
    snd_pcm_uframes_t period_ = 0;
    snd_pcm_uframes_t buffer_ = 0;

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
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> framesWritten_{0};
    bool realtime_ = false;
};
