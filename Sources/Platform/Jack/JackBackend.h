// The JACK backend: the running server as one audio device, and the virtual
// destination as a MIDI input port, both on one client "Kelvane MIDI".
#pragma once

#include "AudioHardware.h"
#include "MIDIService.h"

#include <memory>

// `device` is the id the server's device gets in the process-wide list.
std::shared_ptr<AudioHardware> makeJackAudioHardware(AudioDeviceID device);
std::shared_ptr<MIDIService> makeJackMIDIService();
