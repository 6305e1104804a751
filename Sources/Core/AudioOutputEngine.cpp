/*
 * Runs one audio output at a time: it creates an engine, opens a line on the backend that draws
 * from it, and takes both down again. The line's callback reaches the engine directly or through a
 * feed, so the line is opened last and closed first. Byte counts outlive each engine by being
 * folded into a retained total at release. Failures to start are thrown as AudioError, with
 * nothing left open.
 */
#include "AudioOutputEngine.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int64_t kOfferedRates[] = {96000, 192000};

// NaN has to be caught before the clamp, whose comparisons are all false for it and would let it
// through.
std::optional<float> sane(std::optional<float> volume) {
    // A driver may report garbage; never let it pass as a level.
    if (!volume || std::isnan(*volume))
        return std::nullopt;
    return std::clamp(*volume, 0.0f, 1.0f);
}

// Render thread: the engine alone, for an output without a feed.
void drawEngine(void* record, const LineCycle& cycle) noexcept {
    // Each channel is its own one-channel buffer, so 512 frames make 2048 bytes per side.
    const auto bytes = static_cast<uint32_t>(sizeof(float) * cycle.frames);
    KVAudioBuffer buffers[2] = {{1, bytes, cycle.left}, {1, bytes, cycle.right}};
    KVAudioBufferList list{2, buffers};
    const KVAudioTimeStamp stamp{KV_TIMESTAMP_HOST_TIME_VALID, cycle.firstFrameHostTime};
    uint32_t flags = 0;
    kv_audio_callback(record, &flags, &stamp, 0, cycle.frames, &list);
}

}  // namespace

// The callback only borrows the engine, which must live until the line using it is closed.
RenderCallback drawing(KVEngine* engine) {
    return {drawEngine, engine, false};
}

void check(const PlatformError& error) {
    if (error)
        throw AudioError(error.message());
}

AudioOutputEngine::AudioOutputEngine(std::shared_ptr<AudioBackend> backend, std::shared_ptr<HostClock> clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

AudioOutputEngine::~AudioOutputEngine() {
    release();
}

// Outputs with fewer than two channels are skipped. One that offers neither rate is still listed,
// with an empty rate list.
std::vector<AudioDevice> AudioOutputEngine::devices(AudioBackend& backend) {
    std::vector<AudioDevice> result;
    for (const OutputDevice& output : backend.devices()) {
        if (output.channels < 2)
            continue;
        AudioDevice device;
        device.id = output.id;
        device.name = output.name.empty() ? "Audio device" : output.name;
        for (const int64_t rate : kOfferedRates) {
            if (output.offers(static_cast<uint32_t>(rate)))
                device.rates.push_back(rate);
        }
        device.output = output.form;
        device.systemId = output.systemId;
        device.systemName = output.systemName;
        device.soundServer = output.soundServer;
        device.drawsGraphMidi = output.drawsGraphMidi;
        device.volume = {sane(output.volume), output.muted};
        device.otherStreams = output.otherStreams;
        result.push_back(std::move(device));
    }
    return result;
}

void AudioOutputEngine::release() {
    // Closing returns only when no callback runs: the record may go next.
    line_.reset();
    if (feed_ != nullptr) {
        feed_->detach();
        feed_ = nullptr;
    }
    if (renderer_ != nullptr) {
        // Assigned, not added, because totals() already includes the earlier sum: 100 retained and
        // 40 live give 140. It must run while renderer_ is still set.
        retired_ = totals();
        // What the stop cut off counts as flushed.
        retired_.flushed += kv_pending(renderer_) + kv_in_flight(renderer_);
        kv_destroy(renderer_);
        renderer_ = nullptr;
    }
}

void AudioOutputEngine::stop() {
    release();
    device_ = 0;
}

AudioOutputEngine::Totals AudioOutputEngine::totals() const {
    Totals t = retired_;
    if (renderer_ != nullptr) {
        // Bytes sent by a Panic are left out of the sent count.
        t.sent += kv_transmitted(renderer_) - kv_panic_transmitted(renderer_);
        t.dropped += kv_dropped(renderer_);
        t.flushed += kv_flushed(renderer_);
    }
    return t;
}

void AudioOutputEngine::start(DeviceId newDevice, int64_t rate, float amplitude, bool reversed, int64_t idleBits,
                              double messageIntervalMS, uint32_t pulseStrategy, LineFeed* feed) {
    // Stopping first keeps the previous engine's counts and means that a failed start leaves no
    // output running.
    stop();
    // The upper bound protects the casts below: 4294967296 + 96000 would otherwise wrap to 96000.
    if (rate <= 0 || rate > UINT32_MAX)
        throw AudioError("Request " + std::to_string(rate) + " Hz failed: Invalid argument (-22).");
    renderer_ = kv_create(static_cast<uint32_t>(rate), clock_->ticksPerSecond());
    if (renderer_ == nullptr)
        throw AudioError("Unable to allocate the audio renderer.");
    // Clamped while still signed and 64 bits wide, so -1 becomes 0 rather than a huge unsigned
    // value.
    kv_configure(renderer_, amplitude, reversed, static_cast<uint32_t>(std::clamp<int64_t>(idleBits, 0, 4)));
    kv_set_pulse_strategy(renderer_, pulseStrategy);
    kv_set_message_interval(renderer_, messageIntervalMS);
    lineTap_->setRate(static_cast<uint32_t>(rate));
    kv_set_tap(renderer_, lineTap_->engineTap());
    RenderCallback callback = drawing(renderer_);
    if (feed != nullptr) {
        feed->attach(renderer_);
        // Remembered before the line is opened, so that a failed opening also detaches the feed.
        // The feed is not owned and must outlive its attachment.
        feed_ = feed;
        callback = feed->renderCallback();
    }
    AudioBackend::Opened opened = backend_->openLine(newDevice, static_cast<uint32_t>(rate), callback);
    if (!opened.line) {
        // The error sits in the local result, so it survives the cleanup and can still be thrown.
        stop();
        check(opened.error);
        throw AudioError("The audio backend opened no output.");
    }
    line_ = std::move(opened.line);
    device_ = newDevice;
    sampleRate_ = rate;
}
