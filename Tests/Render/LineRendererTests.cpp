// The offline line against sigrok's decoders and against the live adapter:
// a file with notes, running status, system exclusive (whole and split by an
// F7 escape), chords across two tracks and tempo changes.
#include "LineRenderer.h"
#include "MIDIFile.h"
#include "Rendering.h"
#include "SMFWriter.h"
#include "SigrokDecoder.h"
#include "TransportHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kDivision = 96;

struct Expected {
    uint64_t tick;
    smf::Bytes bytes;  // as the line carries them: running status written out
    bool continuation = false;  // the rest of a system exclusive message already under way
};

// The song's messages in the order the line must carry them: by time, and at
// one time by track, then by order in the track.
const std::vector<Expected> kSong = {
    {0, {0x90, 0x3C, 0x64}},
    {48, {0x90, 0x3E, 0x64}},
    {96, {0x80, 0x3C, 0x40}},
    {100, {0x91, 0x30, 0x60}},
    {144, {0x80, 0x3E, 0x40}},
    {192, {0xC0, 0x05}},
    {200, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
    {240, {0x90, 0x40, 0x50}},
    {240, {0x90, 0x43, 0x50}},
    {240, {0x81, 0x30, 0x00}},
    {260, {0xB0, 0x07, 0x64}},
    {270, {0xB0, 0x0A, 0x20}},
    {300, {0xF0, 0x43, 0x12, 0x00}},
    {310, {0x34, 0xF7}, true},
    {330, {0xE0, 0x00, 0x40}},
    {360, {0x80, 0x40, 0x00}},
    {360, {0x80, 0x43, 0x00}},
};

smf::Bytes songFile() {
    smf::Track tempo;
    tempo.tempo(0, 500000).tempo(192, 400000).tempo(96, 333333).end();
    smf::Track one;
    one.event(0, {0x90, 0x3C, 0x64})
        .event(48, {0x3E, 0x64})
        .event(48, {0x80, 0x3C, 0x40})
        .event(48, {0x3E, 0x40})
        .event(48, {0xC0, 0x05})
        .sysex(8, 0xF0, {0x7E, 0x7F, 0x09, 0x01, 0xF7})
        .event(40, {0x90, 0x40, 0x50})
        .event(0, {0x43, 0x50})
        .event(20, {0xB0, 0x07, 0x64})
        .event(10, {0x0A, 0x20})
        .sysex(30, 0xF0, {0x43, 0x12, 0x00})
        .sysex(10, 0xF7, {0x34, 0xF7})
        .event(20, {0xE0, 0x00, 0x40})
        .event(30, {0x80, 0x40, 0x00})
        .event(0, {0x80, 0x43, 0x00})
        .end();
    smf::Track two;
    two.event(100, {0x91, 0x30, 0x60}).event(140, {0x81, 0x30, 0x00}).end();
    return smf::file(1, kDivision, {tempo, one, two});
}

// The tempo map of the song: microseconds times the division at `tick`.
uint64_t songTime(uint64_t tick) {
    if (tick <= 192)
        return tick * 500000;
    if (tick <= 288)
        return 192 * 500000 + (tick - 192) * 400000;
    return 192 * 500000 + 96 * 400000 + (tick - 288) * 333333;
}

// The lead, then the first sample at or after the tick's time.
uint64_t songSample(uint64_t tick, uint32_t rate) {
    const uint64_t perSecond = uint64_t{kDivision} * 1'000'000;
    return rate / 10 + (songTime(tick) * rate + perSecond - 1) / perSecond;
}

Rendered renderAll(const MIDIFile& file, const LineOptions& options) {
    LineRenderer renderer(file, options);
    Rendered out;
    while (renderer.next()) {
        out.left.insert(out.left.end(), renderer.left().begin(), renderer.left().end());
        out.right.insert(out.right.end(), renderer.right().begin(), renderer.right().end());
    }
    return out;
}

struct LineCase {
    uint32_t rate;
    PulseStrategy strategy;
};

std::ostream& operator<<(std::ostream& os, const LineCase& c) {
    return os << c.rate << " Hz, " << title(c.strategy);
}

class SongLine : public testing::TestWithParam<LineCase> {
protected:
    LineOptions options() const {
        LineOptions o;
        o.rate = GetParam().rate;
        o.strategy = GetParam().strategy;
        return o;
    }
    MIDIFile file = MIDIFile::parse(songFile());
};

// With the default 5 ms spacing, a message starts at its time in the file, or
// 5 ms after the start of the message before it if that is later (as in a
// chord); the rest of a system exclusive message is no new message and goes
// at its own time. Every message here is shorter on the line than 5 ms, so
// the spacing, not the length, is what holds one back.
TEST_P(SongLine, DecodesAsTheFileWithEachMessageAtItsTimeThenThePanic) {
    const uint32_t rate = GetParam().rate;
    const Rendered line = renderAll(file, options());
    const std::vector<uint8_t> levels = lineLevels(line.left, line.right);
    const DecodedLine decoded = decodeLine(levels, rate);

    std::vector<uint8_t> expectedBytes;
    for (const Expected& m : kSong)
        expectedBytes.insert(expectedBytes.end(), m.bytes.begin(), m.bytes.end());
    const std::vector<uint8_t> panic = completePanic();
    expectedBytes.insert(expectedBytes.end(), panic.begin(), panic.end());
    ASSERT_EQ(decoded.values(), expectedBytes);
    EXPECT_TRUE(decoded.warnings.empty()) << decoded.warnings.front();

    const auto spacing = static_cast<uint64_t>(std::ceil(rate * 0.005));
    uint64_t previousStart = 0;
    size_t first = 0;
    for (const Expected& m : kSong) {
        uint64_t expected = songSample(m.tick, rate);
        if (!m.continuation && first > 0)
            expected = std::max(expected, previousStart + spacing);
        const uint64_t start = frameStart(levels, decoded.bytes[first].startSample);
        EXPECT_EQ(start, expected) << "message at tick " << m.tick << " (byte " << first << ")";
        if (!m.continuation)
            previousStart = start;
        first += m.bytes.size();
    }
    // The Panic follows once the last message is out, as soon as the spacing lets it.
    EXPECT_EQ(frameStart(levels, decoded.bytes[first].startSample), previousStart + spacing);

    // The lead and the tail are idle line.
    const size_t tenth = rate / 10;
    EXPECT_EQ(frameStart(levels, decoded.bytes.front().startSample), tenth);
    const auto lastOn = std::find(levels.rbegin(), levels.rend(), 0);
    EXPECT_GE(static_cast<size_t>(lastOn - levels.rbegin()), tenth);
}

// The live adapter on the simulated platform, its output starting at host
// time `origin`: sample n of the live output lines up with sample n of the
// offline line. Each message is stamped half a sample before the sample the
// offline line has it due at, so that the host clock's whole nanoseconds
// cannot move it across a sample boundary; the live engine then makes it due
// at exactly that sample. Compared up to the earliest sample the offline
// line's Panic could begin (the live adapter sends none).
TEST_P(SongLine, DrawsTheSamplesTheLiveAdapterDraws) {
    const uint32_t rate = GetParam().rate;
    const Rendered offline = renderAll(file, options());
    const LineRenderer timing(file, options());

    TransportHarness live(rate, 5.0, 64);
    std::optional<std::string> error = "not started";
    Transport::LineSettings settings;
    settings.pulseStrategy = code(GetParam().strategy);
    live.transport->start(2, rate, settings, [&](std::optional<std::string> result) { error = std::move(result); });
    live.sim.scheduler.runReady();
    ASSERT_FALSE(error) << *error;
    const uint64_t origin = live.sim.clock->now();
    uint64_t lastDue = 0;
    for (const MIDIFile::Message& m : file.messages()) {
        lastDue = timing.dueSample(m);
        const double at = (static_cast<double>(lastDue) - 0.5) * 1e9 / rate;
        const auto bytes = file.bytes(m);
        live.send(std::vector<uint8_t>(bytes.begin(), bytes.end()), origin + static_cast<uint64_t>(std::llround(at)));
    }
    const size_t span = lastDue + static_cast<size_t>(std::ceil(rate * 0.005));
    live.run(static_cast<double>(span) / rate + 0.01);
    ASSERT_GE(live.out.size(), span);
    ASSERT_GE(offline.size(), span);

    size_t differs = std::numeric_limits<size_t>::max();
    for (size_t i = 0; i < span && differs == std::numeric_limits<size_t>::max(); ++i) {
        if (offline.left[i] != live.out.left[i] || offline.right[i] != live.out.right[i])
            differs = i;
    }
    EXPECT_EQ(differs, std::numeric_limits<size_t>::max())
        << "offline " << runs(offline, differs, std::min(span, differs + 40)) << "\nlive    "
        << runs(live.out, differs, std::min(span, differs + 40));
    // Not a comparison of two idle lines.
    EXPECT_EQ(firstOn(live.out), rate / 10);
}

INSTANTIATE_TEST_SUITE_P(RatesAndStrategies, SongLine,
                         testing::Values(LineCase{96000, PulseStrategy::tail},
                                         LineCase{96000, PulseStrategy::fixed3Stop},
                                         LineCase{96000, PulseStrategy::none},
                                         LineCase{192000, PulseStrategy::tail},
                                         LineCase{192000, PulseStrategy::fixed3Stop},
                                         LineCase{192000, PulseStrategy::none}));

struct BytesCase {
    const char* name;
    bool velocityZero;
    std::optional<uint8_t> channel;
    std::vector<uint8_t> expected;
};

class LineBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(LineBytes, CarriesTheMessagesAsTheOptionsAsk) {
    smf::Track track;
    track.event(0, {0x90, 0x3C, 0x64})
        .event(48, {0x80, 0x3C, 0x40})
        .event(48, {0x3C, 0x40})
        .event(48, {0xB0, 0x07, 0x64})
        .sysex(48, 0xF0, {0x7E, 0x7F, 0x09, 0x01, 0xF7})
        .end();
    const MIDIFile file = MIDIFile::parse(smf::file(0, kDivision, {track}));
    LineOptions options;
    options.velocityZeroNoteOff = GetParam().velocityZero;
    options.channel = GetParam().channel;
    const Rendered line = renderAll(file, options);

    std::vector<uint8_t> expected = GetParam().expected;
    const std::vector<uint8_t> panic = completePanic();
    expected.insert(expected.end(), panic.begin(), panic.end());
    EXPECT_EQ(decodeLine(lineLevels(line.left, line.right), options.rate).values(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Options, LineBytes,
    testing::Values(
        BytesCase{"AsInTheFile", false, std::nullopt,
                  {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x40, 0x80, 0x3C, 0x40, 0xB0, 0x07, 0x64, 0xF0, 0x7E, 0x7F, 0x09,
                   0x01, 0xF7}},
        BytesCase{"NoteOffAsVelocityZero", true, std::nullopt,
                  {0x90, 0x3C, 0x64, 0x90, 0x3C, 0x00, 0x90, 0x3C, 0x00, 0xB0, 0x07, 0x64, 0xF0, 0x7E, 0x7F, 0x09,
                   0x01, 0xF7}},
        BytesCase{"OnChannelThree", false, uint8_t{2},
                  {0x92, 0x3C, 0x64, 0x82, 0x3C, 0x40, 0x82, 0x3C, 0x40, 0xB2, 0x07, 0x64, 0xF0, 0x7E, 0x7F, 0x09,
                   0x01, 0xF7}},
        BytesCase{"Both", true, uint8_t{2},
                  {0x92, 0x3C, 0x64, 0x92, 0x3C, 0x00, 0x92, 0x3C, 0x00, 0xB2, 0x07, 0x64, 0xF0, 0x7E, 0x7F, 0x09,
                   0x01, 0xF7}}),
    [](const testing::TestParamInfo<BytesCase>& info) { return std::string(info.param.name); });

// More messages due at once than the engine's queue holds: they are fed as
// the line drains it, every one in order, none dropped.
TEST(LineQueue, DrawsAFileLargerThanTheQueueWhole) {
    smf::Track track;
    track.event(0, {0x90, 0x00, 0x01});
    std::vector<uint8_t> expected = {0x90, 0x00, 0x01};
    constexpr int kNotes = 22000;
    for (int i = 1; i < kNotes; ++i) {
        const auto note = static_cast<uint8_t>(i % 128);
        const auto velocity = static_cast<uint8_t>(1 + i % 127);
        track.event(0, {note, velocity});
        expected.insert(expected.end(), {0x90, note, velocity});
    }
    track.end();
    ASSERT_GT(expected.size(), size_t{KV_RING_SIZE});
    const MIDIFile file = MIDIFile::parse(smf::file(0, kDivision, {track}));
    LineOptions options;
    options.messageIntervalMS = 0.0;
    const Rendered line = renderAll(file, options);

    const std::vector<uint8_t> panic = completePanic();
    expected.insert(expected.end(), panic.begin(), panic.end());
    const DecodedLine decoded = decodeLine(lineLevels(line.left, line.right), options.rate);
    EXPECT_TRUE(decoded.values() == expected) << decoded.values().size() << " bytes decoded, " << expected.size()
                                              << " expected";
}

// The limit is on the line's time, not the file's: messages that queue behind
// each other, held apart by the spacing or long on the line, push the line's
// end past the file's last moment. Decided before a sample is drawn.
struct LimitCase {
    const char* name;
    double lastSecond;  // on the file's clock, where every message of the file is
    int messages;
    smf::Bytes message;
    double spacingMS;
    bool refused;
};

class LineLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(LineLimit, CountsTheQueueAndTheSpacing) {
    const LimitCase& c = GetParam();
    // 120 quarter notes a minute: 192 ticks a second.
    const auto tick = static_cast<uint64_t>(std::llround(c.lastSecond * 2 * kDivision));
    smf::Track track;
    for (int i = 0; i < c.messages; ++i) {
        if (c.message.front() == 0xF0)
            track.sysex(i == 0 ? tick : 0, 0xF0, smf::Bytes(c.message.begin() + 1, c.message.end()));
        else
            track.event(i == 0 ? tick : 0, {c.message[0], c.message[1], c.message[2]});
    }
    track.end();
    const MIDIFile file = MIDIFile::parse(smf::file(0, kDivision, {track}));
    LineOptions options;
    options.messageIntervalMS = c.spacingMS;
    if (!c.refused) {
        EXPECT_NO_THROW(LineRenderer(file, options));
        return;
    }
    try {
        LineRenderer renderer(file, options);
        FAIL() << "a line past two hours was accepted";
    } catch (const RenderError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("the line needs at least 2:0", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("; lines longer than 2 hours are refused"), std::string::npos)
            << e.what();
    }
}

const smf::Bytes kNote = {0x90, 0x3C, 0x64};
const smf::Bytes kLongSysex = [] {
    smf::Bytes bytes(60000, 0x11);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}();

INSTANTIATE_TEST_SUITE_P(
    Render, LineLimit,
    testing::Values(
        // 1:59:50 on the file's clock, then 5 s of notes 5 ms apart.
        LimitCase{"SpacedNotesWithin", 7190, 1000, kNote, 5.0, false},
        // The same, 15 s of them.
        LimitCase{"SpacedNotesPast", 7190, 3000, kNote, 5.0, true},
        // Without spacing the same notes take 3 s.
        LimitCase{"UnspacedNotesWithin", 7190, 3000, kNote, 0.0, false},
        // 20 messages of 60000 bytes from 1:55:00: over 6 minutes of bytes.
        LimitCase{"LongMessagesPast", 6900, 20, kLongSysex, 0.0, true}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// What the limit is judged on, known before rendering, never exceeds the line
// as drawn (a file that fits is never refused) and stays close to it.
TEST_P(SongLine, KnowsALowerBoundOfTheLineBeforeDrawingIt) {
    smf::Track busy;
    for (int i = 0; i < 2000; ++i)
        busy.event(i % 50 == 0 ? 10 : 0, {0x90, static_cast<uint8_t>(i % 128), 0x64});
    busy.sysex(0, 0xF0, smf::Bytes(3000, 0x55)).end();
    const MIDIFile busyFile = MIDIFile::parse(smf::file(0, kDivision, {busy}));
    for (const double spacing : {0.0, 1.0, 5.0}) {
        LineOptions o = options();
        o.messageIntervalMS = spacing;
        LineRenderer renderer(busyFile, o);
        const uint64_t expected = renderer.framesExpected();
        while (renderer.next()) {
        }
        EXPECT_LE(expected, renderer.framesDone()) << spacing << " ms";
        EXPECT_GE(static_cast<double>(expected), 0.9 * static_cast<double>(renderer.framesDone())) << spacing << " ms";
    }
}

}  // namespace

