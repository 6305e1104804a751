// The virtual input as a port of a node in the PipeWire graph.
#pragma once

#include "MidiBackend.h"

class PipeWireMidiBackend final : public MidiBackend {
public:
    // Fails when no PipeWire daemon answers.
    Opened openVirtualInput(const std::string& client, const std::string& port, MidiReceiver receiver) override;
};
