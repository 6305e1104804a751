// Any byte stream through the serializer, in batches of any size, with the
// Note Off rewrite on or off: the records must form well-formed messages.
#include "MIDISerializer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Trapping makes a broken rule end the process as a crash, which the fuzzer reports together with
// the input that caused it.
[[noreturn]] void fail(const char* what, size_t at) {
    std::fprintf(stderr, "serializer output malformed at record %zu: %s\n", at, what);
    __builtin_trap();
}

// Counts the data bytes that follow a status byte. The mask 0xE0 folds 0xC0 and 0xD0 together, so
// 0xC5 and 0xD5 give 1 while 0x95 gives 2. The caller handles 0xF0, 0xF7 and the real-time bytes
// before asking.
int dataLength(uint8_t status) {
    if (status >= 0x80 && status <= 0xEF)
        return (status & 0xE0) == 0xC0 ? 1 : 2;
    if (status == 0xF1 || status == 0xF3)
        return 1;
    if (status == 0xF2)
        return 2;
    return 0;
}

// Walks the records as a receiver would and checks each message's shape.
void checkOutput(const std::vector<KVByte>& out, bool rewrite) {
    // Zero means that no message is open. It is cleared after each complete message, so a data
    // byte relying on running status is caught below.
    uint8_t status = 0;
    int need = 0;
    int have = 0;
    bool sysex = false;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t b = out[i].byte;
        const bool end = out[i].messageEnd;
        // Tested first because a real-time byte may fall inside another message; without the end
        // flag it leaves the counts untouched.
        if (b >= 0xF8) {
            // A stray F7 in the input closes an open message without a trace
            // in the output; a real-time byte flagged as an end tells us so.
            if (end) {
                status = 0;
                sysex = false;
            } else if (status == 0 && !sysex) {
                fail("real-time byte between messages not flagged as an end", i);
            }
        } else if (b == 0xF0) {
            if (end)
                fail("F0 ends a message", i);
            sysex = true;
            status = 0;
        } else if (b == 0xF7) {
            if (!sysex || !end)
                fail("F7 outside exclusive or not ending it", i);
            sysex = false;
        } else if (b >= 0x80) {
            if (rewrite && (b & 0xF0) == 0x80)
                fail("Note Off left in place with the rewrite on", i);
            // Another status byte may cut exclusive data short, so a missing F7 is accepted here.
            sysex = false;
            status = b;
            need = dataLength(b);
            have = 0;
            if (end != (need == 0))
                fail("status byte end flag", i);
            if (need == 0)
                status = 0;
        } else {
            if (sysex) {
                if (end)
                    fail("exclusive data ends a message", i);
                continue;
            }
            if (status == 0)
                fail("data byte outside a message (running status not re-inserted)", i);
            have += 1;
            // For 90 3C 64, need is 2: 3C must not carry the end flag and 64 must.
            if (end != (have == need))
                fail("end flag on a data byte", i);
            if (have == need)
                status = 0;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const bool rewrite = (data[0] & 1) != 0;
    MIDISerializer serializer;
    serializer.velocityZeroNoteOff = rewrite;
    std::vector<KVByte> out;
    std::vector<uint8_t> realTimeIn, realTimeOut;
    size_t pos = 2;
    // Byte 0 picks the rewrite and byte 1 a base batch size of 1 to 16; the stream starts at byte
    // 2.
    const size_t chunk = data[1] % 16 + 1;
    while (pos < size) {
        // The size varies with the position, so messages get cut at different places. With chunk
        // 4, a batch at position 2 takes 6 bytes, if that many are left.
        const size_t n = std::min(chunk + (pos % 3), size - pos);
        const std::vector<uint8_t> batch(data + pos, data + pos + n);
        const size_t before = out.size();
        // The position doubles as the host time, giving each batch its own stamp to check.
        serializer.process(batch, pos, out);
        for (size_t i = before; i < out.size(); ++i) {
            if (out[i].hostTime != pos)
                fail("record time differs from the batch time", i);
        }
        for (const uint8_t b : batch) {
            if (b >= 0xF8)
                realTimeIn.push_back(b);
        }
        pos += n;
    }
    for (const auto& r : out) {
        if (r.byte >= 0xF8)
            realTimeOut.push_back(r.byte);
    }
    if (realTimeIn != realTimeOut)
        fail("real-time bytes not passed through in order", 0);
    checkOutput(out, rewrite);
    return 0;
}
