// The ALSA backend as the system platform uses it: the machine's sound cards
// and the sequencer.
#pragma once

#include "AudioHardware.h"
#include "MIDIService.h"

#include <memory>

// Device ids are handed out from firstId up to lastId.
std::shared_ptr<AudioHardware> makeAlsaAudioHardware(AudioDeviceID firstId, AudioDeviceID lastId);
std::shared_ptr<MIDIService> makeAlsaMIDIService();
