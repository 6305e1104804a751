/*
 * Publishes virtual inputs in a map keyed by the input's address and passes injected events to the
 * matching receiver, one call per event in the order given. The caller owns the input, and
 * destroying it withdraws the port.
 */
#include "SimulatedMidiBackend.h"

class SimulatedMidiBackend::Input final : public VirtualInput {
public:
    explicit Input(SimulatedMidiBackend& backend) : backend_(backend) {}
    // Unregisters through the backend reference, so the backend must outlive its inputs.
    ~Input() override { backend_.inputs_.erase(this); }

    bool alive() const override { return backend_.alive; }
    uint64_t lostEvents() const override { return backend_.lost; }

private:
    SimulatedMidiBackend& backend_;
};

bool SimulatedMidiBackend::send(const std::string& port, const std::vector<Event>& events) {
    for (auto& [input, published] : inputs_) {
        if (published.port != port)
            continue;
        for (const auto& [time, bytes] : events)
            published.receiver(bytes, time);
        return true;
    }
    return false;
}

bool SimulatedMidiBackend::hasInput(const std::string& port) const {
    for (const auto& [input, published] : inputs_) {
        if (published.port == port)
            return true;
    }
    return false;
}

MidiBackend::Opened SimulatedMidiBackend::openVirtualInput(const std::string&, const std::string& port,
                                                           MidiReceiver receiver) {
    if (openFailure)
        return {nullptr, *openFailure};
    auto input = std::make_unique<Input>(*this);
    // The raw pointer stays a valid key after the move below, since moving a unique_ptr does not
    // move the object.
    inputs_[input.get()] = Published{port, std::move(receiver)};
    return {std::move(input), {}};
}
