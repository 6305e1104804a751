// The whole simulated platform in one fixture object.
#pragma once

#include "Platform.h"
#include "SimulatedAudioHardware.h"
#include "SimulatedMIDIService.h"
#include "SimulatedOutputUnit.h"
#include "VirtualClock.h"
#include "VirtualScheduler.h"

#include <memory>

struct SimulatedPlatform {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    VirtualScheduler scheduler{clock};
    std::shared_ptr<SimulatedAudioHardware> audio = std::make_shared<SimulatedAudioHardware>(clock);
    std::shared_ptr<SimulatedMIDIService> midi = std::make_shared<SimulatedMIDIService>();

    Platform platform() {
        Platform p;
        p.clock = clock;
        p.audio = audio;
        p.midi = midi;
        p.makeQueue = [this](const std::string& label) { return scheduler.makeQueue(label); };
        return p;
    }

    // A stereo device that switches to any requested rate at once.
    SimulatedDevice& addHeadphones(AudioDeviceID id = 2, const char* name = "Headphones") {
        SimulatedDevice d;
        d.id = id;
        d.name = std::string(name);
        d.rateRanges = {{44100.0, 192000.0}};
        return audio->addDevice(d);
    }
};
