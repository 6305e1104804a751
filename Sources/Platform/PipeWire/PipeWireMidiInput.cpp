#include "PipeWireMidiInput.h"

#include <cerrno>

PipeWireMidiInput::PipeWireMidiInput(std::shared_ptr<PipeWireNode> node, MidiReceiver receiver)
    : node_(std::move(node)), pump_(std::move(receiver)) {}

MidiBackend::Opened PipeWireMidiInput::open(std::shared_ptr<PipeWireConnection> connection, const std::string& client,
                                            const std::string& port, MidiReceiver receiver) {
    std::error_code error;
    auto node = PipeWireNode::shared(connection, error);
    if (!node)
        return {nullptr, {"Create virtual MIDI destination", error, {}}};
    std::unique_ptr<PipeWireMidiInput> self(new PipeWireMidiInput(std::move(node), std::move(receiver)));
    if (const std::error_code added = self->node_->addMidiPort(port, self->pump_))
        return {nullptr, {"Create virtual MIDI destination", added, {}}};
    self->published_ = true;
    // pw-cat --midi --target "Kelvane MIDI": the session manager does not link MIDI streams.
    connection->linkMidiStreamsTo(self->node_->id(), {client});
    return {std::move(self), {}};
}

PipeWireMidiInput::~PipeWireMidiInput() {
    if (!published_)
        return;
    node_->connection()->stopMidiLinks();
    // The port goes first, so nothing new is queued; then the pump stops.
    node_->removeMidiPort();
}
