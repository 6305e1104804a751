/*
 * Maps client and endpoint numbers to the shared JACK client and publishes a destination as its
 * MIDI input port with a reader thread behind it. A client must be created before a destination,
 * which then holds its own reference to the JACK client. One mutex guards both maps and the
 * counter, and endpointDispose keeps it locked while it closes a destination.
 */
#include "JackMIDIService.h"

#include <cerrno>

JackMIDIService::~JackMIDIService() {
    for (auto& [ref, destination] : destinations_)
        close(destination);
}

void JackMIDIService::close(Destination& destination) {
    // The port goes first, so nothing new is queued; then the reader stops.
    destination.client->closeMIDIInput();
    destination.reader.reset();
}

OSStatus JackMIDIService::clientCreate(const std::string&, MIDIClientRef& client) {
    // The JACK client's name is fixed: audio and MIDI share it.
    OSStatus status = kNoErr;
    auto jack = JackClient::shared(&status);
    if (!jack)
        return status;
    std::lock_guard lock(mutex_);
    // Clients and endpoints draw from the same counter, so a number handed out for one kind is not
    // also the next one of the other.
    client = next_++;
    clients_[client] = std::move(jack);
    return kNoErr;
}

OSStatus JackMIDIService::destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                                            MIDIEndpointRef& endpoint) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return kParamErr;
    const std::shared_ptr<JackClient>& jack = it->second;
    if (const OSStatus status = jack->openMIDIInput(name); status != kNoErr)
        return status;
    endpoint = next_++;
    destinations_[endpoint] = Destination{jack, std::make_unique<JackMIDIReader>(jack, std::move(handler))};
    return kNoErr;
}

OSStatus JackMIDIService::endpointDispose(MIDIEndpointRef endpoint) {
    std::lock_guard lock(mutex_);
    const auto it = destinations_.find(endpoint);
    if (it == destinations_.end())
        return -ENOENT;
    // Joins the reader thread with mutex_ held, so a read handler that calls into this service
    // would deadlock.
    close(it->second);
    destinations_.erase(it);
    return kNoErr;
}

OSStatus JackMIDIService::clientDispose(MIDIClientRef client) {
    std::lock_guard lock(mutex_);
    // Drops only this map's reference: destinations made from the client hold their own and stay
    // published.
    return clients_.erase(client) == 1 ? kNoErr : -ENOENT;
}

bool JackMIDIService::endpointAlive(MIDIEndpointRef endpoint) {
    std::lock_guard lock(mutex_);
    const auto it = destinations_.find(endpoint);
    return it != destinations_.end() && it->second.client->alive();
}

uint64_t JackMIDIService::droppedEvents(MIDIEndpointRef endpoint) {
    std::lock_guard lock(mutex_);
    const auto it = destinations_.find(endpoint);
    return it != destinations_.end() ? it->second.client->droppedMIDIEvents() : 0;
}
