/*
 * Plays the part of the audio hardware from device records that a test edits, with statuses it can
 * set to make chosen calls fail. Most queries go through one lookup that treats an unplugged
 * device as missing. A rate change is either applied at once or stored as a request that later
 * rate reads count down, so polling code sees the old rate for a while. Waiting moves the virtual
 * clock instead of blocking. Output units belong to the caller, and plain pointers to them stay
 * here for the test.
 */
#include "SimulatedAudioHardware.h"

#include "SimulatedOutputUnit.h"

#include <algorithm>
#include <cerrno>

SimulatedAudioHardware::SimulatedAudioHardware(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}

SimulatedAudioHardware::~SimulatedAudioHardware() = default;

// Adding another device may move the vector's storage, so take the reference afresh after that.
SimulatedDevice& SimulatedAudioHardware::addDevice(SimulatedDevice device) {
    devices_.push_back(std::move(device));
    return devices_.back();
}

SimulatedDevice* SimulatedAudioHardware::device(AudioDeviceID id) {
    for (auto& d : devices_) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

void SimulatedAudioHardware::unplug(AudioDeviceID id) {
    if (SimulatedDevice* d = device(id))
        d->present = false;
}

SimulatedOutputUnit* SimulatedAudioHardware::unit() {
    return units_.empty() ? nullptr : units_.back();
}

SimulatedDevice* SimulatedAudioHardware::presentDevice(AudioDeviceID id) {
    SimulatedDevice* d = device(id);
    return d != nullptr && d->present ? d : nullptr;
}

OSStatus SimulatedAudioHardware::failure(OutputStep step) const {
    const auto it = failures.find(step);
    return it == failures.end() ? kNoErr : it->second;
}

OSStatus SimulatedAudioHardware::deviceList(std::vector<AudioDeviceID>& list) {
    // Cleared before the status check, so a failed call leaves an empty list, not stale ids.
    list.clear();
    if (deviceListStatus != kNoErr)
        return deviceListStatus;
    for (const auto& d : devices_) {
        if (d.present)
            list.push_back(d.id);
    }
    return kNoErr;
}

OSStatus SimulatedAudioHardware::outputStreams(AudioDeviceID id, std::vector<uint32_t>& channelsPerStream) {
    channelsPerStream.clear();
    SimulatedDevice* d = presentDevice(id);
    if (d == nullptr)
        return -ENODEV;
    if (d->outputStreamsStatus != kNoErr)
        return d->outputStreamsStatus;
    channelsPerStream = d->outputStreams;
    return kNoErr;
}

std::optional<std::string> SimulatedAudioHardware::deviceName(AudioDeviceID id) {
    SimulatedDevice* d = presentDevice(id);
    return d != nullptr ? d->name : std::nullopt;
}

OutputForm SimulatedAudioHardware::outputForm(AudioDeviceID id) {
    SimulatedDevice* d = presentDevice(id);
    return d != nullptr ? d->form : OutputForm::unknown;
}

OSStatus SimulatedAudioHardware::sampleRateRanges(AudioDeviceID id, std::vector<AudioValueRange>& ranges) {
    ranges.clear();
    SimulatedDevice* d = presentDevice(id);
    if (d == nullptr)
        return -ENODEV;
    ranges = d->rateRanges;
    return kNoErr;
}

std::optional<float> SimulatedAudioHardware::volumeScalar(AudioDeviceID id, uint32_t element) {
    SimulatedDevice* d = presentDevice(id);
    // The array has three entries, 0 to 2; a higher element reads as having no volume, just as an
    // unset entry does.
    return d != nullptr && element < 3 ? d->volume[element] : std::nullopt;
}

std::optional<bool> SimulatedAudioHardware::mute(AudioDeviceID id, uint32_t element) {
    SimulatedDevice* d = presentDevice(id);
    return d != nullptr && element < 3 ? d->mute[element] : std::nullopt;
}

OSStatus SimulatedAudioHardware::defaultOutputDevice(AudioDeviceID& id) {
    // On failure `id` keeps the caller's value.
    if (!defaultDevice)
        return -ENODEV;
    id = *defaultDevice;
    return kNoErr;
}

OSStatus SimulatedAudioHardware::nominalSampleRate(AudioDeviceID id, double& rate) {
    SimulatedDevice* d = presentDevice(id);
    if (d == nullptr)
        return -ENODEV;
    // Each read moves a pending request on by one. With switchAfterReads at 2, the first two reads
    // return the old rate while readsLeft goes 2, 1, 0; the third applies the new rate and drops
    // the request. A negative count matches neither branch, so the request stays pending and the
    // rate never switches.
    if (const auto it = rateRequests_.find(id); it != rateRequests_.end()) {
        if (it->second.readsLeft == 0) {
            // switchedRateReads is looked up when the switch happens, so a test can still change
            // it while the request is pending.
            d->nominalRate = d->switchedRateReads.value_or(it->second.rate);
            rateRequests_.erase(it);
        } else if (it->second.readsLeft > 0) {
            it->second.readsLeft -= 1;
        }
    }
    rate = d->nominalRate;
    return kNoErr;
}

OSStatus SimulatedAudioHardware::setNominalSampleRate(AudioDeviceID id, double rate) {
    SimulatedDevice* d = presentDevice(id);
    if (d == nullptr)
        return -ENODEV;
    // A refused request changes neither the current rate nor a request already pending.
    if (d->setRateStatus != kNoErr)
        return d->setRateStatus;
    if (d->switchAfterReads == 0) {
        d->nominalRate = d->switchedRateReads.value_or(rate);
        // Drops an older delayed request, which would otherwise overwrite this rate on a later
        // read.
        rateRequests_.erase(id);
    } else {
        // A newer request replaces the pending one and starts its count again.
        rateRequests_[id] = RateRequest{rate, d->switchAfterReads};
    }
    return kNoErr;
}

std::optional<std::string> SimulatedAudioHardware::deviceHolder(AudioDeviceID id) {
    // Uses device(), not presentDevice(), so the holder can still be read after an unplug;
    // dropouts() does the same.
    const SimulatedDevice* d = device(id);
    return d != nullptr ? d->holder : std::nullopt;
}

uint64_t SimulatedAudioHardware::dropouts(AudioDeviceID id) {
    const SimulatedDevice* d = device(id);
    return d != nullptr ? d->dropouts : 0;
}

// The device id is ignored: a unit can be created for any id. The attempt is recorded even when it
// then fails, and an injected failure leaves `unit` untouched.
OSStatus SimulatedAudioHardware::newOutputUnit(AudioDeviceID, std::unique_ptr<OutputUnit>& unit) {
    events.push_back("create");
    if (const OSStatus status = failure(OutputStep::create); status != kNoErr)
        return status;
    // Reports success with a null unit, so a caller's check of the pointer can be tested apart
    // from its check of the status.
    if (createReturnsNoInstance) {
        unit.reset();
        return kNoErr;
    }
    auto created = std::make_unique<SimulatedOutputUnit>(*this);
    units_.push_back(created.get());
    unit = std::move(created);
    return kNoErr;
}

void SimulatedAudioHardware::sleepMilliseconds(uint32_t milliseconds) {
    // Widened before multiplying: 5000 ms gives 5,000,000,000, which does not fit in 32 bits.
    clock_->advance(static_cast<uint64_t>(milliseconds) * 1'000'000);
}
