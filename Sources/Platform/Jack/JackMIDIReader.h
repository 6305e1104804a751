// The backend's MIDI thread for one published input: takes the events the
// process callback queued and hands each to the read handler as one packet.
#pragma once

#include "JackClient.h"
#include "MIDIService.h"

#include <atomic>
#include <memory>
#include <thread>

class JackMIDIReader {
public:
    JackMIDIReader(std::shared_ptr<JackClient> client, MIDIService::ReadHandler handler);
    // Returns when the handler is not running and will not be called again.
    ~JackMIDIReader();

    JackMIDIReader(const JackMIDIReader&) = delete;
    JackMIDIReader& operator=(const JackMIDIReader&) = delete;

private:
    void run();

    std::shared_ptr<JackClient> client_;
    MIDIService::ReadHandler handler_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
