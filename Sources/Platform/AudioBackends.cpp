/*
 * Joins several backends by device id: listing walks the parts in order, and opening goes to the
 * first part whose range holds the id.
 */
#include "AudioBackends.h"

#include <cerrno>

AudioBackends::AudioBackends(std::vector<Part> parts) : parts_(std::move(parts)) {}

std::vector<OutputDevice> AudioBackends::devices() {
    std::vector<OutputDevice> list;
    for (const auto& part : parts_) {
        // A backend without its server or cards simply adds nothing.
        for (OutputDevice& device : part.backend->devices()) {
            // Both ends are inclusive. An id outside its backend's range is left out, because
            // openLine would route it to another part or to none.
            if (device.id >= part.firstId && device.id <= part.lastId)
                list.push_back(std::move(device));
        }
    }
    return list;
}

std::optional<DeviceId> AudioBackends::defaultDevice() {
    for (const auto& part : parts_) {
        if (const auto device = part.backend->defaultDevice())
            return device;
    }
    return std::nullopt;
}

AudioBackend::Opened AudioBackends::openLine(DeviceId device, uint32_t rate, RenderCallback renderer) {
    for (const auto& part : parts_) {
        if (device >= part.firstId && device <= part.lastId)
            return part.backend->openLine(device, rate, renderer);
    }
    // Reached when no range holds the id, or there are no parts.
    return {nullptr, errnoError("Open audio output", ENODEV)};
}
