// The output unit on the JACK server: the shared client's two output ports,
// fed from the render callback by the process callback.
#pragma once

#include "JackClient.h"
#include "OutputUnit.h"

#include <memory>

class JackOutputUnit final : public OutputUnit {
public:
    JackOutputUnit(std::shared_ptr<JackClient> client, AudioDeviceID device);
    ~JackOutputUnit() override;

    JackOutputUnit(const JackOutputUnit&) = delete;
    JackOutputUnit& operator=(const JackOutputUnit&) = delete;

    OSStatus setDevice(AudioDeviceID device) override;
    // The server's rate and two channels; the server cannot be switched.
    OSStatus setStreamFormat(const StreamFormat& format) override;
    OSStatus setRenderCallback(KVRenderCallback callback, void* reference) override;
    OSStatus initialize() override;
    // Connects to the first two physical playback ports and starts feeding them.
    OSStatus start() override;
    OSStatus stop() override;
    OSStatus uninitialize() override;
    uint64_t eventLatency() const override;

private:
    std::shared_ptr<JackClient> client_;
    AudioDeviceID device_;
    JackClient::Renderer renderer_;
    bool started_ = false;
};
