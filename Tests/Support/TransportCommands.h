// A transport's commands, waited for from a test's thread when its queue is real.
#pragma once

#include "ThreadQueue.h"
#include "SimulatedPlatform.h"
#include "Transport.h"
#include "Waiting.h"

#include <memory>

#include <optional>
#include <string>

// Starts the output and waits; the failure's text, or nothing once it runs.
inline std::optional<std::string> startAndWait(Transport& transport, DeviceId device, int64_t rate,
                                               Transport::LineSettings settings) {
    std::optional<std::string> error;
    transport.start(device, rate, settings, [&](std::optional<std::string> result) { error = std::move(result); });
    runOn(transport.queue(), [] {});
    return error;
}

// A transport on real queues over `sim`, its output started on the
// headphones (device 2) at 96 kHz; null when the start failed.
inline std::shared_ptr<Transport> startedOnRealQueues(SimulatedPlatform& sim) {
    sim.addHeadphones();
    Platform platform = sim.platform();
    platform.makeQueue = [](const std::string& label) { return std::make_shared<ThreadQueue>(label); };
    auto transport = std::make_shared<Transport>(platform);
    if (startAndWait(*transport, 2, 96000, {0.9f, true, false, 0.0, 0}))
        return nullptr;
    return transport;
}

// Stops the output at once, without a Panic, and waits.
inline void haltAndWait(Transport& transport) {
    transport.halt();
    runOn(transport.queue(), [] {});
}

inline Transport::Snapshot snapshotNow(Transport& transport) {
    Transport::Snapshot snapshot;
    transport.poll(false, [&](Transport::Snapshot s) { snapshot = std::move(s); });
    runOn(transport.queue(), [] {});
    return snapshot;
}
