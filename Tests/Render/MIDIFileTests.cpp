// What the reader makes of well-formed files the line tests do not cover.
#include "MIDIFile.h"
#include "SMFWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Read {
    std::vector<uint8_t> bytes;
    double seconds;

    // Times are compared for exact equality, so the expected seconds must be values a double holds
    // exactly, as 0.25, 0.375 and 0.5 are.
    bool operator==(const Read&) const = default;
};

// GoogleTest picks this up to show the messages in hex when a case fails.
std::ostream& operator<<(std::ostream& os, const Read& r) {
    os << r.seconds << " s:";
    for (const uint8_t b : r.bytes)
        os << ' ' << std::hex << static_cast<int>(b) << std::dec;
    return os;
}

struct ReaderCase {
    const char* name;
    smf::Bytes file;
    std::vector<Read> expected;
};

std::vector<ReaderCase> readerCases() {
    smf::Track note;
    note.event(0, {0x90, 0x3C, 0x64}).event(96, {0x80, 0x3C, 0x40}).end();
    smf::Bytes unknownChunk = smf::header(0, 1, 96);
    // The header counts one track though two chunks follow. The foreign payload itself begins with
    // the letters MTrk, so a reader that searched for the next id instead of skipping by length
    // would take it for a track.
    smf::append(unknownChunk, smf::chunk("XFIH", {0x4D, 0x54, 0x72, 0x6B, 0xFF}));
    smf::append(unknownChunk, smf::chunk("MTrk", note.bytes));

    smf::Track acrossMeta;
    // The last event carries no status byte: 3C 00 must still be read under the 0x90 from before
    // the text event.
    acrossMeta.event(0, {0x90, 0x3C, 0x64}).event(96, {0xFF, 0x01, 0x03, 'a', 'b', 'c'}).event(0, {0x3C, 0x00}).end();

    smf::Track afterEnd;
    // An F2 status is refused when it is read, so this case passes only if parsing ends at the
    // end-of-track event.
    afterEnd.event(0, {0xC0, 0x05}).end().event(0, {0xF2, 0x00});

    smf::Track escapes;
    // An F7 event passes its payload on without an F0 in front, and the empty one yields no
    // message. At the default tempo 48 of 96 ticks last 0.25 s.
    escapes.sysex(0, 0xF7, {0xF8}).sysex(48, 0xF7, {0xF0, 0x43, 0xF7}).sysex(48, 0xF7, {});
    escapes.event(0, {0xC1, 0x02}).end();

    // A tempo change in a later track sets the clock of every track, and of
    // two changes at one tick the last holds: 48 ticks at 500000 us, then 48
    // at 250000 us, per 96-tick quarter note.
    smf::Track melody;
    melody.event(96, {0x90, 0x40, 0x50}).end();
    smf::Track tempo;
    tempo.tempo(48, 900000).tempo(0, 250000).end();

    return {
        {"SkipsChunksOfOtherTypes", unknownChunk, {{{0x90, 0x3C, 0x64}, 0.0}, {{0x80, 0x3C, 0x40}, 0.5}}},
        {"KeepsRunningStatusAcrossMetaEvents", smf::file(0, 96, {acrossMeta}),
         {{{0x90, 0x3C, 0x64}, 0.0}, {{0x90, 0x3C, 0x00}, 0.5}}},
        {"StopsAtEndOfTrack", smf::file(0, 96, {afterEnd}), {{{0xC0, 0x05}, 0.0}}},
        {"PassesEscapedBytesAsTheyAre", smf::file(0, 96, {escapes}),
         {{{0xF8}, 0.0}, {{0xF0, 0x43, 0xF7}, 0.25}, {{0xC1, 0x02}, 0.5}}},
        {"TakesTheTempoMapFromAnyTrack", smf::file(1, 96, {melody, tempo}), {{{0x90, 0x40, 0x50}, 0.375}}},
    };
}

class Reader : public testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, ReadsTheMessagesAtTheirTimes) {
    const MIDIFile file = MIDIFile::parse(GetParam().file);
    std::vector<Read> read;
    for (const MIDIFile::Message& m : file.messages()) {
        const auto bytes = file.bytes(m);
        read.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), file.seconds(m)});
    }
    EXPECT_EQ(read, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(WellFormedFiles, Reader, testing::ValuesIn(readerCases()),
                         [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

}  // namespace
