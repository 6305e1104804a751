// The virtual input on the ALSA sequencer: a client with one port that other
// clients can write and subscribe to, and a reader thread that hands each
// event's MIDI bytes to the receiver with host time 0 (the events arrive when
// they are due).
#pragma once

#include "MidiBackend.h"

#include <string>

class AlsaSequencerBackend final : public MidiBackend {
public:
    // `sequencer` names the sequencer to open; "default" is the kernel's.
    explicit AlsaSequencerBackend(std::string sequencer = "default");

    // Without a sequencer device this fails with ENOENT.
    Opened openVirtualInput(const std::string& client, const std::string& port, MidiReceiver receiver) override;

private:
    std::string sequencer_;
};
