/*
 * Keeps clients and their destinations in two maps and hands injected packets straight to a
 * destination's read handler. Both kinds of reference come from one counter starting at 1, and a
 * destination can be created only under a client that exists. The two status fields let a test
 * make creation fail before anything is stored or a reference is used up.
 */
#include "SimulatedMIDIService.h"

#include <cerrno>

// Among destinations sharing a name, the one with the lowest reference gets the packets. The
// handler is called before this returns, while the list and the caller's bytes are still alive.
bool SimulatedMIDIService::send(const std::string& name, const std::vector<Packet>& packets) {
    for (auto& [ref, destination] : destinations_) {
        if (destination.name != name)
            continue;
        std::vector<MIDIPacket> list;
        for (const auto& [time, bytes] : packets)
            list.push_back(MIDIPacket{time, static_cast<uint16_t>(bytes.size()), bytes.data()});
        destination.handler(MIDIPacketList{static_cast<uint32_t>(list.size()), list.data()});
        return true;
    }
    return false;
}

bool SimulatedMIDIService::hasClient(const std::string& name) const {
    for (const auto& [ref, clientName] : clients_) {
        if (clientName == name)
            return true;
    }
    return false;
}

bool SimulatedMIDIService::hasDestination(const std::string& name) const {
    for (const auto& [ref, destination] : destinations_) {
        if (destination.name == name)
            return true;
    }
    return false;
}

OSStatus SimulatedMIDIService::clientCreate(const std::string& name, MIDIClientRef& client) {
    if (clientCreateStatus != kNoErr)
        return clientCreateStatus;
    client = nextRef_++;
    clients_[client] = name;
    return kNoErr;
}

OSStatus SimulatedMIDIService::destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                                                 MIDIEndpointRef& endpoint) {
    if (destinationCreateStatus != kNoErr)
        return destinationCreateStatus;
    if (clients_.count(client) == 0)
        return kParamErr;
    endpoint = nextRef_++;
    destinations_[endpoint] = Destination{client, name, std::move(handler)};
    return kNoErr;
}

OSStatus SimulatedMIDIService::endpointDispose(MIDIEndpointRef endpoint) {
    // Disposing the same endpoint twice gives kNoErr, then -ENOENT.
    return destinations_.erase(endpoint) != 0 ? kNoErr : -ENOENT;
}

OSStatus SimulatedMIDIService::clientDispose(MIDIClientRef client) {
    // The client's destinations go first, so none is left naming a client that is gone. Erasing
    // invalidates the iterator, so the loop continues from the one erase returns.
    for (auto it = destinations_.begin(); it != destinations_.end();) {
        if (it->second.client == client)
            it = destinations_.erase(it);
        else
            ++it;
    }
    return clients_.erase(client) != 0 ? kNoErr : -ENOENT;
}
