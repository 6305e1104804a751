// Turns an incoming MIDI byte stream into the engine's queue records:
// running status re-inserted, message ends marked, real-time bytes passed
// through where they arrived, stray data dropped. Stateful across calls;
// used on the transport queue only.
#pragma once

#include "TransportCore.h"

#include <cstdint>
#include <span>
#include <vector>

class MIDISerializer {
public:
    // Rewrite Note Off as Note On with velocity 0.
    bool velocityZeroNoteOff = false;

    // Every input byte makes one record, except these: bytes that made none
    // (data outside any message, an end of system exclusive outside one), and
    // records no input byte carried (a status written back for running status).
    uint64_t discarded = 0;
    uint64_t restored = 0;

    // Every record carries `time` unchanged.
    std::vector<KVByte> process(std::span<const uint8_t> bytes, uint64_t time);
    // The same, appending to `out`.
    void process(std::span<const uint8_t> bytes, uint64_t time, std::vector<KVByte>& out);

    // Back to idle with no running status; the Note Off setting stays.
    void reset();

    // True when no message and no system exclusive is open and no running status is in force.
    bool idle() const { return running == 0 && status == 0 && !sysex; }

private:
    void openMessage(uint8_t statusByte, uint64_t time, std::vector<KVByte>& out);
    void dataStep(uint8_t byte, uint64_t time, std::vector<KVByte>& out);

    uint8_t running = 0;
    uint8_t status = 0;
    int64_t position = 0;
    int64_t length = 0;
    bool sysex = false;
    bool convertOff = false;
};
