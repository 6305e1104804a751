#include "TestPlayback.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder {
    std::vector<Bytes> sent;
    bool accept = true;
    TestPlayback::Send send() {
        return [this](const Bytes& b) {
            sent.push_back(b);
            return accept;
        };
    }
};

TEST(TestPlayback, CancelSilencesOutstandingNotesInKeyOrderThenBends) {
    TestPlayback p;
    Recorder r;
    for (const Bytes& m : {Bytes{0x90, 0x43, 100}, Bytes{0x90, 0x3C, 100}, Bytes{0x90, 0x40, 100}})
        ASSERT_TRUE(p.deliver(m, 0, r.send()));
    ASSERT_TRUE(p.deliver({0xE2, 0x10, 0x20}, 0, r.send()));
    r.sent.clear();
    EXPECT_TRUE(p.cancel(r.send()));
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], (Bytes{0x80, 0x3C, 0, 0x80, 0x40, 0, 0x80, 0x43, 0, 0xE2, 0x00, 0x40}));
    EXPECT_EQ(p.generation(), 1);
    EXPECT_TRUE(p.outstanding().empty());
    EXPECT_TRUE(p.bentChannels().empty());
}

TEST(TestPlayback, DuplicateNoteOnsGiveDuplicateNoteOffs) {
    TestPlayback p;
    Recorder r;
    p.deliver({0x91, 0x3C, 100}, 0, r.send());
    p.deliver({0x91, 0x3C, 90}, 0, r.send());
    r.sent.clear();
    p.cancel(r.send());
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], (Bytes{0x81, 0x3C, 0, 0x81, 0x3C, 0}));
}

TEST(TestPlayback, BookkeepingFollowsTheMessages) {
    struct Case {
        std::vector<Bytes> messages;
        std::map<int64_t, int64_t> outstanding;
        std::set<uint8_t> bent;
    };
    const std::vector<Case> cases = {
        {{{0x90, 60, 100}, {0x80, 60, 0}}, {}, {}},
        {{{0x90, 60, 100}, {0x90, 60, 0}}, {}, {}},                      // velocity 0 is a Note Off
        {{{0x90, 60, 100}, {0x90, 60, 100}, {0x80, 60, 0}}, {{60, 1}}, {}},
        {{{0x80, 61, 0}}, {}, {}},                                        // unmatched Note Off
        {{{0x95, 60, 1}}, {{5 * 128 + 60, 1}}, {}},
        {{{0xE3, 0x00, 0x40}}, {}, {}},                                   // centre
        {{{0xE3, 0x7F, 0x3F}}, {}, {3}},                                  // 8191 is not the centre
        {{{0xE3, 0x01, 0x40}}, {}, {3}},                                  // nor is 8193: the low byte counts
        {{{0xE3, 0x01, 0x40}, {0xE3, 0x00, 0x40}}, {}, {}},
        {{{0xC0, 5}, {0xB0, 1, 64}}, {}, {}},                             // not tracked
    };
    for (const auto& c : cases) {
        TestPlayback p;
        Recorder r;
        for (const auto& m : c.messages)
            EXPECT_TRUE(p.deliver(m, 0, r.send()));
        EXPECT_EQ(p.outstanding(), c.outstanding);
        EXPECT_EQ(p.bentChannels(), c.bent);
    }
}

TEST(TestPlayback, LapsedOrRefusedMessagesLeaveTheBookkeeping) {
    TestPlayback p;
    Recorder r;
    EXPECT_FALSE(p.deliver({0x90, 60, 100}, 1, r.send()));  // not the current token
    EXPECT_TRUE(r.sent.empty());
    r.accept = false;
    EXPECT_FALSE(p.deliver({0x90, 60, 100}, 0, r.send()));
    EXPECT_TRUE(p.outstanding().empty());
}

TEST(TestPlayback, RefusedCancelKeepsTheBookkeepingButAdvances) {
    TestPlayback p;
    Recorder r;
    p.deliver({0x90, 60, 100}, 0, r.send());
    r.accept = false;
    EXPECT_FALSE(p.cancel(r.send()));
    EXPECT_EQ(p.generation(), 1);
    EXPECT_EQ(p.outstanding().size(), 1u);
}

TEST(TestPlayback, CancelWithNothingOutstandingSendsNothing) {
    TestPlayback p;
    Recorder r;
    EXPECT_TRUE(p.cancel(r.send()));
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(p.generation(), 1);
}

}  // namespace
