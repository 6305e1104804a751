/*
 * The constructor opens the virtual input and owns it in input_; it throws when none came back, so
 * alive() needs no null check.
 */
#include "MIDIVirtualPort.h"

#include "AudioOutputEngine.h"

MIDIVirtualPort::MIDIVirtualPort(MidiBackend& backend, const std::string& name, Receive receive) {
    MidiBackend::Opened opened = backend.openVirtualInput(kClientName, name, std::move(receive));
    check(opened.error);
    if (!opened.input)
        throw AudioError("Create virtual MIDI destination failed.");
    input_ = std::move(opened.input);
}
