#include "AudioOutputEngine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

constexpr int64_t kOfferedRates[] = {96000, 192000};

std::optional<float> sane(std::optional<float> volume) {
    // A driver may report garbage; never let it pass as a level.
    if (!volume || std::isnan(*volume))
        return std::nullopt;
    return std::clamp(*volume, 0.0f, 1.0f);
}

double readRate(AudioHardware& hardware, AudioDeviceID device) {
    double rate = 0.0;
    if (hardware.nominalSampleRate(device, rate) != kNoErr || !std::isfinite(rate))
        return 0.0;
    return rate;
}

// The cause in the system's own words, with the number for a bug report.
std::string describe(OSStatus status) {
    const std::string number = std::to_string(status);
    if (status == kParamErr)
        return "Invalid parameter (" + number + ")";
    if (status < 0 && status > -4096) {
        const char* words = std::strerror(-status);
        if (words != nullptr && std::strncmp(words, "Unknown error", 13) != 0)
            return std::string(words) + " (" + number + ")";
    }
    return "error " + number;
}

}  // namespace

void check(OSStatus status, std::string_view what) {
    if (status != kNoErr)
        throw AudioError(std::string(what) + " failed: " + describe(status) + ".");
}

AudioOutputEngine::AudioOutputEngine(std::shared_ptr<AudioHardware> hardware, std::shared_ptr<HostClock> clock)
    : hardware_(std::move(hardware)), clock_(std::move(clock)) {}

AudioOutputEngine::~AudioOutputEngine() {
    release();
}

std::vector<AudioDevice> AudioOutputEngine::devices(AudioHardware& hardware) {
    std::vector<AudioDevice> result;
    std::vector<AudioDeviceID> ids;
    if (hardware.deviceList(ids) != kNoErr)
        return result;
    for (const AudioDeviceID id : ids) {
        std::vector<uint32_t> streams;
        if (hardware.outputStreams(id, streams) != kNoErr || streams.empty())
            continue;
        uint64_t channels = 0;
        for (const uint32_t c : streams)
            channels += c;
        if (channels < 2)
            continue;
        AudioDevice device{id, hardware.deviceName(id).value_or("Audio device"), {}, hardware.outputForm(id)};
        std::vector<AudioValueRange> ranges;
        hardware.sampleRateRanges(id, ranges);
        for (const int64_t rate : kOfferedRates) {
            const double r = static_cast<double>(rate);
            if (std::any_of(ranges.begin(), ranges.end(),
                            [r](const AudioValueRange& range) { return range.minimum <= r && r <= range.maximum; }))
                device.rates.push_back(rate);
        }
        result.push_back(std::move(device));
    }
    return result;
}

OutputVolumeStatus AudioOutputEngine::outputVolumeStatus(AudioHardware& hardware, AudioDeviceID device) {
    OutputVolumeStatus status;
    const std::optional<float> main = sane(hardware.volumeScalar(device, 0));
    if (main) {
        status.volume = main;
    } else {
        for (const uint32_t element : {1u, 2u}) {
            if (const auto channel = sane(hardware.volumeScalar(device, element)))
                status.volume = status.volume ? std::min(*status.volume, *channel) : *channel;
        }
    }
    if (const auto mainMute = hardware.mute(device, 0)) {
        status.muted = *mainMute;
    } else if (const auto first = hardware.mute(device, 1); first && *first) {
        status.muted = true;
    } else {
        status.muted = hardware.mute(device, 2).value_or(false);
    }
    return status;
}

void AudioOutputEngine::release() {
    if (unit_) {
        unit_->stop();
        unit_->uninitialize();
        unit_.reset();  // disposes; no callback runs once this returns
    }
    if (renderer_ != nullptr) {
        retired_ = totals();
        // What the stop cut off counts as flushed.
        retired_.flushed += kv_pending(renderer_) + kv_in_flight(renderer_);
        kv_destroy(renderer_);
        renderer_ = nullptr;
    }
    // Nothing of the desktop's configuration stays changed once the output is released.
    if (rateRequested_) {
        hardware_->releaseNominalSampleRate(*rateRequested_);
        rateRequested_.reset();
    }
}

void AudioOutputEngine::stop() {
    release();
    device_ = 0;
}

AudioOutputEngine::Totals AudioOutputEngine::totals() const {
    Totals t = retired_;
    if (renderer_ != nullptr) {
        t.sent += kv_transmitted(renderer_) - kv_panic_transmitted(renderer_);
        t.dropped += kv_dropped(renderer_);
        t.flushed += kv_flushed(renderer_);
    }
    return t;
}

double AudioOutputEngine::currentNominalRate() const {
    return readRate(*hardware_, device_);
}

bool AudioOutputEngine::deviceKeepsRate() const {
    return std::fabs(currentNominalRate() - static_cast<double>(sampleRate_)) < 1.0;
}

void AudioOutputEngine::start(AudioDeviceID newDevice, int64_t rate, float amplitude, bool reversed,
                              int64_t idleBits, double messageIntervalMS, uint32_t pulseStrategy) {
    stop();
    const std::string hz = std::to_string(rate);
    const double requested = static_cast<double>(rate);
    check(hardware_->setNominalSampleRate(newDevice, requested), "Request " + hz + " Hz");
    rateRequested_ = newDevice;

    try {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (std::fabs(readRate(*hardware_, newDevice) - requested) < 1.0)
                break;
            hardware_->sleepMilliseconds(10);
        }
        if (!(std::fabs(readRate(*hardware_, newDevice) - requested) < 1.0))
            throw AudioError("The device did not switch to " + hz + " Hz. Pick a device and rate it supports, or " +
                             "end the program that holds it at another rate.");

        if (!hardware_->hasOutputComponent())
            throw AudioError("No audio output is available: this build has no audio backend.");
        std::unique_ptr<OutputUnit> created;
        const OSStatus opened = hardware_->newOutputUnit(newDevice, created);
        if (opened == -EBUSY) {
            if (const auto holder = hardware_->deviceHolder(newDevice))
                throw AudioError("Open audio output failed: " + describe(opened) + ". " + *holder +
                                 " holds the device: pick that program's output instead, or end it.");
        }
        check(opened, "Open audio output");
        if (!created)
            throw AudioError("The audio backend opened no output.");
        unit_ = std::move(created);

        check(unit_->setDevice(newDevice), "Select output device");
        check(unit_->setStreamFormat(StreamFormat{requested, 2}), "Set stereo PCM format");
        const double ticksPerSecond = clock_->ticksPerSecond();
        renderer_ = rate >= 0 && rate <= UINT32_MAX ? kv_create(static_cast<uint32_t>(rate), ticksPerSecond) : nullptr;
        if (renderer_ == nullptr)
            throw AudioError("Unable to allocate the audio renderer.");
        kv_configure(renderer_, amplitude, reversed, static_cast<uint32_t>(std::clamp<int64_t>(idleBits, 0, 4)));
        kv_set_pulse_strategy(renderer_, pulseStrategy);
        kv_set_message_interval(renderer_, messageIntervalMS);
        lineTap_->setRate(static_cast<uint32_t>(rate));
        kv_set_tap(renderer_, lineTap_->engineTap());
        check(unit_->setRenderCallback(kv_callback(), renderer_), "Install renderer");
        check(unit_->initialize(), "Initialize audio");
        check(unit_->start(), "Start audio");
    } catch (...) {
        stop();
        throw;
    }
    device_ = newDevice;
    sampleRate_ = rate;
}
