// The virtual input as a MIDI input port of the process's node in the
// PipeWire graph, "Kelvane MIDI" (JACK programs on PipeWire see it as
// "Kelvane MIDI:Kelvane MIDI Out"). While a line runs, the node's callback
// draws the port's events itself; otherwise they go to a MIDI pump and on to
// the receiver. A MIDI stream that names the node as its target is linked to it.
#pragma once

#include "MidiBackend.h"
#include "MidiPump.h"
#include "PipeWireNode.h"

#include <memory>
#include <string>

class PipeWireMidiInput final : public VirtualInput {
public:
    // Publishes the port `port` on the node (`client` is its name).
    static MidiBackend::Opened open(std::shared_ptr<PipeWireConnection> connection, const std::string& client,
                                    const std::string& port, MidiReceiver receiver);
    // Withdraws the port; returns when the receiver is not running and will not be called again.
    ~PipeWireMidiInput() override;
    PipeWireMidiInput(const PipeWireMidiInput&) = delete;
    PipeWireMidiInput& operator=(const PipeWireMidiInput&) = delete;

    // False once the daemon has gone or failed the node.
    bool alive() const override { return node_->alive(); }
    uint64_t lostEvents() const override { return pump_.lost(); }

private:
    PipeWireMidiInput(std::shared_ptr<PipeWireNode> node, MidiReceiver receiver);

    std::shared_ptr<PipeWireNode> node_;
    MidiPump pump_;
    bool published_ = false;
};
