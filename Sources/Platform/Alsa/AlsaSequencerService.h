// The virtual destination on the ALSA sequencer: a client with one port
// that other clients can write and subscribe to, and a reader thread per
// port that hands each event's MIDI bytes to the read handler as one packet
// with time stamp 0 (the events arrive when they are due).
#pragma once

#include "MIDIService.h"

#include <map>
#include <memory>
#include <string>

typedef struct _snd_seq snd_seq_t;

class AlsaSequencerService final : public MIDIService {
public:
    // `sequencer` names the sequencer to open; "default" is the kernel's.
    explicit AlsaSequencerService(std::string sequencer = "default");
    ~AlsaSequencerService() override;

    AlsaSequencerService(const AlsaSequencerService&) = delete;
    AlsaSequencerService& operator=(const AlsaSequencerService&) = delete;

    // Without a sequencer device this fails with -ENOENT.
    OSStatus clientCreate(const std::string& name, MIDIClientRef& client) override;
    // One destination per client.
    OSStatus destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                               MIDIEndpointRef& endpoint) override;
    OSStatus endpointDispose(MIDIEndpointRef endpoint) override;
    OSStatus clientDispose(MIDIClientRef client) override;

private:
    class Reader;
    struct Destination {
        MIDIClientRef client = 0;
        int port = -1;
        std::unique_ptr<Reader> reader;
    };

    std::string sequencer_;
    std::map<MIDIClientRef, snd_seq_t*> clients_;
    std::map<MIDIEndpointRef, Destination> destinations_;
    uint32_t nextRef_ = 1;
};
