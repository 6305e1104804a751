// The ALSA backend as the system platform uses it: the machine's sound cards
// and the sequencer.
#pragma once

#include "AudioBackend.h"
#include "MidiBackend.h"

#include <memory>

// Device ids are handed out from firstId up to lastId.
std::shared_ptr<AudioBackend> makeAlsaAudioBackend(DeviceId firstId, DeviceId lastId);
std::shared_ptr<MidiBackend> makeAlsaMidiBackend();
