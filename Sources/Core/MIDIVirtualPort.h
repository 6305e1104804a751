// Publishes a named virtual MIDI destination and hands every packet that
// arrives to a callback, on the MIDI service's own thread.
#pragma once

#include "MIDIService.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

class MIDIVirtualPort {
public:
    // Called once per packet, in arrival order, on the service's thread, with
    // the packet's bytes (valid during the call) and time stamp (0 = as soon
    // as possible). Must return quickly.
    using Receive = std::function<void(std::span<const uint8_t> bytes, uint64_t timeStamp)>;

    // Throws AudioError naming the failing step; nothing is left behind then.
    MIDIVirtualPort(std::shared_ptr<MIDIService> service, const std::string& name, Receive receive);
    ~MIDIVirtualPort();

    MIDIVirtualPort(const MIDIVirtualPort&) = delete;
    MIDIVirtualPort& operator=(const MIDIVirtualPort&) = delete;

    // False once the destination can no longer receive (its MIDI service went away).
    bool alive() const { return service_->endpointAlive(endpoint); }
    // Events the MIDI service lost before they reached this port.
    uint64_t droppedEvents() const { return service_->droppedEvents(endpoint); }

    // Delivers each packet of the list to `receive`, empty packets included.
    static void deliver(const MIDIPacketList& list, const Receive& receive);

    MIDIEndpointRef endpoint = 0;

private:
    std::shared_ptr<MIDIService> service_;
    MIDIClientRef client_ = 0;
};
