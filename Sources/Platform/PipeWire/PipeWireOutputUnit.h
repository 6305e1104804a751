// The output unit on PipeWire: the line's stream to one sink. It takes over
// the stream the device's rate request opened, or opens one itself when its
// format is set.
#pragma once

#include "OutputUnit.h"
#include "PipeWireStream.h"

#include <functional>
#include <memory>

class PipeWireOutputUnit final : public OutputUnit {
public:
    // Opens a stream at a rate for the unit's device.
    using Open = std::function<OSStatus(uint32_t rate, std::shared_ptr<PipeWireStream>& stream)>;

    PipeWireOutputUnit(AudioDeviceID device, std::shared_ptr<PipeWireStream> stream, Open open);
    // Stops, then closes the stream: the graph goes back to its own rate.
    ~PipeWireOutputUnit() override;

    OSStatus setDevice(AudioDeviceID device) override;
    OSStatus setStreamFormat(const StreamFormat& format) override;
    OSStatus setRenderCallback(KVRenderCallback callback, void* reference) override;
    OSStatus initialize() override;
    OSStatus start() override;
    OSStatus stop() override;
    OSStatus uninitialize() override;
    uint64_t eventLatency() const override;

private:
    const AudioDeviceID device_;
    std::shared_ptr<PipeWireStream> stream_;
    Open open_;
    PipeWireStream::Renderer renderer_;
    bool started_ = false;
};
