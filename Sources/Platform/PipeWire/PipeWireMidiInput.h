// The virtual input as a MIDI input port in the PipeWire graph, on a node
// "Kelvane MIDI" that other clients link to (JACK programs on PipeWire see it
// as "Kelvane MIDI:Kelvane MIDI Out"). A MIDI stream that names the node as
// its target is linked to it.
//
// The port is read on PipeWire's real-time data thread, which hands the
// events to a MIDI pump sized before the node is connected.
#pragma once

#include "MidiBackend.h"
#include "MidiPump.h"
#include "PipeWireConnection.h"

#include <pipewire/filter.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct spa_io_position;

class PipeWireMidiInput final : public VirtualInput {
public:
    // Publishes the port `port` on the node `client`.
    static MidiBackend::Opened open(std::shared_ptr<PipeWireConnection> connection, const std::string& client,
                                    const std::string& port, MidiReceiver receiver);
    // Withdraws the port; returns when the receiver is not running and will not be called again.
    ~PipeWireMidiInput() override;
    PipeWireMidiInput(const PipeWireMidiInput&) = delete;
    PipeWireMidiInput& operator=(const PipeWireMidiInput&) = delete;

    // False once the daemon has gone or failed the node.
    bool alive() const override { return connection_->alive() && !failed_.load(std::memory_order_acquire); }
    uint64_t lostEvents() const override { return pump_.lost(); }

private:
    PipeWireMidiInput(std::shared_ptr<PipeWireConnection> connection, MidiReceiver receiver);

    static void onStateChanged(void* self, pw_filter_state old, pw_filter_state state, const char* error);
    static void onProcess(void* self, spa_io_position* position);
    void process(const spa_io_position* position) noexcept;

    std::shared_ptr<PipeWireConnection> connection_;
    MidiPump pump_;
    pw_filter* filter_ = nullptr;
    void* port_ = nullptr;
    spa_hook listener_{};
    std::atomic<bool> failed_{false};
};
