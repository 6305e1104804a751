// Publishes a named virtual MIDI input and hands every event that arrives to
// a callback, on the MIDI backend's own thread.
#pragma once

#include "MidiBackend.h"

#include <cstdint>
#include <memory>
#include <string>

class MIDIVirtualPort {
public:
    // Called once per event, in arrival order, on the backend's MIDI thread,
    // with the event's bytes (valid during the call) and time stamp (0 = as
    // soon as possible). Must return quickly.
    using Receive = MidiReceiver;

    // Throws AudioError naming the failing step; nothing is left behind then.
    MIDIVirtualPort(MidiBackend& backend, const std::string& name, Receive receive);

    MIDIVirtualPort(const MIDIVirtualPort&) = delete;
    MIDIVirtualPort& operator=(const MIDIVirtualPort&) = delete;

    // False once the input can no longer receive (its MIDI system went away).
    bool alive() const { return input_->alive(); }
    // Events the MIDI system lost before they reached this port.
    uint64_t droppedEvents() const { return input_->lostEvents(); }

    static constexpr const char* kClientName = "Kelvane MIDI";

private:
    std::unique_ptr<VirtualInput> input_;
};
