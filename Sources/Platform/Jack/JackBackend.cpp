/*
 * Creates the JACK audio hardware for a device and the JACK MIDI service, each behind its base
 * interface.
 */
#include "JackBackend.h"

#include "JackAudioHardware.h"
#include "JackMIDIService.h"

std::shared_ptr<AudioHardware> makeJackAudioHardware(AudioDeviceID device) {
    return std::make_shared<JackAudioHardware>(device);
}

std::shared_ptr<MIDIService> makeJackMIDIService() {
    return std::make_shared<JackMIDIService>();
}
