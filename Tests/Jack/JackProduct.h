// The product's byte path on the JACK backend, wired as the application
// wires it: a transport on a real queue, and the virtual destination whose
// packets go to that queue.
#pragma once

#include "MIDIVirtualPort.h"
#include "Platform.h"
#include "Transport.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

struct JackProduct {
    static constexpr AudioDeviceID kDevice = 0x10000;

    JackProduct();
    // Withdraws the destination, then stops the output.
    ~JackProduct();

    // Runs `work` on the transport queue; false when it has not finished within `seconds`.
    bool onQueue(std::function<void(Transport&)> work, double seconds = 10.0);
    // Starts output on the JACK device; the error's message when that fails.
    std::optional<std::string> start(int64_t rate, double messageIntervalMS = 0.0);

    Platform platform;
    std::shared_ptr<Transport> transport;
    std::unique_ptr<MIDIVirtualPort> port;
    std::string portError;
};
