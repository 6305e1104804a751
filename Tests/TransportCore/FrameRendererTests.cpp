/*
 * Checks how queued bytes are drawn: the on and off runs within a frame, the sign of both channels
 * and the sample where a frame starts. At 96 kHz a bit lasts 96000 / 31250 = 3.072 samples, so a
 * ten-bit frame takes 31 samples under strategies 0 and 1. The start positions 31, 62 and 93 used
 * below follow from that.
 */
#include "KVEngineRecord.h"
#include "Rendering.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// One byte drawn alone. In expected, + counts samples that are on and . those that are off.
struct FrameCase {
    uint32_t rate;
    uint32_t strategy;
    uint8_t byte;
    const char* expected;  // runs over the frame's samples
    size_t frameSamples;
};

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, DrawsTheWorkedFrame) {
    const FrameCase c = GetParam();
    auto engine = makeEngine(c.rate, c.strategy);
    enqueue(engine.get(), {c.byte});
    const Rendered r = renderFrames(engine.get(), 200);
    EXPECT_EQ(runs(r, 0, c.frameSamples), c.expected);
    // Nothing after the frame, and the frame counted once.
    EXPECT_EQ(firstOn(r, c.frameSamples), SIZE_MAX);
    EXPECT_EQ(kv_transmitted(engine.get()), 1u);
}

// A 0 bit is on, a 1 bit is off, and the lowest bit goes first. For 0x90 the start bit and four 0
// bits give +15, the 1 gives .3, two 0 bits give +6, and the last 1 joins the stop bit as .7, 31
// in all. At 96 kHz strategy 2 keeps to 3 samples per bit and ends at 30.
INSTANTIATE_TEST_SUITE_P(WorkedResults, FrameTable,
                         ::testing::Values(FrameCase{96000, 0, 0x55, "+3 .3 +4 .2 +4 .2 +4 .2 +4 .3", 31},
                                           FrameCase{96000, 1, 0x55, "+3 .3 +3 .3 +3 .3 +3 .3 +3 .4", 31},
                                           FrameCase{96000, 2, 0x55, "+3 .3 +3 .3 +3 .3 +3 .3 +3 .3", 30},
                                           FrameCase{96000, 0, 0x40, "+21 .3 +4 .3", 31},
                                           FrameCase{96000, 1, 0x40, "+21 .3 +3 .4", 31},
                                           FrameCase{96000, 0, 0x2A, "+6 .3 +4 .2 +4 .2 +6 .4", 31},
                                           FrameCase{96000, 0, 0x90, "+15 .3 +6 .7", 31},
                                           FrameCase{96000, 1, 0x90, "+15 .3 +6 .7", 31},
                                           FrameCase{96000, 2, 0x90, "+15 .3 +6 .6", 30},
                                           FrameCase{96000, 0, 0xFF, "+3 .28", 31},
                                           FrameCase{96000, 2, 0xFF, "+3 .27", 30},
                                           FrameCase{192000, 0, 0x55, "+6 .6 +6 .7 +6 .6 +6 .6 +6 .6", 61},
                                           FrameCase{192000, 2, 0x55, "+6 .6 +6 .7 +6 .6 +6 .6 +6 .6", 61}));

TEST(FrameRenderer, SampleValuesFollowAmplitudeAndPolarity) {
    struct Case {
        bool reversed;
        float amplitude;
        float left;
    };
    for (const Case c : {Case{false, 0.9f, 0.9f}, Case{true, 0.5f, -0.5f}, Case{true, 0.75f, -0.75f}}) {
        auto engine = makeEngine(96000, 0, 0, c.reversed, c.amplitude);
        enqueue(engine.get(), {0x00});
        const Rendered r = renderFrames(engine.get(), 40);
        EXPECT_EQ(r.left[0], c.left);
        EXPECT_EQ(r.right[0], -c.left);
        // Off is +0.0 on both channels.
        EXPECT_EQ(r.left[35], 0.0f);
        // A plain comparison can't tell -0.0 from +0.0, and negating an off sample would give
        // -0.0.
        EXPECT_FALSE(std::signbit(r.right[35]));
    }
}

TEST(FrameRenderer, EmptyQueueIsSilenceAndResetsPhase) {
    auto engine = makeEngine(192000);
    // Acts as a phase left over from earlier drawing, which an empty queue must return to its
    // start value.
    engine->phase = 3;
    const Rendered r = renderFrames(engine.get(), 1000, 100);
    EXPECT_EQ(runs(r, 0, 1000), ".1000");
    EXPECT_EQ(engine->phase, kv::kPhaseHalf);
}

// The interval runs from start to start: 5 ms is 480 samples, so the second message begins at 480,
// not at 93 + 480.
TEST(FrameRenderer, MessageSpacingStartsMessagesApart) {
    auto engine = makeEngine(96000, 0, 5.0);
    enqueue(engine.get(), {0x90, 0x3C, 0x64});
    enqueue(engine.get(), {0x90, 0x3E, 0x64});
    const Rendered r = renderFrames(engine.get(), 1200);
    EXPECT_EQ(firstOn(r), 0u);
    EXPECT_EQ(firstOn(r, 93), 480u);
}

// The first message ends at 3 * 31 = 93 and two idle bits of 3 samples follow, which gives 99.
TEST(FrameRenderer, IdleBitsFollowMessageEnds) {
    auto engine = makeEngine(96000, 0, 0.0, false, 0.9f, 2);
    enqueue(engine.get(), {0x90, 0x3C, 0x64});
    enqueue(engine.get(), {0x90, 0x3E, 0x64});
    const Rendered r = renderFrames(engine.get(), 400);
    EXPECT_EQ(firstOn(r, 93), 99u);
}

TEST(FrameRenderer, BytesInsideAMessageHaveNoIdleBits) {
    auto engine = makeEngine(96000, 0, 0.0, false, 0.9f, 4);
    enqueue(engine.get(), {0x90, 0x3C, 0x64});
    const Rendered r = renderFrames(engine.get(), 200);
    EXPECT_EQ(firstOn(r, 31), 31u);
    EXPECT_EQ(firstOn(r, 62), 62u);
}

TEST(FrameRenderer, HostTimeDecidesTheStartSample) {
    // 250 ticks per sample: a byte stamped H + 1000 starts at sample 4, H + 1001 at 5.
    for (const auto& [offset, expected] : {std::pair{1000u, 4u}, std::pair{1001u, 5u}, std::pair{0u, 0u}}) {
        // A time between two samples goes to the later one, so no byte starts early: 1001 / 250 =
        // 4.004 becomes 5.
        auto engine = makeEngine(96000, 0, 0.0, false, 0.9f, 0, 96000.0 * 250.0);
        const uint64_t host = 1'000'000;
        enqueue(engine.get(), {0x00}, true, host + offset);
        Rendered r;
        r.left.resize(64);
        r.right.resize(64);
        kv_render(engine.get(), r.left.data(), r.right.data(), 64, host);
        EXPECT_EQ(firstOn(r), expected) << offset;
    }
}

// Null buffers are accepted with a count of 0, and no byte leaves the queue to start a frame.
TEST(FrameRenderer, ZeroFramesChangesNothing) {
    auto engine = makeEngine(96000);
    enqueue(engine.get(), {0x90, 0x3C, 0x64});
    kv_render(engine.get(), nullptr, nullptr, 0, 0);
    EXPECT_EQ(kv_pending(engine.get()), 3u);
    EXPECT_FALSE(engine->active);
}

}  // namespace
