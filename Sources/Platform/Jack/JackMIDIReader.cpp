/*
 * On a thread of its own, waits on the client for queued MIDI and passes it event by event to the
 * read handler, until the destructor stops and joins the thread.
 */
#include "JackMIDIReader.h"

#include "RealtimePriority.h"

#include <algorithm>
#include <limits>
#include <pthread.h>
#include <vector>

JackMIDIReader::JackMIDIReader(std::shared_ptr<JackClient> client, MIDIService::ReadHandler handler)
    : client_(std::move(client)), handler_(std::move(handler)), thread_([this] {
          realtime::joinBytePath();
          pthread_setname_np(pthread_self(), "Kelvane.midi");
          run();
          realtime::leaveBytePath();
      }) {}

JackMIDIReader::~JackMIDIReader() {
    // The flag is set before the wake, so the woken thread sees it and returns without taking
    // further events.
    stopping_.store(true);
    client_->wakeMIDIReader();
    thread_.join();
}

void JackMIDIReader::run() {
    std::vector<uint8_t> bytes;
    uint64_t hostTime = 0;
    for (;;) {
        client_->waitForMIDI();
        if (stopping_.load())
            return;
        while (client_->takeMIDIEvent(hostTime, bytes)) {
            // A packet holds at most 65535 bytes; a longer system exclusive
            // message goes out in pieces with the same time.
            size_t offset = 0;
            // Runs at least once, so an empty event still reaches the handler as a packet of
            // length 0; 70000 bytes go out as 65535 and then 4465.
            do {
                const size_t length = std::min<size_t>(bytes.size() - offset, std::numeric_limits<uint16_t>::max());
                const MIDIPacket packet{hostTime, static_cast<uint16_t>(length), bytes.data() + offset};
                handler_(MIDIPacketList{1, &packet});
                offset += length;
            } while (offset < bytes.size());
        }
    }
}
