/*
 * Pins down the event lists that TestPattern generates, along with the order and titles of the
 * patterns. Small helpers check one event by index, or a whole list for complete channel messages
 * and for times that never go backwards. One table-driven test applies the general checks to the
 * eight patterns on several channels; the others spell out single sequences byte by byte. A delay
 * counts in seconds from the start of the pattern, not from the previous event, which is why
 * sorted lists matter.
 */
#include "TestGenerator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Text for failure messages, with the bytes in decimal: 90 3C 64 reads 144 60 100. The index is
// not checked, so callers have to do that first.
std::string describe(const std::vector<TestEvent>& events, size_t i) {
    std::string s = "event " + std::to_string(i) + " at " + std::to_string(events[i].delay) + ":";
    for (const uint8_t b : events[i].bytes)
        s += " " + std::to_string(b);
    return s;
}

void expectEvent(const std::vector<TestEvent>& events, size_t i, double delay, const Bytes& bytes) {
    // Comes first because the lines below, describe() included, index the list. A failure leaves
    // only this helper, and the calling test goes on.
    ASSERT_LT(i, events.size());
    // Tolerates four units in the last place, as a sum such as i * 0.4 + 0.3 need not round
    // exactly like the generator's own.
    EXPECT_DOUBLE_EQ(events[i].delay, delay) << describe(events, i);
    EXPECT_EQ(events[i].bytes, bytes) << describe(events, i);
}

// Every event is one complete channel message of the right length.
void expectCompleteMessages(const std::vector<TestEvent>& events, uint8_t channel) {
    for (size_t i = 0; i < events.size(); ++i) {
        const Bytes& m = events[i].bytes;
        ASSERT_FALSE(m.empty()) << i;
        const uint8_t status = m[0];
        ASSERT_GE(status, 0x80) << describe(events, i);
        // System messages from 0xF0 up have no channel, so the check of the low nibble would mean
        // nothing for them.
        ASSERT_LT(status, 0xF0) << describe(events, i);
        EXPECT_EQ(status & 0x0F, channel) << describe(events, i);
        // Status included: 0xCn and 0xDn both give 0xC0 under the mask and take one data byte, the
        // other channel messages two.
        const size_t expected = (status & 0xE0) == 0xC0 ? 2 : 3;
        EXPECT_EQ(m.size(), expected) << describe(events, i);
        // A data byte of 0x80 or more would be read as a new status by a receiver.
        for (size_t k = 1; k < m.size(); ++k)
            EXPECT_LT(m[k], 0x80) << describe(events, i);
    }
}

// Equal times are allowed and do occur, such as the three Note Ons of the chord at 0. Lists with
// fewer than two events pass.
void expectNonDecreasingTime(const std::vector<TestEvent>& events) {
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_LE(events[i - 1].delay, events[i].delay) << describe(events, i);
}

TEST(TestPattern, AllCasesInOrderWithTheirTitles) {
    // The position in all() is checked as well as the title, and each title must lead back to its
    // pattern through fromTitle().
    const std::vector<std::pair<TestPattern::Case, const char*>> expected = {
        {TestPattern::single, "Single C4"},        {TestPattern::scale, "C major scale"},
        {TestPattern::chord, "C major chord"},     {TestPattern::velocity, "Velocity test"},
        {TestPattern::fast, "Fast-note test"},     {TestPattern::program, "Program Change test"},
        {TestPattern::bend, "Pitch-bend test"},    {TestPattern::stress, "Stress test"},
    };
    const auto& all = TestPattern::all();
    ASSERT_EQ(all.size(), expected.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].value(), expected[i].first) << i;
        EXPECT_EQ(all[i].title(), expected[i].second) << i;
        const std::optional<TestPattern> parsed = TestPattern::fromTitle(expected[i].second);
        ASSERT_TRUE(parsed.has_value()) << expected[i].second;
        EXPECT_EQ(*parsed, all[i]);
    }
}

TEST(TestPattern, FromRawValueAcceptsOnlyTheExactTitles) {
    EXPECT_EQ(TestPattern::fromTitle("Stress test"), TestPattern(TestPattern::stress));
    // Enumerator names, a different case, partial titles and extra spaces are all refused; there
    // is no trimming or folding.
    for (const char* text : {"stress", "Stress", "stress test", "Stress test ", " Stress test", "", "single"})
        EXPECT_FALSE(TestPattern::fromTitle(text).has_value()) << '"' << text << '"';
}

// Expected number of events and time of the last one, checked on channel 0 before the general
// rules.
struct PatternCase {
    TestPattern::Case pattern;
    size_t count;
    double lastDelay;
};

TEST(TestPattern, EveryPatternIsSortedCompleteAndOnItsChannel) {
    // The figures follow from the sequences. The scale has eight notes of two events, the last one
    // on at 7 * 0.4 = 2.8 and off 0.3 later: 16 events, ending at 3.1. The stress pattern has 160
    // Note Ons, as many Note Offs and 20 controllers, 340 in all; its last note starts at 159 *
    // 0.09 = 14.31 and ends 0.14 later, at 14.45.
    for (const PatternCase c : {PatternCase{TestPattern::single, 2, 0.5}, PatternCase{TestPattern::scale, 16, 3.1},
                                PatternCase{TestPattern::chord, 6, 1.0}, PatternCase{TestPattern::velocity, 12, 2.85},
                                PatternCase{TestPattern::fast, 96, 2.86}, PatternCase{TestPattern::program, 12, 3.6},
                                PatternCase{TestPattern::bend, 44, 2.2}, PatternCase{TestPattern::stress, 340, 14.45}}) {
        const TestPattern pattern(c.pattern);
        SCOPED_TRACE(std::string(pattern.title()));
        // Channel 0 is the reference because its status bytes have a zero low nibble, so OR-ing in
        // a channel gives the expected status: 0x90 | 9 is 0x99.
        const std::vector<TestEvent> base = pattern.events(0);
        ASSERT_EQ(base.size(), c.count);
        EXPECT_DOUBLE_EQ(base.back().delay, c.lastDelay);
        expectNonDecreasingTime(base);
        for (const uint8_t channel : {uint8_t{0}, uint8_t{9}, uint8_t{15}}) {
            const std::vector<TestEvent> events = pattern.events(channel);
            expectCompleteMessages(events, channel);
            // The channel only changes the low nibble of the status byte.
            ASSERT_EQ(events.size(), base.size());
            for (size_t i = 0; i < events.size(); ++i) {
                Bytes expected = base[i].bytes;
                expected[0] = static_cast<uint8_t>(expected[0] | channel);
                EXPECT_EQ(events[i].bytes, expected) << describe(events, i);
                // Compared exactly, without a tolerance, since the channel must have no influence
                // on the times.
                EXPECT_EQ(events[i].delay, base[i].delay) << describe(events, i);
            }
        }
    }
}

TEST(TestPattern, SingleOnChannel10) {
    // Channels count from 0 in the call and from 1 in the test's name, so 9 turns 0x90 into 0x99.
    const std::vector<TestEvent> events = TestPattern(TestPattern::single).events(9);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (TestEvent{0.0, {0x99, 0x3C, 0x64}}));
    EXPECT_EQ(events[1], (TestEvent{0.5, {0x89, 0x3C, 0x00}}));
}

TEST(TestPattern, ChordSortsOnsBeforeOffsKeepingNoteOrder) {
    const std::vector<TestEvent> events = TestPattern(TestPattern::chord).events(2);
    // Events with equal times must keep the order 60, 64, 67, which a sort that is not stable
    // would not guarantee.
    const std::vector<TestEvent> expected = {
        {0.0, {0x92, 60, 100}}, {0.0, {0x92, 64, 100}}, {0.0, {0x92, 67, 100}},
        {1.0, {0x82, 60, 0}},   {1.0, {0x82, 64, 0}},   {1.0, {0x82, 67, 0}},
    };
    EXPECT_EQ(events, expected);
}

TEST(TestPattern, ScaleVelocityAndProgramSequences) {
    const std::vector<TestEvent> scale = TestPattern(TestPattern::scale).events(0);
    const int notes[8] = {60, 62, 64, 65, 67, 69, 71, 72};
    // On and off sit next to each other because a note of 0.3 s ends before the next one starts at
    // 0.4 s. For i = 1, events 2 and 3 are note 62 on at 0.4 and off at 0.7.
    for (size_t i = 0; i < 8; ++i) {
        expectEvent(scale, 2 * i, i * 0.4, {0x90, static_cast<uint8_t>(notes[i]), 100});
        expectEvent(scale, 2 * i + 1, i * 0.4 + 0.3, {0x80, static_cast<uint8_t>(notes[i]), 0});
    }

    const std::vector<TestEvent> velocity = TestPattern(TestPattern::velocity).events(0);
    const int velocities[6] = {20, 40, 60, 80, 100, 127};
    for (size_t i = 0; i < 6; ++i) {
        expectEvent(velocity, 2 * i, i * 0.5, {0x90, 60, static_cast<uint8_t>(velocities[i])});
        expectEvent(velocity, 2 * i + 1, i * 0.5 + 0.35, {0x80, 60, 0});
    }

    // Each program change comes a tenth of a second before its half-second C4.
    const std::vector<TestEvent> program = TestPattern(TestPattern::program).events(1);
    // Three events per program, one second apart. For j = 2, events 6 to 8 are C1 02 at 2.0, the
    // Note On at 2.1 and the Note Off at 2.6.
    for (uint8_t j = 0; j < 4; ++j) {
        expectEvent(program, 3 * j, j, {0xC1, j});
        expectEvent(program, 3 * j + 1, j + 0.1, {0x91, 60, 100});
        expectEvent(program, 3 * j + 2, j + 0.6, {0x81, 60, 0});
    }
}

TEST(TestPattern, FastAlternatesOnAndOff) {
    const std::vector<TestEvent> events = TestPattern(TestPattern::fast).events(0);
    ASSERT_EQ(events.size(), 96u);
    // The notes climb from 60 to 71 four times: i = 12 is 60 again, on at 0.72 and off at 0.76.
    for (size_t i = 0; i < 48; ++i) {
        const uint8_t note = static_cast<uint8_t>(60 + i % 12);
        expectEvent(events, 2 * i, i * 0.06, {0x90, note, 100});
        expectEvent(events, 2 * i + 1, i * 0.06 + 0.04, {0x80, note, 0});
    }
}

// The closing bend at 2.2 s is needed to reach the exact centre, because the cycle itself ends on
// 8191, one below it.
TEST(TestPattern, BendIsOneSineCycleThenCentre) {
    const std::vector<TestEvent> events = TestPattern(TestPattern::bend).events(3);
    ASSERT_EQ(events.size(), 44u);
    expectEvent(events, 0, 0.0, {0x93, 60, 100});
    // The low seven bits come first: 00 40 is 0 + (0x40 << 7) = 8192, the centre.
    expectEvent(events, 1, 0.0, {0xE3, 0x00, 0x40});
    // There are 41 bends, from 0 to 2.0 s, and the 1 added to k skips the Note On.
    for (size_t k = 0; k <= 40; ++k) {
        EXPECT_EQ(events[1 + k].bytes[0], 0xE3) << k;
        EXPECT_DOUBLE_EQ(events[1 + k].delay, k * 0.05) << k;
    }
    // The sine swings 8191 to either side of 8192, so the top is 16383 and the bottom is 1, not 0.
    expectEvent(events, 1 + 10, 0.5, {0xE3, 0x7F, 0x7F});  // 16383
    expectEvent(events, 1 + 30, 1.5, {0xE3, 0x01, 0x00});  // 1
    // The sine of the computed 2 pi is just below zero.
    expectEvent(events, 1 + 40, 2.0, {0xE3, 0x7F, 0x3F});  // 8191
    expectEvent(events, 42, 2.1, {0x83, 60, 0});
    expectEvent(events, 43, 2.2, {0xE3, 0x00, 0x40});

    // Up to the top at 0.5 s, down to the bottom at 1.5 s, back up after.
    const auto value = [&](size_t k) { return events[1 + k].bytes[1] | (events[1 + k].bytes[2] << 7); };
    // The value rises for k from 1 to 10 and from 31 to 40 and falls from 11 to 30. Strict
    // comparison also rejects equal neighbours near the turning points, where a sine moves least.
    for (size_t k = 1; k <= 40; ++k) {
        if (k <= 10 || k > 30) {
            EXPECT_GT(value(k), value(k - 1)) << k;
        } else {
            EXPECT_LT(value(k), value(k - 1)) << k;
        }
    }
}

TEST(TestPattern, StressStartAndVelocityWrap) {
    const std::vector<TestEvent> events = TestPattern(TestPattern::stress).events(0);
    ASSERT_EQ(events.size(), 340u);
    expectEvent(events, 0, 0.0, {0x90, 60, 40});
    expectEvent(events, 1, 0.0, {0xB0, 1, 0});  // the Note On first at equal times
    // Notes overlap: the second starts at 0.09, before the first ends at 0.14, so on and off do
    // not simply alternate here.
    expectEvent(events, 2, 0.09, {0x90, 64, 41});
    expectEvent(events, 3, 0.14, {0x80, 60, 0});

    // Split by kind with the order kept, so that an index in ons is the number of the note.
    std::vector<TestEvent> ons, controls;
    for (const TestEvent& e : events) {
        if ((e.bytes[0] & 0xF0) == 0x90)
            ons.push_back(e);
        if ((e.bytes[0] & 0xF0) == 0xB0)
            controls.push_back(e);
    }
    ASSERT_EQ(ons.size(), 160u);
    // Velocities run through the 88 values from 40 to 127 and start over: note 87 has 127, note 88
    // has 40, and note 159 has 40 + 71 = 111.
    EXPECT_EQ(ons[87].bytes[2], 127);
    EXPECT_EQ(ons[88].bytes[2], 40);
    EXPECT_EQ(ons[159].bytes[2], 40 + 159 % 88);
    ASSERT_EQ(controls.size(), 20u);
    // One controller for every eighth note. The mask 0x78 keeps the value a multiple of 8 below
    // 128: m = 15 gives 120, m = 16 gives 128 & 0x78 = 0.
    for (size_t m = 0; m < 20; ++m) {
        EXPECT_EQ(controls[m].bytes, (Bytes{0xB0, 1, static_cast<uint8_t>((m * 8) & 0x78)})) << m;
        EXPECT_DOUBLE_EQ(controls[m].delay, m * 8 * 0.09) << m;
    }
    // Every controller follows its Note On directly.
    for (size_t i = 0; i < events.size(); ++i) {
        if ((events[i].bytes[0] & 0xF0) == 0xB0) {
            // Guards the i - 1 below, which would wrap around for an unsigned 0.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(events[i - 1].bytes[0], 0x90) << describe(events, i);
            EXPECT_EQ(events[i - 1].delay, events[i].delay) << describe(events, i);
        }
    }
}

TEST(TestPattern, DiagnosticArpeggio) {
    const std::vector<TestEvent> expected = {
        {0.0, {0x90, 0x3C, 0x64}}, {0.35, {0x80, 0x3C, 0x00}}, {0.5, {0x90, 0x40, 0x64}}, {0.85, {0x80, 0x40, 0x00}},
        {1.0, {0x90, 0x43, 0x64}}, {1.35, {0x80, 0x43, 0x00}}, {1.5, {0x90, 0x48, 0x64}}, {1.85, {0x80, 0x48, 0x00}},
    };
    const std::vector<TestEvent> events = TestPattern::diagnostic(0);
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        expectEvent(events, i, expected[i].delay, expected[i].bytes);
    expectNonDecreasingTime(events);
    // The exact bytes are compared on channel 0; for these channels the form of the messages is
    // enough.
    for (const uint8_t channel : {uint8_t{0}, uint8_t{4}, uint8_t{15}})
        expectCompleteMessages(TestPattern::diagnostic(channel), channel);
}

TEST(TestPattern, CalibrationBurst) {
    const std::vector<TestEvent> events = TestPattern::calibrationBurst(0, 60);
    // Eight groups of three events, 0.045 s apart: a controller, the Note On 0.005 s later and the
    // Note Off 0.02 s after that. The last event falls at 7 * 0.045 + 0.025 = 0.34.
    ASSERT_EQ(events.size(), 24u);
    expectEvent(events, 0, 0.0, {0xB0, 0x01, 0x00});
    expectEvent(events, 1, 0.005, {0x90, 0x3C, 0x64});
    expectEvent(events, 2, 0.025, {0x80, 0x3C, 0x00});
    expectEvent(events, 3, 0.045, {0xB0, 0x01, 0x10});
    expectEvent(events, 4, 0.045 + 0.005, {0x90, 0x3D, 0x64});
    expectEvent(events, 12, 4 * 0.045, {0xB0, 0x01, 0x40});
    expectEvent(events, 13, 4 * 0.045 + 0.005, {0x90, 0x3C, 0x64});  // the fifth note is 60 again
    expectEvent(events, 23, 0.34, {0x80, 0x3F, 0x00});
    expectNonDecreasingTime(events);
    // Steps of 16 end at 7 * 16 = 112, still within a data byte.
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(events[3 * i].bytes[2], 16 * i) << i;
}

// The notes are the start note plus i % 4, held at 127. From 126 that is 126, 127, then 128 and
// 129 both lowered to 127, and the fifth note is 126 again. Without the limit, 128 would no longer
// be a data byte.
TEST(TestPattern, CalibrationBurstCapsTheNote) {
    struct Case {
        uint8_t note;
        Bytes notes;  // of the eight Note Ons
    };
    for (const Case& c : {Case{126, {126, 127, 127, 127, 126, 127, 127, 127}},
                          Case{127, {127, 127, 127, 127, 127, 127, 127, 127}},
                          Case{124, {124, 125, 126, 127, 124, 125, 126, 127}},
                          Case{0, {0, 1, 2, 3, 0, 1, 2, 3}}}) {
        for (const uint8_t channel : {uint8_t{0}, uint8_t{11}}) {
            const std::vector<TestEvent> events = TestPattern::calibrationBurst(channel, c.note);
            ASSERT_EQ(events.size(), 24u);
            expectCompleteMessages(events, channel);
            expectNonDecreasingTime(events);
            // Index 3 * i is the controller, followed by on and off. The Note Off must carry the
            // same limited note as its Note On, or that note would keep sounding.
            for (size_t i = 0; i < 8; ++i) {
                EXPECT_EQ(events[3 * i + 1].bytes, (Bytes{static_cast<uint8_t>(0x90 | channel), c.notes[i], 100}))
                    << "note " << int(c.note) << " i " << i;
                EXPECT_EQ(events[3 * i + 2].bytes, (Bytes{static_cast<uint8_t>(0x80 | channel), c.notes[i], 0}))
                    << "note " << int(c.note) << " i " << i;
            }
        }
    }
}

}  // namespace
