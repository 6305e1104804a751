// The virtual destination as a MIDI port in the PipeWire graph, for machines
// without the ALSA sequencer. Used from one thread at a time.
#pragma once

#include "MIDIService.h"
#include "PipeWireConnection.h"
#include "PipeWireMIDIInput.h"

#include <map>
#include <memory>
#include <mutex>

class PipeWireMIDIService final : public MIDIService {
public:
    ~PipeWireMIDIService() override;

    // Fails with the connection's cause when no PipeWire daemon answers.
    OSStatus clientCreate(const std::string& name, MIDIClientRef& client) override;
    OSStatus destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                               MIDIEndpointRef& endpoint) override;
    OSStatus endpointDispose(MIDIEndpointRef endpoint) override;
    OSStatus clientDispose(MIDIClientRef client) override;
    bool endpointAlive(MIDIEndpointRef endpoint) override;
    uint64_t droppedEvents(MIDIEndpointRef endpoint) override;

private:
    std::mutex mutex_;
    std::map<MIDIClientRef, std::shared_ptr<PipeWireConnection>> clients_;
    std::map<MIDIEndpointRef, std::unique_ptr<PipeWireMIDIInput>> destinations_;
    uint32_t next_ = 1;
};
