// A MIDI backend into which a test injects events. The receiver runs on the
// thread that injects, standing in for the backend's MIDI thread.
#pragma once

#include "MidiBackend.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SimulatedMidiBackend final : public MidiBackend {
public:
    using Event = std::pair<uint64_t, std::vector<uint8_t>>;  // host time, bytes

    // The next inputs fail with this error while it is set.
    std::optional<PlatformError> openFailure;
    // What lostEvents reports for every input.
    uint64_t lost = 0;
    // False once the MIDI system "went away": what alive reports for every input.
    bool alive = true;

    // Delivers the events to the input called `port`; false when there is none.
    bool send(const std::string& port, const std::vector<Event>& events);

    bool hasInput(const std::string& port) const;
    size_t inputCount() const { return inputs_.size(); }

    Opened openVirtualInput(const std::string& client, const std::string& port, MidiReceiver receiver) override;

private:
    class Input;
    struct Published {
        std::string port;
        MidiReceiver receiver;
    };
    std::map<const Input*, Published> inputs_;
};
