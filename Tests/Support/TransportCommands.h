// A transport's commands, waited for from a test's thread when its queue is real.
#pragma once

#include "Transport.h"
#include "Waiting.h"

#include <optional>
#include <string>

// Starts the output and waits; the failure's text, or nothing once it runs.
inline std::optional<std::string> startAndWait(Transport& transport, AudioDeviceID device, int64_t rate,
                                               Transport::LineSettings settings) {
    std::optional<std::string> error;
    transport.start(device, rate, settings, [&](std::optional<std::string> result) { error = std::move(result); });
    runOn(transport.queue(), [] {});
    return error;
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
