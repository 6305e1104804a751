// The virtual destination as a MIDI input port of the shared JACK client.
// Used from one thread at a time (the application's main thread).
#pragma once

#include "JackClient.h"
#include "JackMIDIReader.h"
#include "MIDIService.h"

#include <map>
#include <memory>
#include <mutex>

class JackMIDIService final : public MIDIService {
public:
    ~JackMIDIService() override;

    // Fails with -ECONNREFUSED or -ENODEV when no JACK server runs.
    OSStatus clientCreate(const std::string& name, MIDIClientRef& client) override;
    // One destination at a time: the client has one MIDI input port (-EBUSY otherwise).
    OSStatus destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                               MIDIEndpointRef& endpoint) override;
    OSStatus endpointDispose(MIDIEndpointRef endpoint) override;
    OSStatus clientDispose(MIDIClientRef client) override;
    // False once the server has shut down.
    bool endpointAlive(MIDIEndpointRef endpoint) override;
    uint64_t droppedEvents(MIDIEndpointRef endpoint) override;

private:
    struct Destination {
        std::shared_ptr<JackClient> client;
        std::unique_ptr<JackMIDIReader> reader;
    };

    static void close(Destination& destination);

    std::mutex mutex_;
    std::map<MIDIClientRef, std::shared_ptr<JackClient>> clients_;
    std::map<MIDIEndpointRef, Destination> destinations_;
    uint32_t next_ = 1;
};
