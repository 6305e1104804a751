// Builds Standard MIDI Files byte by byte as the format lays them out, for
// files the tests need, well-formed or not.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace smf {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

inline void be32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// A variable-length quantity; values over 28 bits take more than the format's four bytes.
inline Bytes vlq(uint64_t value) {
    Bytes out{static_cast<uint8_t>(value & 0x7F)};
    while ((value >>= 7) != 0)
        out.insert(out.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
    return out;
}

struct Track {
    Bytes bytes;

    // Delta time, then the event's bytes as given (a channel event may leave out its status).
    Track& event(uint64_t delta, std::initializer_list<uint8_t> b) {
        append(bytes, vlq(delta));
        bytes.insert(bytes.end(), b);
        return *this;
    }
    Track& tempo(uint64_t delta, uint32_t microsecondsPerQuarter) {
        return event(delta, {0xFF, 0x51, 0x03, static_cast<uint8_t>(microsecondsPerQuarter >> 16),
                             static_cast<uint8_t>(microsecondsPerQuarter >> 8),
                             static_cast<uint8_t>(microsecondsPerQuarter)});
    }
    // F0 or F7 with its length, then `body`.
    Track& sysex(uint64_t delta, uint8_t kind, const Bytes& body) {
        append(bytes, vlq(delta));
        bytes.push_back(kind);
        append(bytes, vlq(body.size()));
        append(bytes, body);
        return *this;
    }
    Track& end(uint64_t delta = 0) { return event(delta, {0xFF, 0x2F, 0x00}); }
};

inline Bytes chunk(const char* id, const Bytes& body, std::optional<uint32_t> claimedLength = std::nullopt) {
    Bytes out(id, id + 4);
    be32(out, claimedLength.value_or(static_cast<uint32_t>(body.size())));
    append(out, body);
    return out;
}

inline Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
    return chunk("MThd", {static_cast<uint8_t>(format >> 8), static_cast<uint8_t>(format),
                          static_cast<uint8_t>(tracks >> 8), static_cast<uint8_t>(tracks),
                          static_cast<uint8_t>(division >> 8), static_cast<uint8_t>(division)});
}

inline Bytes file(uint16_t format, uint16_t division, const std::vector<Track>& tracks) {
    Bytes out = header(format, static_cast<uint16_t>(tracks.size()), division);
    for (const Track& t : tracks)
        append(out, chunk("MTrk", t.bytes));
    return out;
}

}  // namespace smf
