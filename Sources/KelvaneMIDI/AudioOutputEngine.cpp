/*
 * Lists the output devices that can serve a stereo line, reads their volume and mute state, and
 * runs one output unit whose render callback draws from one renderer. start() tears down whatever
 * ran before, switches the device's rate, creates the unit and the renderer, and starts the
 * callback last. The callback holds a raw pointer to the renderer, so release() disposes of the
 * unit before it destroys the renderer. Failures surface as AudioError through check(), except in
 * the queries, which fall back to empty or neutral values.
 */
#include "AudioOutputEngine.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int64_t kOfferedRates[] = {96000, 192000};

std::optional<float> sane(std::optional<float> volume) {
    // A driver may report garbage; never let it pass as a level.
    if (!volume || std::isnan(*volume))
        return std::nullopt;
    return std::clamp(*volume, 0.0f, 1.0f);
}

// Returns 0.0 for a failed or non-finite reading, which matches neither of the offered rates.
double readRate(AudioHardware& hardware, AudioDeviceID device) {
    double rate = 0.0;
    if (hardware.nominalSampleRate(device, rate) != kNoErr || !std::isfinite(rate))
        return 0.0;
    return rate;
}

}  // namespace

void check(OSStatus status, std::string_view what) {
    if (status != kNoErr)
        throw AudioError(std::string(what) + " failed (OSStatus " + std::to_string(status) + ").");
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
        // A device whose streams cannot be read is skipped, and the others are still listed.
        if (hardware.outputStreams(id, streams) != kNoErr || streams.empty())
            continue;
        uint64_t channels = 0;
        for (const uint32_t c : streams)
            channels += c;
        // The channels are summed over the streams, so two mono streams qualify as well as one
        // stereo stream.
        if (channels < 2)
            continue;
        AudioDevice device{id, hardware.deviceName(id).value_or("Audio device"), {}};
        std::vector<AudioValueRange> ranges;
        hardware.sampleRateRanges(id, ranges);
        for (const int64_t rate : kOfferedRates) {
            const double r = static_cast<double>(rate);
            // Both ends are inclusive, so a fixed rate reported as 96000 to 96000 matches. A
            // device that matches no offered rate is still listed, with an empty rate list.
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
        // Without a usable main volume the quieter of channels 1 and 2 counts: 0.8 and 0.5 give
        // 0.5. If neither reports a level, the volume stays unset.
        for (const uint32_t element : {1u, 2u}) {
            if (const auto channel = sane(hardware.volumeScalar(device, element)))
                status.volume = status.volume ? std::min(*status.volume, *channel) : *channel;
        }
    }
    // A main mute control decides alone. Otherwise one muted channel of the two is enough, and a
    // device that reports no mute at all counts as not muted.
    if (const auto mainMute = hardware.mute(device, 0)) {
        status.muted = *mainMute;
    } else if (const auto first = hardware.mute(device, 1); first && *first) {
        status.muted = true;
    } else {
        status.muted = hardware.mute(device, 2).value_or(false);
    }
    return status;
}

// Also called when nothing, or only the unit, has been set up: each part is checked and then
// reset, so repeated calls do no harm.
void AudioOutputEngine::release() {
    if (unit) {
        unit->stop();
        unit->uninitialize();
        unit.reset();  // disposes; no callback runs once this returns
    }
    if (renderer != nullptr) {
        kv_destroy(renderer);
        renderer = nullptr;
    }
}

void AudioOutputEngine::stop() {
    release();
    device = 0;
}

double AudioOutputEngine::currentNominalRate() const {
    return readRate(*hardware_, device);
}

void AudioOutputEngine::start(AudioDeviceID newDevice, int64_t rate, float amplitude, bool reversed,
                              int64_t idleBits, double messageIntervalMS, uint32_t pulseStrategy) {
    // Stopping first means that any failure below leaves the engine stopped, not running on the
    // old device.
    stop();
    const std::string hz = std::to_string(rate);
    const double requested = static_cast<double>(rate);
    check(hardware_->setNominalSampleRate(newDevice, requested), "Request " + hz + " Hz");

    // The device may take a while to apply the new rate, so it is read back up to 50 times, 10 ms
    // apart, for about half a second in all.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (std::fabs(readRate(*hardware_, newDevice) - requested) < 1.0)
            break;
        hardware_->sleepMilliseconds(10);
    }
    // Read once more, because the loop may have ended on a sleep with no reading after it.
    if (!(std::fabs(readRate(*hardware_, newDevice) - requested) < 1.0))
        throw AudioError("The device did not switch to " + hz +
                         " Hz. Select a supported device/rate in Audio MIDI Setup.");

    if (!hardware_->hasOutputComponent())
        throw AudioError("HAL output is unavailable.");
    std::unique_ptr<OutputUnit> created;
    check(hardware_->newOutputUnit(newDevice, created), "Create HAL output");
    if (!created)
        throw AudioError("HAL output creation returned no instance.");
    // Stored in the member before the setup steps, so that stop() in the handler below can dispose
    // of it.
    unit = std::move(created);

    try {
        check(unit->setDevice(newDevice), "Select output device");
        check(unit->setStreamFormat(StreamFormat{requested, 2}), "Set stereo PCM format");
        const double ticksPerSecond = clock_->ticksPerSecond();
        // A rate outside 32 bits would wrap in the cast, so it is turned into a null renderer and
        // reported like a failed allocation.
        renderer = rate >= 0 && rate <= UINT32_MAX ? kv_create(static_cast<uint32_t>(rate), ticksPerSecond) : nullptr;
        if (renderer == nullptr)
            throw AudioError("Unable to allocate the audio renderer.");
        // Idle bits are limited to 0..4 before the narrowing cast: -1 becomes 0 and 9 becomes 4.
        kv_configure(renderer, amplitude, reversed, static_cast<uint32_t>(std::clamp<int64_t>(idleBits, 0, 4)));
        kv_set_pulse_strategy(renderer, pulseStrategy);
        kv_set_message_interval(renderer, messageIntervalMS);
        // Installed only after the renderer is configured, so the first callback already finds its
        // settings in place.
        check(unit->setRenderCallback(kv_callback(), renderer), "Install renderer");
        check(unit->initialize(), "Initialize audio");
        check(unit->start(), "Start audio");
    } catch (...) {
        // Undoes whichever steps succeeded, then passes the original error on to the caller.
        stop();
        throw;
    }
    // Recorded only once the audio runs; until then `device` is the 0 that stop() left.
    device = newDevice;
    sampleRate = rate;
}
