// A MIDI service into which a test injects packet lists. The read handler
// runs on the thread that injects, standing in for the service's MIDI thread.
#pragma once

#include "MIDIService.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class SimulatedMIDIService final : public MIDIService {
public:
    using Packet = std::pair<uint64_t, std::vector<uint8_t>>;  // time stamp, bytes

    OSStatus clientCreateStatus = kNoErr;
    OSStatus destinationCreateStatus = kNoErr;
    // What droppedEvents reports for every destination.
    uint64_t dropped = 0;
    // False once the service "went away": what endpointAlive reports for every destination.
    bool alive = true;

    // Delivers one packet list to the destination called `name`; false when there is none.
    bool send(const std::string& name, const std::vector<Packet>& packets);

    bool hasClient(const std::string& name) const;
    bool hasDestination(const std::string& name) const;
    size_t clientCount() const { return clients_.size(); }
    size_t destinationCount() const { return destinations_.size(); }

    OSStatus clientCreate(const std::string& name, MIDIClientRef& client) override;
    OSStatus destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                               MIDIEndpointRef& endpoint) override;
    OSStatus endpointDispose(MIDIEndpointRef endpoint) override;
    OSStatus clientDispose(MIDIClientRef client) override;
    uint64_t droppedEvents(MIDIEndpointRef) override { return dropped; }
    bool endpointAlive(MIDIEndpointRef) override { return alive; }

private:
    struct Destination {
        MIDIClientRef client;
        std::string name;
        ReadHandler handler;
    };
    std::map<MIDIClientRef, std::string> clients_;
    std::map<MIDIEndpointRef, Destination> destinations_;
    uint32_t nextRef_ = 1;
};
