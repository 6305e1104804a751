// The PipeWire daemon's audio sinks as outputs: every Audio/Sink node with two
// or more channels under the name the desktop shows, the default sink from
// the "default" metadata, the rates its formats allow, its volume and mute on
// the desktop's scale, and the other programs playing into it. Queries may
// come from any thread.
#pragma once

#include "AudioBackend.h"
#include "PipeWireConnection.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class PipeWireAudioBackend final : public AudioBackend {
public:
    // Hands out device ids from `firstId` to `lastId`, never the same twice.
    PipeWireAudioBackend(DeviceId firstId, DeviceId lastId);

    std::vector<OutputDevice> devices() override;
    std::optional<DeviceId> defaultDevice() override;
    // A stream linked to the device's sink only, forcing the graph to `rate`
    // while it exists; returned once the graph runs it at that rate.
    Opened openLine(DeviceId device, uint32_t rate, RenderCallback renderer) override;

private:
    using Key = std::pair<uint64_t, uint32_t>;  // connection generation, node's global id

    // The live connection, reconnecting when the daemon has (come) back.
    std::shared_ptr<PipeWireConnection> connection();
    DeviceId idFor(uint64_t generation, uint32_t globalId);

    const DeviceId firstId_;
    const DeviceId lastId_;
    std::mutex mutex_;
    std::shared_ptr<PipeWireConnection> connection_;
    std::map<DeviceId, Key> keys_;
    std::map<Key, DeviceId> ids_;
    DeviceId next_;
};
