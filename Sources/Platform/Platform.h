// The platform services the application runs on, injected as one bundle so
// that tests can run everything on the simulated platform.
#pragma once

#include "AudioBackend.h"
#include "HostClock.h"
#include "MidiBackend.h"
#include "SerialQueue.h"

#include <functional>
#include <memory>
#include <string>

struct Platform {
    std::shared_ptr<HostClock> clock;
    std::shared_ptr<AudioBackend> audio;
    std::shared_ptr<MidiBackend> midi;
    std::function<std::shared_ptr<SerialQueue>(const std::string& label)> makeQueue;

    // The real services of this machine.
    static Platform system();
};
