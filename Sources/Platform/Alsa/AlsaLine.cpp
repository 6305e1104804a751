/*
 * Plays stereo float audio on a PCM from a thread of its own. open() runs configure(), allocate()
 * and start() in that order, because the buffers are sized from the period the device grants and
 * the thread uses them unchecked. The thread then loops: wait until a period of room is free,
 * render it, write it. Stream errors met while waiting or writing go to recover(), which either
 * readies the stream again or ends the thread. stop() sets a flag and signals an eventfd, so a
 * sleeping thread notices at once.
 */
#include "AlsaLine.h"

#include "HostClock.h"
#include "RenderSlot.h"
#include "RealtimePriority.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace {

// Long enough not to spin, short enough to notice a stalled device soon.
constexpr int kWaitMilliseconds = 100;
constexpr int kResumeWaitMilliseconds = 10;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};

}  // namespace

AlsaLine::AlsaLine(snd_pcm_t* pcm, RenderCallback renderer, AlsaOutputOptions options)
    : pcm_(pcm), renderer_(renderer), options_(options) {
    // A constructor has no status to return, so a failed allocation stays null and configure()
    // reports it.
    if (snd_pcm_status_malloc(&pcmStatus_) < 0)
        pcmStatus_ = nullptr;
}

std::unique_ptr<AlsaLine> AlsaLine::open(snd_pcm_t* pcm, uint32_t rate, RenderCallback renderer,
                                         AlsaOutputOptions options, PlatformError& error) {
    // The constructor is private, out of reach of std::make_unique. From here the line owns the
    // PCM, so each early return below closes it through the destructor.
    std::unique_ptr<AlsaLine> line(new AlsaLine(pcm, renderer, options));
    if (const std::error_code e = line->configure(rate)) {
        error = {"Set stereo PCM format", e, {}};
        return nullptr;
    }
    if (const std::error_code e = line->allocate()) {
        error = {"Initialize audio", e, {}};
        return nullptr;
    }
    if (const std::error_code e = line->start()) {
        error = {"Start audio", e, {}};
        return nullptr;
    }
    return line;
}

AlsaLine::~AlsaLine() {
    // The thread uses the PCM, the status object and the eventfd, so it has to be joined before
    // any of them is released.
    stop();
    if (pcm_ != nullptr)
        snd_pcm_close(pcm_);
    if (pcmStatus_ != nullptr)
        snd_pcm_status_free(pcmStatus_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

namespace {

// alsa-lib returns negated errno values: -16 becomes code 16, which the generic category reads as
// EBUSY.
std::error_code alsaError(long err) {
    return std::error_code(static_cast<int>(-err), std::generic_category());
}

std::error_code errorOf(std::errc code) {
    return std::make_error_code(code);
}

}  // namespace

std::error_code AlsaLine::configure(uint32_t rate) {
    if (rate == 0 || renderer_.render == nullptr || pcmStatus_ == nullptr)
        return errorOf(std::errc::invalid_argument);

    snd_pcm_hw_params_t* rawHw = nullptr;
    if (snd_pcm_hw_params_malloc(&rawHw) < 0)
        return errorOf(std::errc::not_enough_memory);
    const std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(rawHw);
    // Starts from everything the device can do; each call below narrows that space, so a later
    // choice is limited by the earlier ones.
    if (const int err = snd_pcm_hw_params_any(pcm_, hw.get()); err < 0)
        return alsaError(err);
    // The hardware itself runs at the rate, or the open fails: nothing in
    // between may resample.
    snd_pcm_hw_params_set_rate_resample(pcm_, hw.get(), 0);

    bool interleaved = true;
    if (snd_pcm_hw_params_set_access(pcm_, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
        if (const int err = snd_pcm_hw_params_set_access(pcm_, hw.get(), SND_PCM_ACCESS_RW_NONINTERLEAVED); err < 0)
            return alsaError(err);
        interleaved = false;
    }

    snd_pcm_format_t sampleFormat = SND_PCM_FORMAT_UNKNOWN;
    // The converter's order is the order of preference: the first format the device accepts is
    // taken.
    for (const snd_pcm_format_t candidate : AlsaSampleConverter::formats()) {
        if (snd_pcm_hw_params_test_format(pcm_, hw.get(), candidate) == 0) {
            sampleFormat = candidate;
            break;
        }
    }
    if (sampleFormat == SND_PCM_FORMAT_UNKNOWN)
        return errorOf(std::errc::invalid_argument);
    if (const int err = snd_pcm_hw_params_set_format(pcm_, hw.get(), sampleFormat); err < 0)
        return alsaError(err);

    // Two channels where the device allows it; otherwise its smallest count,
    // with the channels past the second kept silent.
    unsigned channels = 2;
    if (snd_pcm_hw_params_test_channels(pcm_, hw.get(), 2) < 0) {
        if (snd_pcm_hw_params_get_channels_min(hw.get(), &channels) < 0 || channels < 2)
            return errorOf(std::errc::invalid_argument);
    }
    if (const int err = snd_pcm_hw_params_set_channels(pcm_, hw.get(), channels); err < 0)
        return alsaError(err);

    if (const int err = snd_pcm_hw_params_set_rate(pcm_, hw.get(), rate, 0); err < 0)
        return alsaError(err);

    // With the default options at 48000 Hz a period is 48000 / 200 = 240 frames (5 ms) and the
    // buffer 4 * 240 = 960 frames (20 ms). The 16-frame floor and the max() calls keep odd options
    // from giving a zero division or a tiny period. The "near" calls may settle on other sizes, so
    // both are read back once the parameters are installed.
    snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(rate / std::max(options_.periodsPerSecond, 1u), 16);
    snd_pcm_hw_params_set_period_size_near(pcm_, hw.get(), &period, nullptr);
    snd_pcm_uframes_t buffer = period * std::max(options_.periods, 2u);
    snd_pcm_hw_params_set_buffer_size_near(pcm_, hw.get(), &buffer);
    if (const int err = snd_pcm_hw_params(pcm_, hw.get()); err < 0)
        return alsaError(err);

    unsigned actualRate = 0;
    int direction = 0;
    // A nonzero direction means that the true rate lies a fraction above or below the integer
    // reported, which is not the exact rate asked for.
    if (snd_pcm_hw_params_get_rate(hw.get(), &actualRate, &direction) < 0 || actualRate != rate || direction != 0)
        return errorOf(std::errc::invalid_argument);
    if (snd_pcm_hw_params_get_period_size(hw.get(), &period, nullptr) < 0 ||
        snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer) < 0 || period == 0 || buffer < period)
        return errorOf(std::errc::invalid_argument);

    snd_pcm_sw_params_t* rawSw = nullptr;
    if (snd_pcm_sw_params_malloc(&rawSw) < 0)
        return errorOf(std::errc::not_enough_memory);
    const std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree> sw(rawSw);
    if (const int err = snd_pcm_sw_params_current(pcm_, sw.get()); err < 0)
        return alsaError(err);
    // Start once a fill can no longer take a whole period, so the stream
    // starts even after an underrun left a part-period in the buffer.
    snd_pcm_sw_params_set_start_threshold(pcm_, sw.get(), buffer - period + 1);
    // poll() should report the device ready only when a whole period fits, the amount run() waits
    // for.
    snd_pcm_sw_params_set_avail_min(pcm_, sw.get(), period);
    snd_pcm_sw_params_set_tstamp_mode(pcm_, sw.get(), SND_PCM_TSTAMP_ENABLE);
    // Stamps on the monotonic clock can be set against monotonicNanoseconds() in renderPeriod().
    bool monotonic = snd_pcm_sw_params_set_tstamp_type(pcm_, sw.get(), SND_PCM_TSTAMP_TYPE_MONOTONIC) == 0;
    int err = snd_pcm_sw_params(pcm_, sw.get());
    if (err < 0 && monotonic) {
        // An old kernel without a choice of clock: the stamps are not ours.
        monotonic = false;
        snd_pcm_sw_params_set_tstamp_type(pcm_, sw.get(), SND_PCM_TSTAMP_TYPE_GETTIMEOFDAY);
        err = snd_pcm_sw_params(pcm_, sw.get());
    }
    if (err < 0)
        return alsaError(err);

    // Stored only after the device has accepted everything, so a failed call leaves these members
    // unchanged.
    converter_ = AlsaSampleConverter(sampleFormat, channels);
    interleaved_ = interleaved;
    monotonicStamps_ = monotonic;
    rate_ = rate;
    period_ = period;
    buffer_ = buffer;
    return {};
}

std::error_code AlsaLine::allocate() {
    const int count = snd_pcm_poll_descriptors_count(pcm_);
    if (count < 0)
        return alsaError(count);
    try {
        left_.assign(period_, 0.0f);
        right_.assign(period_, 0.0f);
        native_.assign(period_ * converter_.frameBytes(), 0);
        channelBase_.assign(converter_.channels(), nullptr);
        channelCursor_.assign(converter_.channels(), nullptr);
        // One slot more than the PCM asks for, to hold the wake-up descriptor.
        pollFds_.assign(static_cast<size_t>(count) + 1, pollfd{});
    } catch (const std::bad_alloc&) {
        releaseBuffers();
        return errorOf(std::errc::not_enough_memory);
    }
    for (uint32_t c = 0; c < converter_.channels(); ++c) {
        // With 2-byte samples, the second channel starts at byte 2 when interleaved; otherwise it
        // starts after the first channel's whole block, at byte 480 for a period of 240 frames.
        const size_t offset = interleaved_ ? c * converter_.sampleBytes() : c * period_ * converter_.sampleBytes();
        channelBase_[c] = native_.data() + offset;
    }
    const int filled = snd_pcm_poll_descriptors(pcm_, pollFds_.data(), static_cast<unsigned>(count));
    if (filled < 0) {
        releaseBuffers();
        return alsaError(filled);
    }
    pcmPollCount_ = filled;
    if (wakeFd_ < 0)
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        releaseBuffers();
        return std::error_code(errno, std::generic_category());
    }
    // Placed right behind the descriptors actually filled in, which may be fewer than `count`,
    // because waitForDevice() polls the first pcmPollCount_ + 1 entries.
    pollFds_[static_cast<size_t>(pcmPollCount_)] = pollfd{wakeFd_, POLLIN, 0};
    return {};
}

std::error_code AlsaLine::start() {
    if (snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) {
        if (const int err = snd_pcm_prepare(pcm_); err < 0)
            return alsaError(err);
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        return e.code();
    }
    // A refused priority is no error: the line plays on at normal priority and realtime() returns
    // false.
    realtime_ = options_.realtimePriority && realtime::raiseAudioThread(thread_.native_handle());
    return {};
}

// Does nothing when no thread was started, as after a failed configure(). The flag is set before
// the eventfd is written, so the woken thread finds it. Nothing reads the eventfd, so it stays
// readable and each later poll() returns at once too. The PCM is dropped only after the join,
// since the thread may still be writing to it; frames still queued are discarded, not played out.
void AlsaLine::stop() {
    if (!thread_.joinable())
        return;
    stopRequested_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = write(wakeFd_, &one, sizeof one);
    thread_.join();
    snd_pcm_drop(pcm_);
}

void AlsaLine::releaseBuffers() {
    left_.clear();
    right_.clear();
    native_.clear();
    channelBase_.clear();
    channelCursor_.clear();
    pollFds_.clear();
}

uint64_t AlsaLine::nextFrameHostTime(uint64_t stampNs, int64_t delayFrames, uint32_t rate, uint64_t nowNs) {
    uint64_t base = nowNs;
    if (stampNs != 0) {
        // A stamp a second or more away from now is taken to come from another clock, and now is
        // used instead.
        const uint64_t apart = stampNs > nowNs ? stampNs - nowNs : nowNs - stampNs;
        if (apart < 1'000'000'000ull)
            base = stampNs;
    }
    if (delayFrames <= 0 || rate == 0)
        return base;
    // Adding rate / 2 rounds to the nearest nanosecond: 480 frames at 48000 Hz add 10,000,000 ns,
    // and one frame at 44100 Hz adds 22,676 ns.
    return base + (static_cast<uint64_t>(delayFrames) * 1'000'000'000ull + rate / 2) / rate;
}

uint64_t AlsaLine::eventLatency() const {
    return graphEventLatency(static_cast<uint32_t>(buffer_), rate_);
}

LineLoss AlsaLine::loss() const {
    return lost_.load() ? LineLoss{LineLoss::Cause::deviceRemoved, 0} : LineLoss{};
}

// Render thread, from here to the end of the file: no allocation, lock or log.
void AlsaLine::run() {
    while (!stopRequested_.load(std::memory_order_acquire)) {
        // Negative when the stream has stopped, for instance by an underrun. After a recovery or a
        // wait the loop starts over, because the room has changed by then.
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail < 0) {
            if (!recover(avail))
                return;
            continue;
        }
        if (static_cast<snd_pcm_uframes_t>(avail) < period_) {
            if (!waitForDevice(kWaitMilliseconds))
                return;
            continue;
        }
        renderPeriod();
        if (!writePeriod())
            return;
    }
}

// Render thread.
void AlsaLine::renderPeriod() {
    uint64_t hostTime = 0;
    // Read before this period is written, so the delay covers just the frames that play ahead of
    // it.
    if (snd_pcm_status(pcm_, pcmStatus_) == 0) {
        snd_htimestamp_t stamp{};
        snd_pcm_status_get_htstamp(pcmStatus_, &stamp);
        const uint64_t stampNs =
            monotonicStamps_ ? static_cast<uint64_t>(stamp.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(stamp.tv_nsec)
                             : 0;
        // Before the stream runs the status gives no delay; the frames
        // queued so far play first once it starts.
        const snd_pcm_state_t state = snd_pcm_status_get_state(pcmStatus_);
        snd_pcm_sframes_t delay = snd_pcm_status_get_delay(pcmStatus_);
        // Queued frames are the buffer less its free room: 960 - 720 = 240 frames.
        if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_DRAINING)
            delay = static_cast<snd_pcm_sframes_t>(buffer_) -
                    static_cast<snd_pcm_sframes_t>(snd_pcm_status_get_avail(pcmStatus_));
        hostTime = nextFrameHostTime(stampNs, delay, rate_, monotonicNanoseconds());
    } else {
        hostTime = monotonicNanoseconds();
    }

    const auto frames = static_cast<uint32_t>(period_);
    renderStereo(renderer_, hostTime, frames, rate_, left_.data(), right_.data());
    // The distance between two samples of the same channel: a whole frame when interleaved, one
    // sample when each channel has its own block.
    const size_t step = interleaved_ ? converter_.frameBytes() : converter_.sampleBytes();
    converter_.convert(left_.data(), right_.data(), frames, channelBase_.data(), step);
}

// Render thread. The rendered period goes out whole: after an underrun the
// rest of it is written once the stream is prepared again, so no byte the
// renderer took from the queue is lost.
bool AlsaLine::writePeriod() {
    // A non-blocking write may take only part of the period. If 100 of 240 frames are taken, the
    // next write starts at frame 100 and offers the remaining 140.
    snd_pcm_uframes_t done = 0;
    while (done < period_) {
        snd_pcm_sframes_t written = 0;
        if (interleaved_) {
            written = snd_pcm_writei(pcm_, native_.data() + done * converter_.frameBytes(), period_ - done);
        } else {
            // Worked out anew from the fixed bases before each write, so repeated partial writes
            // do not add up their offsets.
            for (size_t c = 0; c < channelBase_.size(); ++c)
                channelCursor_[c] = channelBase_[c] + done * converter_.sampleBytes();
            written = snd_pcm_writen(pcm_, channelCursor_.data(), period_ - done);
        }
        if (written > 0) {
            done += static_cast<snd_pcm_uframes_t>(written);
            framesWritten_.fetch_add(static_cast<uint64_t>(written), std::memory_order_relaxed);
            continue;
        }
        // The buffer is full; the same frames are offered again after the wait.
        if (written == 0 || written == -EAGAIN) {
            if (!waitForDevice(kWaitMilliseconds))
                return false;
            continue;
        }
        if (!recover(written))
            return false;
    }
    return true;
}

// Render thread. False when the device cannot go on (or stop() was asked).
bool AlsaLine::recover(long error) {
    // A signal interrupted the call and the stream itself is unharmed, so the caller just tries
    // again.
    if (error == -EINTR)
        return true;
    if (error == -EPIPE) {
        // Counted before the attempt to go on, so an underrun that ends the line is counted as
        // well.
        underruns_.fetch_add(1, std::memory_order_relaxed);
        if (snd_pcm_prepare(pcm_) == 0)
            return true;
    } else if (error == -ESTRPIPE) {
        int resumed = 0;
        // -EAGAIN means the device is still suspended. Sleeping on the wake-up descriptor alone
        // spaces out the attempts and still lets stop() cut in; that exit does not mark the line
        // as lost.
        while ((resumed = snd_pcm_resume(pcm_)) == -EAGAIN) {
            pollfd wake{wakeFd_, POLLIN, 0};
            poll(&wake, 1, kResumeWaitMilliseconds);
            if (stopRequested_.load(std::memory_order_acquire))
                return false;
        }
        // A driver that cannot resume returns another error; preparing the stream afresh then gets
        // it going without the frames it had queued.
        if (resumed == 0 || snd_pcm_prepare(pcm_) == 0)
            return true;
    }
    // Unplugged, or broken in a way no retry mends.
    lost_.store(true);
    return false;
}

// Render thread.
bool AlsaLine::waitForDevice(int timeoutMs) {
    switch (snd_pcm_state(pcm_)) {
    case SND_PCM_STATE_PREPARED:
        // Short of room it would wait forever for its own start.
        if (snd_pcm_start(pcm_) == 0)
            return !stopRequested_.load(std::memory_order_acquire);
        break;
    // In these three states the device will not make room by itself, so the stream is recovered
    // instead of polled. A false result can thus also mean a lost device.
    case SND_PCM_STATE_XRUN:
        return recover(-EPIPE);
    case SND_PCM_STATE_SUSPENDED:
        return recover(-ESTRPIPE);
    case SND_PCM_STATE_DISCONNECTED:
        return recover(-ENODEV);
    default:
        break;
    }
    // A timeout is no failure: the result is still true, and the caller asks for the room again,
    // which brings out a stream that has stopped meanwhile.
    const int ready = poll(pollFds_.data(), static_cast<nfds_t>(pcmPollCount_) + 1, timeoutMs);
    if (stopRequested_.load(std::memory_order_acquire))
        return false;
    if (ready > 0) {
        unsigned short revents = 0;
        // The descriptors may belong to a plugin rather than to the device, and this call lets it
        // handle their events. The translated events are not needed, because the callers check the
        // stream itself.
        snd_pcm_poll_descriptors_revents(pcm_, pollFds_.data(), static_cast<unsigned>(pcmPollCount_), &revents);
    }
    return true;
}
