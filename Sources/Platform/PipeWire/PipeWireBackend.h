// The PipeWire backend's services, for the platform's wiring.
#pragma once

#include "AudioHardware.h"
#include "MIDIService.h"

#include <memory>

// The sinks of the running daemon, with device ids from `firstId` to `lastId`.
std::shared_ptr<AudioHardware> makePipeWireAudioHardware(AudioDeviceID firstId, AudioDeviceID lastId);
std::shared_ptr<MIDIService> makePipeWireMIDIService();
