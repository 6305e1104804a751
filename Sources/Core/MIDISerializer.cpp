/*
 * Parses MIDI bytes one at a time into records that carry a byte, an end-of-message flag and a
 * time. run() sorts each byte by kind; openMessage() starts a message and sets its length, and
 * dataStep() counts data bytes until that length closes it. status is the message now open, while
 * running outlives it so that later data can reopen the same status. Both kinds of output go
 * through the same template and differ only in push_back.
 */
#include "MIDISerializer.h"

namespace {

int64_t dataLength(uint8_t status) {
    // The mask joins 0xC0 and 0xD0, the channel messages with one data byte: 0xD5 & 0xE0 is 0xC0.
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 1 : 2;
    static constexpr int64_t kSystemCommon[3] = {1, 2, 1};  // F1 F2 F3
    if (status >= 0xF1 && status <= 0xF3)
        return kSystemCommon[status - 0xF1];
    return 0;
}

// Fixed storage that counts what does not fit.
struct FixedRecords {
    std::span<KVByte> out;
    size_t count;
    void push_back(const KVByte& record) noexcept {
        if (count < out.size())
            out[count] = record;
        // Counting goes on past the end, which is how the caller learns that records were left
        // out.
        ++count;
    }
};

}  // namespace

std::vector<KVByte> MIDISerializer::process(std::span<const uint8_t> bytes, uint64_t time) {
    std::vector<KVByte> out;
    // Running status with two data bytes turns two bytes into three records. Messages with one
    // data byte can need more, and then the vector grows.
    out.reserve(bytes.size() + bytes.size() / 2);
    process(bytes, time, out);
    return out;
}

void MIDISerializer::process(std::span<const uint8_t> bytes, uint64_t time, std::vector<KVByte>& out) {
    run(bytes, time, out);
}

size_t MIDISerializer::process(std::span<const uint8_t> bytes, uint64_t time, std::span<KVByte> out,
                               size_t count) noexcept {
    FixedRecords records{out, count};
    run(bytes, time, records);
    return records.count;
}

template <typename Out>
void MIDISerializer::run(std::span<const uint8_t> bytes, uint64_t time, Out& out) {
    for (const uint8_t b : bytes) {
        if (b >= 0xF8) {
            // Real-time bytes leave the parser's state alone, so they may fall inside a message;
            // the end flag is set only when none is open.
            out.push_back(KVByte{b, status == 0 && !sysex, time});
        } else if (b < 0x80) {
            if (sysex) {
                out.push_back(KVByte{b, false, time});
            } else if (status != 0) {
                dataStep(b, time, out);
            } else if (running != 0) {
                // After 90 3C 40, the bytes 3E 40 yield 90 3E 40: the status is written back with
                // the time of the data byte that needed it.
                openMessage(running, time, out);
                dataStep(b, time, out);
                ++restored;
            } else {
                // A data byte that belongs to no message is dropped.
                ++discarded;
            }
        } else if (b == 0xF7) {
            if (sysex)
                out.push_back(KVByte{0xF7, true, time});
            else
                ++discarded;
            sysex = false;
            running = 0;
            status = 0;
        } else if (b == 0xF0) {
            running = 0;
            status = 0;
            sysex = true;
            out.push_back(KVByte{0xF0, false, time});
        } else {
            sysex = false;
            // Only channel messages set running status; system common ones cancel it.
            running = b < 0xF0 ? b : 0;
            openMessage(b, time, out);
        }
    }
}

template <typename Out>
void MIDISerializer::openMessage(uint8_t statusByte, uint64_t time, Out& out) {
    status = statusByte;
    position = 0;
    length = dataLength(statusByte);
    // Decided once per message, because dataStep() needs it at the second data byte: 83 3C 40
    // becomes 93 3C 00.
    convertOff = velocityZeroNoteOff && (statusByte & 0xF0) == 0x80;
    const uint8_t x = convertOff ? static_cast<uint8_t>((statusByte & 0x0F) | 0x90) : statusByte;
    out.push_back(KVByte{x, length == 0, time});
    if (length == 0)
        status = 0;
}

template <typename Out>
void MIDISerializer::dataStep(uint8_t byte, uint64_t time, Out& out) {
    position += 1;
    const bool end = position == length;
    out.push_back(KVByte{(position == 2 && convertOff) ? uint8_t{0} : byte, end, time});
    if (end)
        status = 0;
}

// The two counters keep their totals. convertOff needs no reset, since openMessage() sets it
// before dataStep() reads it.
void MIDISerializer::reset() {
    running = 0;
    status = 0;
    position = 0;
    length = 0;
    sysex = false;
}
