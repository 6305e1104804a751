// Turns an incoming MIDI byte stream into the engine's queue records:
// running status re-inserted, message ends marked, real-time bytes passed
// through where they arrived, stray data dropped. Stateful across calls; used
// by one thread at a time. The span form allocates nothing: the render thread
// uses it.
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
    // The same into fixed storage: writes from `out[count]` on and returns the
    // new count; records beyond `out` are counted but not written, so a result
    // above out.size() means the batch did not fit. No allocation.
    size_t process(std::span<const uint8_t> bytes, uint64_t time, std::span<KVByte> out, size_t count) noexcept;

    // Back to idle with no running status; the Note Off setting stays.
    void reset();

    // True when no message and no system exclusive is open and no running status is in force.
    bool idle() const { return running == 0 && status == 0 && !sysex; }

private:
    template <typename Out>
    void run(std::span<const uint8_t> bytes, uint64_t time, Out& out);
    template <typename Out>
    void openMessage(uint8_t statusByte, uint64_t time, Out& out);
    template <typename Out>
    void dataStep(uint8_t byte, uint64_t time, Out& out);

    uint8_t running = 0;
    uint8_t status = 0;
    int64_t position = 0;
    int64_t length = 0;
    bool sysex = false;
    bool convertOff = false;
};
