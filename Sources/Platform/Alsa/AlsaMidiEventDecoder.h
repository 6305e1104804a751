// Turns sequencer events into MIDI bytes with alsa-lib's own decoder, one
// complete message per event: running status is never left out, and a
// system exclusive event comes out whole however long it is, so a message
// sent in chunks arrives as the chunks' bytes in order.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <span>
#include <vector>

class AlsaMidiEventDecoder {
public:
    AlsaMidiEventDecoder();  // throws std::bad_alloc
    ~AlsaMidiEventDecoder();

    AlsaMidiEventDecoder(const AlsaMidiEventDecoder&) = delete;
    AlsaMidiEventDecoder& operator=(const AlsaMidiEventDecoder&) = delete;

    // The event's bytes, valid until the next call; empty for events that
    // carry no MIDI (subscriptions, queue control, ...).
    std::span<const uint8_t> decode(const snd_seq_event_t& event);

private:
    snd_midi_event_t* parser_ = nullptr;
    std::vector<uint8_t> bytes_;
};
