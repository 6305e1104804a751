// Several MIDI backends in order of preference: the virtual input goes to the
// first that can publish it.
#pragma once

#include "MidiBackend.h"

#include <memory>
#include <vector>

class MidiBackends final : public MidiBackend {
public:
    explicit MidiBackends(std::vector<std::shared_ptr<MidiBackend>> backends);

    // The last backend's failure names the cause when none can publish it.
    Opened openVirtualInput(const std::string& client, const std::string& port, MidiReceiver receiver) override;

private:
    std::vector<std::shared_ptr<MidiBackend>> backends_;
};
