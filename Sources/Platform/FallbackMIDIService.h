// Publishes the virtual destination on the first MIDI service that can
// create a client; later calls go to the service that made the client.
#pragma once

#include "MIDIService.h"

#include <map>
#include <memory>
#include <vector>

class FallbackMIDIService final : public MIDIService {
public:
    explicit FallbackMIDIService(std::vector<std::shared_ptr<MIDIService>> services);

    OSStatus clientCreate(const std::string& name, MIDIClientRef& client) override;
    OSStatus destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                               MIDIEndpointRef& endpoint) override;
    OSStatus endpointDispose(MIDIEndpointRef endpoint) override;
    OSStatus clientDispose(MIDIClientRef client) override;
    bool endpointAlive(MIDIEndpointRef endpoint) override;
    uint64_t droppedEvents(MIDIEndpointRef endpoint) override;

private:
    // Our own refs map to (service index, the service's own ref).
    struct Ref {
        size_t service;
        uint32_t ref;
    };

    std::vector<std::shared_ptr<MIDIService>> services_;
    std::map<uint32_t, Ref> clients_;
    std::map<uint32_t, Ref> endpoints_;
    uint32_t next_ = 1;
};
