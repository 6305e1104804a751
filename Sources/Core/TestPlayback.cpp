/*
 * Counts the open Note Ons per channel and note, remembers which channels are bent, and writes the
 * messages that undo both. delivered() updates this state one message at a time, silence() only
 * reads it, and clear() resets it, so calling silence() twice without clear() writes the same
 * bytes again.
 */
#include "TestPlayback.h"

void TestPlayback::delivered(std::span<const uint8_t> message) noexcept {
    if (message.size() != 3)
        return;
    const uint8_t channel = message[0] & 0x0F;
    const uint8_t kind = message[0] & 0xF0;
    if (kind == 0x90 || kind == 0x80) {
        // Masking the note keeps the index inside the 2048 counters whatever the data byte holds.
        uint8_t& count = outstanding_[channel * 128u + (message[1] & 0x7F)];
        // A Note On with velocity 0 is a Note Off in MIDI, so it takes the counting-down branch.
        if (kind == 0x90 && message[2] != 0) {
            if (count < kMostCounted)
                ++count;
        } else if (count > 0) {
            // Guarded above, so an unmatched Note Off cannot wrap the counter from 0 to 255.
            --count;
        }
    } else if (kind == 0xE0) {
        bent_[channel] = !(message[1] == 0 && message[2] == 0x40);
    }
}

size_t TestPlayback::silence(std::span<uint8_t, kSilenceBytes> out) const noexcept {
    size_t n = 0;
    for (uint32_t key = 0; key < outstanding_.size(); ++key) {
        for (uint8_t i = 0; i < outstanding_[key]; ++i) {
            // The key is channel * 128 + note: key 300 yields channel 2 and note 44.
            out[n++] = static_cast<uint8_t>(0x80 | (key >> 7));
            out[n++] = static_cast<uint8_t>(key & 0x7F);
            out[n++] = 0;
        }
    }
    for (uint8_t channel = 0; channel < 16; ++channel) {
        if (!bent_[channel])
            continue;
        out[n++] = static_cast<uint8_t>(0xE0 | channel);
        out[n++] = 0x00;
        out[n++] = 0x40;
    }
    return n;
}

void TestPlayback::clear() noexcept {
    outstanding_.fill(0);
    bent_.fill(false);
}
