/*
 * Hands out numbers for PipeWire connections and for the virtual inputs opened on them, and keeps
 * both in maps under one mutex. A client has to come first, because a destination is opened on the
 * connection stored for its client. Both kinds of number come from one counter, so the first
 * client gets 1 and a destination created next gets 2.
 */
#include "PipeWireMIDIService.h"

#include <cerrno>

PipeWireMIDIService::~PipeWireMIDIService() {
    destinations_.clear();
}

OSStatus PipeWireMIDIService::clientCreate(const std::string&, MIDIClientRef& client) {
    OSStatus status = kNoErr;
    auto connection = PipeWireConnection::shared(&status);
    if (!connection)
        return status;
    std::lock_guard lock(mutex_);
    client = next_++;
    clients_[client] = std::move(connection);
    return kNoErr;
}

OSStatus PipeWireMIDIService::destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                                                MIDIEndpointRef& endpoint) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return kParamErr;
    OSStatus status = kNoErr;
    auto input = PipeWireMIDIInput::open(it->second, name, std::move(handler), status);
    if (!input)
        return status;
    endpoint = next_++;
    destinations_[endpoint] = std::move(input);
    return kNoErr;
}

OSStatus PipeWireMIDIService::endpointDispose(MIDIEndpointRef endpoint) {
    // Declared outside the locked block, so the input is destroyed after the mutex is released:
    // its destructor waits for a running read handler, and other callers are not held up
    // meanwhile.
    std::unique_ptr<PipeWireMIDIInput> input;
    {
        std::lock_guard lock(mutex_);
        const auto it = destinations_.find(endpoint);
        if (it == destinations_.end())
            return -ENOENT;
        input = std::move(it->second);
        destinations_.erase(it);
    }
    return kNoErr;
}

OSStatus PipeWireMIDIService::clientDispose(MIDIClientRef client) {
    std::lock_guard lock(mutex_);
    // Endpoints opened through the client stay, since each input was given its own share of the
    // connection.
    return clients_.erase(client) == 1 ? kNoErr : -ENOENT;
}

bool PipeWireMIDIService::endpointAlive(MIDIEndpointRef endpoint) {
    std::lock_guard lock(mutex_);
    const auto it = destinations_.find(endpoint);
    return it != destinations_.end() && it->second->alive();
}

uint64_t PipeWireMIDIService::droppedEvents(MIDIEndpointRef endpoint) {
    std::lock_guard lock(mutex_);
    const auto it = destinations_.find(endpoint);
    return it != destinations_.end() ? it->second->droppedEvents() : 0;
}
