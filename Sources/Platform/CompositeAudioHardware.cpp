/*
 * Presents several hardware backends as one by routing on device id. Calls about a device go
 * through owner(), which picks the part whose range holds the id, and pass that part's answer back
 * unchanged. Listing, the default device and the output check instead walk the parts in order. An
 * id that no part owns yields -ENODEV, an absent value or a neutral default, depending on the
 * return type.
 */
#include "CompositeAudioHardware.h"

#include <cerrno>
#include <chrono>
#include <thread>

CompositeAudioHardware::CompositeAudioHardware(std::vector<Part> parts) : parts_(std::move(parts)) {}

// The pointer is borrowed: parts_ keeps the hardware alive. Ranges are inclusive and the earliest
// match wins, so with parts 1..99 and 100..199, id 100 goes to the second and id 200 gives null,
// which callers must check.
AudioHardware* CompositeAudioHardware::owner(AudioDeviceID device) const {
    for (const auto& part : parts_) {
        if (device >= part.firstId && device <= part.lastId)
            return part.hardware.get();
    }
    return nullptr;
}

OSStatus CompositeAudioHardware::deviceList(std::vector<AudioDeviceID>& devices) {
    devices.clear();
    for (const auto& part : parts_) {
        // Each part fills its own vector, since a backend may clear the one it is given; passing
        // `devices` directly would lose the ids of earlier parts.
        std::vector<AudioDeviceID> ids;
        // A backend that cannot list (no server, no cards) simply adds nothing.
        if (part.hardware->deviceList(ids) != kNoErr)
            continue;
        for (const AudioDeviceID id : ids) {
            if (id >= part.firstId && id <= part.lastId)
                devices.push_back(id);
        }
    }
    // Success even if every backend failed: an empty list then means no devices.
    return kNoErr;
}

OSStatus CompositeAudioHardware::outputStreams(AudioDeviceID device, std::vector<uint32_t>& channelsPerStream) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->outputStreams(device, channelsPerStream) : -ENODEV;
}

std::optional<std::string> CompositeAudioHardware::deviceName(AudioDeviceID device) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->deviceName(device) : std::nullopt;
}

OutputForm CompositeAudioHardware::outputForm(AudioDeviceID device) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->outputForm(device) : OutputForm::unknown;
}

OSStatus CompositeAudioHardware::sampleRateRanges(AudioDeviceID device, std::vector<AudioValueRange>& ranges) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->sampleRateRanges(device, ranges) : -ENODEV;
}

std::optional<float> CompositeAudioHardware::volumeScalar(AudioDeviceID device, uint32_t element) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->volumeScalar(device, element) : std::nullopt;
}

std::optional<bool> CompositeAudioHardware::mute(AudioDeviceID device, uint32_t element) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->mute(device, element) : std::nullopt;
}

OSStatus CompositeAudioHardware::defaultOutputDevice(AudioDeviceID& device) {
    for (const auto& part : parts_) {
        AudioDeviceID id = 0;
        // A default outside its part's range is skipped, as owner() would send later calls for it
        // elsewhere. The caller's `device` is written only on success.
        if (part.hardware->defaultOutputDevice(id) == kNoErr && id >= part.firstId && id <= part.lastId) {
            device = id;
            return kNoErr;
        }
    }
    return -ENODEV;
}

OSStatus CompositeAudioHardware::nominalSampleRate(AudioDeviceID device, double& rate) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->nominalSampleRate(device, rate) : -ENODEV;
}

OSStatus CompositeAudioHardware::setNominalSampleRate(AudioDeviceID device, double rate) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->setNominalSampleRate(device, rate) : -ENODEV;
}

std::optional<std::string> CompositeAudioHardware::deviceHolder(AudioDeviceID device) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->deviceHolder(device) : std::nullopt;
}

// Zero also stands for an id without an owner.
uint64_t CompositeAudioHardware::dropouts(AudioDeviceID device) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->dropouts(device) : 0;
}

void CompositeAudioHardware::releaseNominalSampleRate(AudioDeviceID device) {
    if (AudioHardware* h = owner(device))
        h->releaseNominalSampleRate(device);
}

// One capable part is enough, yet newOutputUnit can still fail for a device whose own part is not.
bool CompositeAudioHardware::hasOutputComponent() {
    for (const auto& part : parts_) {
        if (part.hardware->hasOutputComponent())
            return true;
    }
    return false;
}

OSStatus CompositeAudioHardware::newOutputUnit(AudioDeviceID device, std::unique_ptr<OutputUnit>& unit) {
    AudioHardware* h = owner(device);
    return h != nullptr ? h->newOutputUnit(device, unit) : -ENODEV;
}

// The wait concerns no device, so it runs here rather than in a part.
void CompositeAudioHardware::sleepMilliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
