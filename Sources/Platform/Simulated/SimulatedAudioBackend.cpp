/*
 * Answers device queries and opens lines from a list of outputs that a test edits in place, so a
 * change shows at the next call. Device records stay in the list when unplugged; a flag hides them
 * from listing and opening, and the server flag hides all of them at once. A successful open gives
 * the line to the caller and keeps a plain pointer to it for the test.
 */
#include "SimulatedAudioBackend.h"

#include "SimulatedLine.h"

#include <algorithm>
#include <cerrno>

SimulatedAudioBackend::SimulatedAudioBackend(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}

SimulatedAudioBackend::~SimulatedAudioBackend() = default;

// The reference points into a vector, so it holds only until the next device is added.
SimulatedDevice& SimulatedAudioBackend::addDevice(SimulatedDevice device) {
    if (device.systemName.empty())
        device.systemName = "sim-" + std::to_string(device.id);
    devices_.push_back(std::move(device));
    return devices_.back();
}

SimulatedDevice* SimulatedAudioBackend::device(DeviceId id) {
    for (auto& d : devices_) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

void SimulatedAudioBackend::unplug(DeviceId id) {
    if (SimulatedDevice* d = device(id))
        d->present = false;
}

SimulatedLine* SimulatedAudioBackend::line() {
    return lines_.empty() ? nullptr : lines_.back();
}

SimulatedDevice* SimulatedAudioBackend::presentDevice(DeviceId id) {
    SimulatedDevice* d = device(id);
    return d != nullptr && d->present && serverRunning ? d : nullptr;
}

std::vector<OutputDevice> SimulatedAudioBackend::devices() {
    // Counted before the server check, so a listing that comes back empty counts too.
    listings += 1;
    std::vector<OutputDevice> list;
    if (!serverRunning)
        return list;
    for (const auto& d : devices_) {
        if (!d.present || d.channels < 2)
            continue;
        OutputDevice o;
        o.id = d.id;
        o.systemId = std::to_string(d.id);
        o.name = d.name;
        o.systemName = d.systemName;
        o.soundServer = "The sound server";
        o.drawsGraphMidi = drawsGraphMidi;
        o.channels = d.channels;
        o.rates = d.rates;
        o.form = d.form;
        o.volume = d.volume;
        o.muted = d.muted;
        o.otherStreams = d.otherStreams;
        list.push_back(std::move(o));
    }
    return list;
}

std::optional<DeviceId> SimulatedAudioBackend::defaultDevice() {
    return serverRunning ? defaultId : std::nullopt;
}

AudioBackend::Opened SimulatedAudioBackend::openLine(DeviceId id, uint32_t rate, RenderCallback renderer) {
    // Recorded before any check, so refused opens appear in the events as well.
    events.push_back("open " + std::to_string(id) + " " + std::to_string(rate));
    if (openFailure) {
        PlatformError error = std::move(*openFailure);
        // A moved-from optional still holds a value; without the reset every later open would fail
        // too.
        openFailure.reset();
        return {nullptr, std::move(error)};
    }
    SimulatedDevice* d = presentDevice(id);
    if (d == nullptr)
        return {nullptr, errnoError("Open audio output", ENODEV)};
    if (renderer.render == nullptr)
        return {nullptr, errnoError("Install renderer", EINVAL)};
    // With the device held at 48000, a request for 96000 gets EBUSY, while one for 48000 opens.
    if (d->heldAtRate && *d->heldAtRate != rate)
        return {nullptr, errnoError("Request " + std::to_string(rate) + " Hz", EBUSY,
                                    "Another program holds the output at " + std::to_string(*d->heldAtRate) + " Hz.")};
    d->rate = rate;
    auto line = std::make_unique<SimulatedLine>(*this, id, rate, renderer);
    lines_.push_back(line.get());
    return {std::move(line), {}};
}
