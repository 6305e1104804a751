/*
 * Hands out its own client and endpoint refs and translates them to those of the chosen service.
 * clientCreate picks the service; the client's entry then decides where its destinations are
 * created, and each endpoint's entry where its later calls go. Clients must therefore exist before
 * destinations.
 */
#include "FallbackMIDIService.h"

#include <cerrno>

FallbackMIDIService::FallbackMIDIService(std::vector<std::shared_ptr<MIDIService>> services)
    : services_(std::move(services)) {}

OSStatus FallbackMIDIService::clientCreate(const std::string& name, MIDIClientRef& client) {
    OSStatus status = -ENODEV;
    for (size_t i = 0; i < services_.size(); ++i) {
        MIDIClientRef ref = 0;
        status = services_[i]->clientCreate(name, ref);
        if (status == kNoErr) {
            // Clients and endpoints draw from one counter, because refs of different services
            // could collide. If service 1 returns ref 7 on the first success, the caller gets 1,
            // mapped to {1, 7}, and the next destination gets 2.
            client = next_++;
            clients_[client] = Ref{i, ref};
            return kNoErr;
        }
    }
    // The last service's status names the cause.
    return status;
}

OSStatus FallbackMIDIService::destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                                                MIDIEndpointRef& endpoint) {
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return kParamErr;
    MIDIEndpointRef ref = 0;
    const OSStatus status =
        services_[it->second.service]->destinationCreate(it->second.ref, name, std::move(handler), ref);
    if (status != kNoErr)
        return status;
    // Stored only after success, so a failed create uses up no ref and leaves `endpoint`
    // untouched.
    endpoint = next_++;
    endpoints_[endpoint] = Ref{it->second.service, ref};
    return kNoErr;
}

OSStatus FallbackMIDIService::endpointDispose(MIDIEndpointRef endpoint) {
    const auto it = endpoints_.find(endpoint);
    if (it == endpoints_.end())
        return -ENOENT;
    const OSStatus status = services_[it->second.service]->endpointDispose(it->second.ref);
    // The entry goes even when the service reports failure; a second dispose returns -ENOENT.
    endpoints_.erase(it);
    return status;
}

OSStatus FallbackMIDIService::clientDispose(MIDIClientRef client) {
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return -ENOENT;
    const OSStatus status = services_[it->second.service]->clientDispose(it->second.ref);
    clients_.erase(it);
    return status;
}

uint64_t FallbackMIDIService::droppedEvents(MIDIEndpointRef endpoint) {
    const auto it = endpoints_.find(endpoint);
    return it != endpoints_.end() ? services_[it->second.service]->droppedEvents(it->second.ref) : 0;
}

bool FallbackMIDIService::endpointAlive(MIDIEndpointRef endpoint) {
    const auto it = endpoints_.find(endpoint);
    return it != endpoints_.end() && services_[it->second.service]->endpointAlive(it->second.ref);
}
