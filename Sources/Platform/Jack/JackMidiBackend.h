// The virtual input as a MIDI input port of the shared JACK client, whose
// process callback hands its events to a MIDI pump.
#pragma once

#include "MidiBackend.h"

class JackMidiBackend final : public MidiBackend {
public:
    // Fails with ECONNREFUSED or ENODEV when no JACK server runs. One input
    // at a time: the client has one MIDI input port (EBUSY otherwise).
    Opened openVirtualInput(const std::string& client, const std::string& port, MidiReceiver receiver) override;
};
