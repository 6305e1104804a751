// The whole simulated platform in one fixture object.
#pragma once

#include "Platform.h"
#include "SimulatedAudioBackend.h"
#include "SimulatedLine.h"
#include "SimulatedMidiBackend.h"
#include "VirtualClock.h"
#include "VirtualScheduler.h"

#include <memory>

struct SimulatedPlatform {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    VirtualScheduler scheduler{clock};
    std::shared_ptr<SimulatedAudioBackend> audio = std::make_shared<SimulatedAudioBackend>(clock);
    std::shared_ptr<SimulatedMidiBackend> midi = std::make_shared<SimulatedMidiBackend>();

    Platform platform() {
        Platform p;
        p.clock = clock;
        p.audio = audio;
        p.midi = midi;
        p.makeQueue = [this](const std::string& label) { return scheduler.makeQueue(label); };
        return p;
    }

    // A stereo device that runs at any rate a line asks for.
    SimulatedDevice& addHeadphones(DeviceId id = 2, const char* name = "Headphones") {
        SimulatedDevice d;
        d.id = id;
        d.name = std::string(name);
        return audio->addDevice(d);
    }
};
