/*
 * Opens a virtual input on the shared JACK client: the process callback pushes the port's events
 * into the input's own pump, which is built around the receiver.
 */
#include "JackMidiBackend.h"

#include "JackClient.h"
#include "MidiPump.h"

namespace {

class JackVirtualInput final : public VirtualInput {
public:
    JackVirtualInput(std::shared_ptr<JackClient> client, MidiReceiver receiver)
        : client_(std::move(client)), pump_(std::move(receiver)) {}
    // The port goes first, so nothing new is queued; then the pump stops.
    ~JackVirtualInput() override { client_->closeMIDIInput(); }

    // The client keeps the address of pump_, so this object must stay at the same place for as
    // long as the port is open.
    std::error_code publish(const std::string& port) { return client_->openMIDIInput(port, pump_); }

    bool alive() const override { return client_->alive(); }
    uint64_t lostEvents() const override { return pump_.lost(); }

private:
    std::shared_ptr<JackClient> client_;
    // Declared after client_ and so destroyed before it, but only once the destructor's body has
    // taken the port away from the process callback.
    MidiPump pump_;
};

}  // namespace

MidiBackend::Opened JackMidiBackend::openVirtualInput(const std::string&, const std::string& port,
                                                      MidiReceiver receiver) {
    // The JACK client's name is fixed: audio and MIDI share it.
    std::error_code error;
    auto client = JackClient::shared(error);
    if (!client)
        return {nullptr, {"Create MIDI client", error, {}}};
    auto input = std::make_unique<JackVirtualInput>(std::move(client), std::move(receiver));
    if (const std::error_code published = input->publish(port))
        return {nullptr, {"Create virtual MIDI destination", published, {}}};
    return {std::move(input), {}};
}
