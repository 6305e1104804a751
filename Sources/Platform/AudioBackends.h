// Several audio backends seen as one: their outputs in one list. Each backend
// owns a range of device ids, so ids stay unique within the process.
#pragma once

#include "AudioBackend.h"

#include <memory>
#include <vector>

class AudioBackends final : public AudioBackend {
public:
    struct Part {
        std::shared_ptr<AudioBackend> backend;
        DeviceId firstId;  // the ids this backend hands out: firstId..lastId
        DeviceId lastId;
    };

    explicit AudioBackends(std::vector<Part> parts);

    std::vector<OutputDevice> devices() override;
    // The first backend that names a default device.
    std::optional<DeviceId> defaultDevice() override;
    Opened openLine(DeviceId device, uint32_t rate, RenderCallback renderer) override;

private:
    std::vector<Part> parts_;
};
