/*
 * Feeds MIDI messages to a TestPlayback through delivered() and compares the exact bytes silence()
 * then gives: Note Offs for notes still on, then a centred bend for each channel left bent. The
 * tests cover order, repeated notes and messages that leave nothing to undo.
 */
#include "TestPlayback.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes silenced(const TestPlayback& p) {
    std::array<uint8_t, TestPlayback::kSilenceBytes> out{};
    // silence() returns how many bytes it wrote; the unused zeros after them would spoil the
    // comparisons.
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p.silence(out)));
}

TEST(TestPlayback, SilenceEndsOutstandingNotesInKeyOrderThenBends) {
    TestPlayback p;
    for (const Bytes& m : {Bytes{0x90, 0x43, 100}, Bytes{0x90, 0x3C, 100}, Bytes{0x90, 0x40, 100}})
        p.delivered(m);
    p.delivered(Bytes{0xE2, 0x10, 0x20});
    EXPECT_EQ(silenced(p), (Bytes{0x80, 0x3C, 0, 0x80, 0x40, 0, 0x80, 0x43, 0, 0xE2, 0x00, 0x40}));
    p.clear();
    EXPECT_EQ(silenced(p), Bytes{});
}

TEST(TestPlayback, DuplicateNoteOnsGiveDuplicateNoteOffsUpToFour) {
    TestPlayback p;
    p.delivered(Bytes{0x91, 0x3C, 100});
    p.delivered(Bytes{0x91, 0x3C, 90});
    EXPECT_EQ(silenced(p), (Bytes{0x81, 0x3C, 0, 0x81, 0x3C, 0}));
    for (int i = 0; i < 10; ++i)
        p.delivered(Bytes{0x91, 0x3C, 90});
    // silence() is const, so the first two notes still count: twelve are outstanding, but four
    // Note Offs of three bytes come out.
    EXPECT_EQ(silenced(p).size(), 4u * 3);
}

TEST(TestPlayback, BookkeepingFollowsTheMessages) {
    struct Case {
        std::vector<Bytes> messages;
        Bytes silence;
    };
    // Bend data is low seven bits first: 0x01, 0x40 is 1 + 64 * 128 = 8193.
    const std::vector<Case> cases = {
        {{{0x90, 60, 100}, {0x80, 60, 0}}, {}},
        {{{0x90, 60, 100}, {0x90, 60, 0}}, {}},  // velocity 0 is a Note Off
        {{{0x90, 60, 100}, {0x90, 60, 100}, {0x80, 60, 0}}, {0x80, 60, 0}},
        {{{0x80, 61, 0}}, {}},  // unmatched Note Off
        {{{0x95, 60, 1}}, {0x85, 60, 0}},
        {{{0xE3, 0x00, 0x40}}, {}},  // centre
        {{{0xE3, 0x7F, 0x3F}}, {0xE3, 0x00, 0x40}},  // 8191 is not the centre
        {{{0xE3, 0x01, 0x40}}, {0xE3, 0x00, 0x40}},  // nor is 8193: the low byte counts
        {{{0xE3, 0x01, 0x40}, {0xE3, 0x00, 0x40}}, {}},
        {{{0xC0, 5}, {0xB0, 1, 64}}, {}},  // not tracked
    };
    for (const auto& c : cases) {
        // A new object per case keeps notes and bends from carrying over.
        TestPlayback p;
        for (const auto& m : c.messages)
            p.delivered(m);
        EXPECT_EQ(silenced(p), c.silence);
    }
}

}  // namespace
