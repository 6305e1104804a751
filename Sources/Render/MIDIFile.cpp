/*
 * Reads a Standard MIDI File into one time-ordered list of messages whose bytes sit together in
 * data_. load() brings the file into memory and hands it to parse(), which checks the header,
 * walks the chunks and gives each track to parseTrack(). That appends messages stamped with ticks
 * and collects tempo changes in a list shared by the tracks. applyTempoMap() has to wait for the
 * last track, because a tempo found in one track governs the others; it then sorts both lists and
 * replaces ticks with time. seconds() and sample() are meaningful only after that step.
 */
#include "MIDIFile.h"

#include "FileKind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kDefaultTempo = 500000;  // 120 quarter notes a minute

uint32_t be16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

// Chunk fields are big-endian. Each byte is widened before the shift, since a plain int shifted by
// 24 could run into the sign bit.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

std::string hex(uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// Program Change (0xC0) and Channel Pressure (0xD0) carry one data byte, the other channel
// messages two: 0xD3 & 0xE0 is 0xC0, 0x93 & 0xE0 is 0x80. Meant for 0x80 to 0xEF only;
// parseTrack() sorts out higher statuses first.
int dataLength(uint8_t status) {
    return (status & 0xE0) == 0xC0 ? 1 : 2;
}

// Reads one track's bytes front to back; every read is checked against the end.
class TrackReader {
public:
    TrackReader(std::span<const uint8_t> bytes, size_t fileOffset, int index)
        : bytes_(bytes), fileOffset_(fileOffset), index_(index) {}

    bool atEnd() const { return position_ >= bytes_.size(); }

    uint8_t byte() {
        if (atEnd())
            fail("the track ends inside an event");
        return bytes_[position_++];
    }
    uint8_t peek() {
        if (atEnd())
            fail("the track ends inside an event");
        return bytes_[position_];
    }

    // A variable-length quantity: at most four bytes, 28 bits.
    uint32_t quantity() {
        const size_t start = position_;
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t b = byte();
            // Seven bits a byte, highest first, the top bit meaning that more follow: 81 48 gives
            // 1 * 128 + 72 = 200.
            value = value << 7 | (b & 0x7F);
            if ((b & 0x80) == 0)
                return value;
        }
        // Steps back so that the error names the byte where the number begins, not the one after
        // it.
        position_ = start;
        fail("a variable-length number runs over 4 bytes");
    }

    std::span<const uint8_t> take(uint32_t length) {
        // Compared with what is left rather than by adding to position_, so a huge length cannot
        // wrap. position_ never exceeds the size, which keeps the subtraction from going below 0.
        if (length > bytes_.size() - position_)
            fail("an event of " + std::to_string(length) + " bytes runs past the track's end");
        const auto out = bytes_.subspan(position_, length);
        position_ += length;
        return out;
    }

    // Tracks are counted from 1 for the reader, and the byte is a position in the whole file, not
    // in the track.
    [[noreturn]] void fail(const std::string& what) const {
        throw MIDIFileError("track " + std::to_string(index_ + 1) + ", byte " +
                            std::to_string(fileOffset_ + position_) + ": " + what);
    }

private:
    std::span<const uint8_t> bytes_;
    size_t fileOffset_;
    int index_;
    size_t position_ = 0;
};

}  // namespace

// Fractions of a second are dropped: 3725.9 gives 1:02:05.
std::string clockText(double seconds) {
    const auto whole = static_cast<uint64_t>(seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60));
    return text;
}

MIDIFile MIDIFile::load(const std::string& path) {
    // Without O_NONBLOCK a FIFO would hold the open until a writer came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw MIDIFileError("cannot open: " + std::string(std::strerror(errno)));
    std::vector<uint8_t> bytes;
    // The descriptor has no owner object, so errors in here pass through the catch, which closes
    // it and throws them on.
    try {
        struct stat info {};
        // Asks about the open descriptor, not the path, so the type and size belong to the very
        // file that is read.
        if (::fstat(fd, &info) != 0)
            throw MIDIFileError("cannot read: " + std::string(std::strerror(errno)));
        if (!S_ISREG(info.st_mode))
            throw MIDIFileError(std::string("this is ") + fileKind(info.st_mode) + ", not a MIDI file");
        // Checked before the buffer is sized, so that an enormous file costs no memory.
        if (static_cast<uint64_t>(info.st_size) > kMaxFileBytes)
            throw MIDIFileError("the file is larger than " + std::to_string(kMaxFileBytes >> 20) +
                                " MiB, more than a MIDI file holds");
        bytes.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        // read() may return less than asked for or be interrupted by a signal, so it repeats until
        // the size is reached or the file ends.
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw MIDIFileError("cannot read: " + std::string(std::strerror(errno)));
            if (got == 0)
                break;  // shortened while being read: parse what is there
            done += static_cast<size_t>(got);
        }
        bytes.resize(done);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return parse(bytes);
}

MIDIFile MIDIFile::parse(std::span<const uint8_t> bytes) {
    if (bytes.empty())
        throw MIDIFileError("the file is empty");
    if (bytes.size() > kMaxFileBytes)
        throw MIDIFileError("the file is larger than " + std::to_string(kMaxFileBytes >> 20) +
                            " MiB, more than a MIDI file holds");
    if (bytes.size() < 8 || std::memcmp(bytes.data(), "MThd", 4) != 0)
        throw MIDIFileError("not a Standard MIDI File: it does not begin with an MThd header");
    const uint32_t headerLength = be32(bytes.data() + 4);
    // The three header fields take 6 bytes. A longer header is accepted and the rest of it
    // skipped, as position starts after headerLength bytes.
    if (headerLength < 6 || headerLength > bytes.size() - 8)
        throw MIDIFileError("the header chunk is cut short: the file ends inside it");

    MIDIFile file;
    const uint8_t* header = bytes.data() + 8;
    file.format_ = static_cast<uint16_t>(be16(header));
    const uint32_t declaredTracks = be16(header + 2);
    file.division_ = static_cast<uint16_t>(be16(header + 4));
    if (file.format_ == 2)
        throw MIDIFileError("format 2 (independent sequences) is not supported; save it as format 0 or 1");
    if (file.format_ > 2)
        throw MIDIFileError("unknown file format " + std::to_string(file.format_));
    if (declaredTracks == 0)
        throw MIDIFileError("the header declares no tracks");
    // With the top bit set the field counts frames and ticks per second, which the tempo
    // arithmetic does not cover.
    if ((file.division_ & 0x8000) != 0)
        throw MIDIFileError("SMPTE time division is not supported; save the file with ticks per quarter note");
    // seconds() and sample() divide by this value, so 0 must not get past here.
    if (file.division_ == 0)
        throw MIDIFileError("the header gives 0 ticks per quarter note");

    // Every message takes at least as many bytes of the file as it has here:
    // a status written back for running status stands where a delta time was.
    file.data_.reserve(bytes.size());
    std::vector<TempoChange> tempos;
    size_t position = 8 + headerLength;
    uint32_t tracks = 0;
    // Only MTrk chunks raise the count, and whatever follows the declared number of tracks is not
    // read. position stays within the file, because each length is checked before it is added; the
    // subtractions below depend on that.
    while (tracks < declaredTracks) {
        if (bytes.size() - position < 8) {
            throw MIDIFileError("the header declares " + std::to_string(declaredTracks) +
                                " tracks, but the file ends after " + std::to_string(tracks));
        }
        const uint8_t* chunk = bytes.data() + position;
        const uint32_t length = be32(chunk + 4);
        if (length > bytes.size() - position - 8) {
            throw MIDIFileError("the chunk at byte " + std::to_string(position) + " claims " + std::to_string(length) +
                                " bytes, but only " + std::to_string(bytes.size() - position - 8) + " follow");
        }
        // Chunks of other types are skipped, as the format asks.
        if (std::memcmp(chunk, "MTrk", 4) == 0)
            file.parseTrack(bytes.subspan(position + 8, length), position + 8, static_cast<int>(tracks++), tempos);
        position += 8 + static_cast<size_t>(length);
    }
    file.applyTempoMap(tempos);
    return file;
}

void MIDIFile::parseTrack(std::span<const uint8_t> track, size_t fileOffset, int index,
                          std::vector<TempoChange>& tempos) {
    TrackReader in(track, fileOffset, index);
    // While parsing, a message's time holds its tick.
    uint64_t tick = 0;
    uint8_t running = 0;
    // Appends prefix and body as one message at the current tick. Offsets fit 32 bits because
    // parse() limits the file to 16 MiB and the messages take no more bytes than the file.
    auto add = [&](std::span<const uint8_t> prefix, std::span<const uint8_t> body) {
        const auto offset = static_cast<uint32_t>(data_.size());
        data_.insert(data_.end(), prefix.begin(), prefix.end());
        data_.insert(data_.end(), body.begin(), body.end());
        messages_.push_back(Message{tick, offset, static_cast<uint32_t>(data_.size() - offset)});
    };
    while (!in.atEnd()) {
        // Delta times count from the previous event of any kind, so skipped meta events move the
        // tick too. The sum has 64 bits since many 28-bit deltas can pass 32.
        tick += in.quantity();
        // Only looked at, not taken: under running status this byte is already the first data
        // byte.
        const uint8_t lead = in.peek();
        if (lead == 0xFF) {
            in.byte();
            const uint8_t type = in.byte();
            const auto body = in.take(in.quantity());
            if (type == 0x2F)
                return;  // End of Track: what follows belongs to no event
            if (type == 0x51) {
                if (body.size() != 3)
                    in.fail("a tempo event of " + std::to_string(body.size()) + " bytes instead of 3");
                // Three bytes, highest first: 07 A1 20 is 500000 microseconds per quarter note.
                const uint32_t tempo = static_cast<uint32_t>(body[0]) << 16 | static_cast<uint32_t>(body[1]) << 8 |
                                       body[2];
                if (tempo == 0)
                    in.fail("a tempo of 0 microseconds per quarter note");
                tempos.push_back(TempoChange{tick, tempo});
            }
        } else if (lead == 0xF0 || lead == 0xF7) {
            in.byte();
            // The length in the file does not count the F0 itself, which is why add() puts it back
            // in front.
            const auto body = in.take(in.quantity());
            const uint8_t start[1] = {0xF0};
            // F0 starts a system exclusive message; F7 escapes bytes that go out as they are.
            if (lead == 0xF0)
                add(start, body);
            else if (!body.empty())
                add({}, body);
        } else if (lead > 0xF0) {
            in.fail("status " + hex(lead) + " has no place in a MIDI file");
        } else {
            // A new status is remembered for the events after it. After 90 3C 40, an event of just
            // 3C 00 is stored as 90 3C 00.
            if (lead >= 0x80) {
                running = lead;
                in.byte();
            } else if (running == 0) {
                in.fail("data byte " + hex(lead) + " without a status");
            }
            uint8_t message[3] = {running};
            const auto length = static_cast<size_t>(dataLength(running));
            for (size_t i = 1; i <= length; ++i) {
                // Looks before taking, so that the error position is that of the offending byte.
                if (in.peek() >= 0x80)
                    in.fail("status " + hex(in.peek()) + " where a data byte of " + hex(running) + " belongs");
                message[i] = in.byte();
            }
            add(std::span<const uint8_t>(message, length + 1), {});
        }
    }
}

void MIDIFile::applyTempoMap(std::vector<TempoChange>& tempos) {
    // Messages arrive track by track, and only a stable sort keeps that order among equal ticks.
    std::stable_sort(messages_.begin(), messages_.end(),
                     [](const Message& a, const Message& b) { return a.time < b.time; });
    // At one tick, the last tempo change in track order holds.
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
    // Time is kept as ticks times tempo, that is microseconds times division_, which needs no
    // rounding. The limit is scaled alike: 7200 * 1000000 * 480 at 480 ticks a quarter note.
    const auto limit = static_cast<unsigned __int128>(kMaxSeconds) * 1'000'000u * division_;
    unsigned __int128 segmentTime = 0;
    uint64_t segmentTick = 0;
    uint32_t tempo = kDefaultTempo;
    size_t next = 0;
    for (Message& m : messages_) {
        const uint64_t tick = m.time;
        // Both lists are sorted, so next only moves forward and one pass is enough. Tempo changes
        // after the last message are not reached.
        while (next < tempos.size() && tempos[next].tick <= tick) {
            // Closes the stretch at the old tempo before the new one takes over. With 480 ticks a
            // quarter note, 500000 up to tick 480 and 250000 from there, a message at tick 960
            // gets 240000000 + 120000000, which is 0.75 s.
            segmentTime += static_cast<unsigned __int128>(tempos[next].tick - segmentTick) * tempo;
            segmentTick = tempos[next].tick;
            tempo = tempos[next].microsecondsPerQuarter;
            ++next;
        }
        const unsigned __int128 time = segmentTime + static_cast<unsigned __int128>(tick - segmentTick) * tempo;
        // The sum has 128 bits because ticks times tempo can pass 64 before this check. Below the
        // limit the value fits the 64-bit field it is stored in.
        if (time > limit) {
            const double seconds = static_cast<double>(time) / 1e6 / division_;
            throw MIDIFileError("an event at tick " + std::to_string(tick) + " comes " + clockText(seconds) +
                                " after the start; files longer than " + std::to_string(kMaxSeconds / 3600) +
                                " hours are refused");
        }
        m.time = static_cast<uint64_t>(time);
    }
}

double MIDIFile::seconds(const Message& m) const {
    return static_cast<double>(m.time) / 1e6 / division_;
}

uint64_t MIDIFile::sample(const Message& m, uint32_t rate) const {
    // Adding perSecond - 1 rounds the division up, so a message never comes early: 100.2 samples
    // become 101, exactly 100 stay 100. A late message in a file of large division, times 192000,
    // would overflow 64 bits.
    const auto perSecond = static_cast<unsigned __int128>(1'000'000u) * division_;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(m.time) * rate + perSecond - 1) / perSecond);
}
