// The running JACK server as one output: its physical playback ports are the
// device's channels, its rate the only rate, and it has no volume or mute
// control. Queries may come from any thread.
#pragma once

#include "AudioBackend.h"
#include "JackClient.h"

#include <memory>
#include <mutex>

class JackAudioBackend final : public AudioBackend {
public:
    // `device` is the id the server's device gets in the process-wide list.
    explicit JackAudioBackend(DeviceId device);

    std::vector<OutputDevice> devices() override;
    std::optional<DeviceId> defaultDevice() override;
    // Connects the client's two outputs to the first two playback ports; the
    // server's own rate is the only one it can open at.
    Opened openLine(DeviceId device, uint32_t rate, RenderCallback renderer) override;

private:
    // The live client, opening one when the server has come (back).
    std::shared_ptr<JackClient> server();

    const DeviceId device_;
    std::mutex mutex_;
    std::shared_ptr<JackClient> client_;
};
