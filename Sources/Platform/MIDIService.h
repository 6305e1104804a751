// The MIDI service: a client and a named virtual destination whose read
// handler receives packet lists on the service's own thread.
#pragma once

#include "PlatformTypes.h"

#include <cstdint>
#include <functional>
#include <string>

using MIDIClientRef = uint32_t;
using MIDIEndpointRef = uint32_t;

struct MIDIPacket {
    uint64_t timeStamp = 0;  // host ticks; 0 = as soon as possible
    uint16_t length = 0;
    const uint8_t* data = nullptr;
};

// A view of packets owned by the service for the duration of one read call.
struct MIDIPacketList {
    uint32_t numPackets = 0;
    const MIDIPacket* packets = nullptr;
};

class MIDIService {
public:
    using ReadHandler = std::function<void(const MIDIPacketList&)>;

    virtual ~MIDIService() = default;

    virtual OSStatus clientCreate(const std::string& name, MIDIClientRef& client) = 0;
    virtual OSStatus destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                                       MIDIEndpointRef& endpoint) = 0;
    // After this returns the handler is not running and will not be called again.
    virtual OSStatus endpointDispose(MIDIEndpointRef endpoint) = 0;
    virtual OSStatus clientDispose(MIDIClientRef client) = 0;
    // False once the destination can no longer receive: its server has gone.
    virtual bool endpointAlive(MIDIEndpointRef) { return true; }
    // Events the service lost before the handler saw them (a full ring), counted since the destination was made.
    virtual uint64_t droppedEvents(MIDIEndpointRef) { return 0; }
};
