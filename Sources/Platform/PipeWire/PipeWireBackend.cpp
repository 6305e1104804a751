/*
 * Builds the audio hardware and the MIDI service on PipeWire and hands them out behind their
 * general interfaces.
 */
#include "PipeWireBackend.h"

#include "PipeWireAudioHardware.h"
#include "PipeWireMIDIService.h"

std::shared_ptr<AudioHardware> makePipeWireAudioHardware(AudioDeviceID firstId, AudioDeviceID lastId) {
    return std::make_shared<PipeWireAudioHardware>(firstId, lastId);
}

std::shared_ptr<MIDIService> makePipeWireMIDIService() {
    return std::make_shared<PipeWireMIDIService>();
}
