// A Standard MIDI File (format 0 or 1, ticks per quarter note) read into its
// channel and system exclusive messages on the file's clock, merged across
// tracks in time order. Meta events are skipped, except tempo, which sets the
// clock. Every length in the file is checked against the bytes that are there,
// so memory stays proportional to the file's size whatever its fields claim.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// What is wrong with a file, in one line.
class MIDIFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// H:MM:SS, as the messages about lengths give times.
std::string clockText(double seconds);

class MIDIFile {
public:
    static constexpr uint64_t kMaxFileBytes = 16u << 20;
    static constexpr uint64_t kMaxSeconds = 2 * 3600;

    struct Message {
        // Exact: microseconds times the file's division, as the tempo map gives them.
        uint64_t time;
        uint32_t offset;  // into the message bytes
        uint32_t length;
    };

    // Both throw MIDIFileError.
    static MIDIFile parse(std::span<const uint8_t> bytes);
    static MIDIFile load(const std::string& path);

    uint16_t format() const { return format_; }
    uint16_t division() const { return division_; }

    // In time order; messages at the same time in track order, then file order.
    const std::vector<Message>& messages() const { return messages_; }
    // A channel message with its status byte, even where the file used running
    // status; a system exclusive event with its F0; an F7 escape's bytes as they are.
    std::span<const uint8_t> bytes(const Message& m) const {
        return std::span<const uint8_t>(data_).subspan(m.offset, m.length);
    }
    double seconds(const Message& m) const;
    // The first sample at or after the message's time at `rate` samples per second.
    uint64_t sample(const Message& m, uint32_t rate) const;

private:
    struct TempoChange {
        uint64_t tick;
        uint32_t microsecondsPerQuarter;
    };

    void parseTrack(std::span<const uint8_t> track, size_t fileOffset, int index, std::vector<TempoChange>& tempos);
    void applyTempoMap(std::vector<TempoChange>& tempos);

    uint16_t format_ = 0;
    uint16_t division_ = 0;
    std::vector<Message> messages_;
    std::vector<uint8_t> data_;
};
