#include "KVEngineRecord.h"
#include "LineDecoder.h"
#include "Rendering.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The 144 bytes the instrument must receive: All Notes Off, All Sound Off and
// a centred pitch bend on each of the sixteen channels.
std::vector<uint8_t> panicSequence() {
    std::vector<uint8_t> bytes;
    for (uint8_t c = 0; c < 16; ++c) {
        for (const uint8_t b : {uint8_t(0xB0 | c), uint8_t{0x7B}, uint8_t{0x00}, uint8_t(0xB0 | c), uint8_t{0x78},
                                uint8_t{0x00}, uint8_t(0xE0 | c), uint8_t{0x00}, uint8_t{0x40}})
            bytes.push_back(b);
    }
    return bytes;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Panic, PendingFromTheRequestWithoutRendering) {
    auto engine = makeEngine(96000);
    EXPECT_FALSE(kv_panic_pending(engine.get()));
    kv_panic(engine.get());
    EXPECT_TRUE(kv_panic_pending(engine.get()));
    EXPECT_EQ(kv_transmitted(engine.get()), 0u);
}

TEST(Panic, SequenceRecords) {
    for (uint32_t w = 0; w < KV_PANIC_BYTES; ++w) {
        const KVByte b = kv::panicByte(w);
        EXPECT_EQ(b.byte, panicSequence()[w]) << w;
        EXPECT_EQ(b.messageEnd, w % 3 == 2) << w;
        EXPECT_EQ(b.hostTime, 0u) << w;
    }
}

TEST(Panic, SendsTheSequenceOnTheLine) {
    auto engine = makeEngine(96000, 2);
    kv_panic(engine.get());
    const Rendered r = renderFrames(engine.get(), 5000, 333);
    EXPECT_EQ(frameBytes(decodeFrames(r, 96000)), panicSequence());
    EXPECT_FALSE(kv_panic_pending(engine.get()));
}

struct TimingCase {
    uint32_t rate;
    uint32_t strategy;
    double intervalMS;
    size_t end;            // samples from the first byte's start to the end of the last stop bit
    size_t messageStride;  // distance between message starts, 0 when back to back
    size_t messageLength;  // samples of one three-byte message after a pause
};

class PanicTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(PanicTiming, SequenceLengthAndCompletion) {
    const TimingCase c = GetParam();
    auto engine = makeEngine(c.rate, c.strategy, c.intervalMS);
    kv_panic(engine.get());

    const Rendered r = renderFrames(engine.get(), c.end, 256);
    EXPECT_EQ(firstOn(r), 0u);
    EXPECT_EQ(decodeFrames(r, c.rate).size(), 144u);
    // The last stop bit has been drawn; the frame ends at the top of the next sample.
    EXPECT_TRUE(kv_panic_pending(engine.get()));
    EXPECT_EQ(kv_transmitted(engine.get()), 143u);
    renderFrames(engine.get(), 1);
    EXPECT_FALSE(kv_panic_pending(engine.get()));
    EXPECT_EQ(kv_transmitted(engine.get()), 144u);
    EXPECT_EQ(engine->panicIndex, 0u);

    if (c.messageStride != 0) {
        for (size_t m = 0; m < 48; ++m) {
            EXPECT_EQ(firstOn(r, m * c.messageStride), m * c.messageStride) << "message " << m;
            if (m + 1 < 48) {
                EXPECT_EQ(firstOn(r, m * c.messageStride + c.messageLength), (m + 1) * c.messageStride)
                    << "gap after message " << m;
            }
        }
        EXPECT_EQ(c.end, 47 * c.messageStride + c.messageLength);
    }
}

// At 192000 Hz the accumulator starts at 15625 and, with no spacing, never
// pauses: the 1440 bits take floor((15625 + 1440 * 192000) / 31250) = 8847
// samples. With spacing each message starts after a pause, so each one takes
// floor((15625 + 30 * 192000) / 31250) = 184 samples.
INSTANTIATE_TEST_SUITE_P(Sequence, PanicTiming,
                         ::testing::Values(TimingCase{96000, 0, 0.0, 4464, 0, 93},
                                           TimingCase{96000, 1, 0.0, 4464, 0, 93},
                                           TimingCase{96000, 2, 0.0, 4320, 0, 90},
                                           TimingCase{192000, 0, 0.0, 8847, 0, 184},
                                           TimingCase{96000, 0, 5.0, 22653, 480, 93},
                                           TimingCase{96000, 2, 5.0, 47 * 480 + 90, 480, 90},
                                           TimingCase{192000, 0, 5.0, 47 * 960 + 184, 960, 184}));

TEST(Panic, FlushesWhatWasQueuedBeforeAndSendsWhatCameAfter) {
    // Also across the 2^32 wrap of the queue indices.
    for (const uint32_t base : {0u, 0xFFFFFFFCu}) {
        auto engine = makeEngine(96000, 2, 0.0, false, 0.9f, 0, 96000.0 * 250.0);
        engine->writeIndex.store(base);
        engine->readIndex.store(base);
        const uint64_t host = 1'000'000;
        enqueue(engine.get(), {0x90, 0x3C, 0x64}, true, 0);
        enqueue(engine.get(), {0x90, 0x3E, 0x64}, true, host + 250 * 100);  // not yet due
        kv_panic(engine.get());
        enqueue(engine.get(), {0xC3, 0x05}, true, 0);
        enqueue(engine.get(), {0x93, 0x40, 0x70}, true, 0);
        EXPECT_EQ(kv_pending(engine.get()), 11u);

        Rendered r;
        r.left.resize(5000);
        r.right.resize(5000);
        kv_render(engine.get(), r.left.data(), r.right.data(), 5000, host);

        EXPECT_EQ(frameBytes(decodeFrames(r, 96000)), concat(panicSequence(), {0xC3, 0x05, 0x93, 0x40, 0x70}))
            << "base " << base;
        EXPECT_EQ(kv_pending(engine.get()), 0u);
        EXPECT_EQ(kv_transmitted(engine.get()), 149u);
        EXPECT_FALSE(kv_panic_pending(engine.get()));
    }
}

TEST(Panic, MidMessageRequestFinishesTheByteAndKeepsTheSpacing) {
    auto engine = makeEngine(96000, 0, 5.0);
    enqueue(engine.get(), {0x90, 0x3C, 0x64});
    enqueue(engine.get(), {0x80, 0x3C, 0x00});
    Rendered r = renderFrames(engine.get(), 40);  // the 0x3C started at sample 31
    kv_panic(engine.get());
    const Rendered rest = renderFrames(engine.get(), 480 + 4464 + 47 * 480);
    r.left.insert(r.left.end(), rest.left.begin(), rest.left.end());
    r.right.insert(r.right.end(), rest.right.begin(), rest.right.end());

    const std::vector<LineFrame> frames = decodeFrames(r, 96000);
    EXPECT_EQ(frameBytes(frames), concat({0x90, 0x3C}, panicSequence()));
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[1].start, 31u);
    // Spacing counts from the start of the cut message, not from its last byte.
    EXPECT_EQ(frames[2].start, 480u);
    EXPECT_EQ(kv_pending(engine.get()), 0u);
    EXPECT_EQ(kv_transmitted(engine.get()), 146u);
}

TEST(Panic, SecondRequestRestartsAfterTheCurrentFrame) {
    auto engine = makeEngine(96000, 2);
    kv_panic(engine.get());
    Rendered r = renderFrames(engine.get(), 100);  // bytes 0-2 drawn, byte 3 from sample 90
    enqueue(engine.get(), {0xF8});                   // queued before the second request: flushed
    kv_panic(engine.get());
    enqueue(engine.get(), {0xFA});
    EXPECT_TRUE(kv_panic_pending(engine.get()));
    const Rendered rest = renderFrames(engine.get(), 4600);
    r.left.insert(r.left.end(), rest.left.begin(), rest.left.end());
    r.right.insert(r.right.end(), rest.right.begin(), rest.right.end());

    const std::vector<LineFrame> frames = decodeFrames(r, 96000);
    const std::vector<uint8_t> sequence = panicSequence();
    const std::vector<uint8_t> firstFour(sequence.begin(), sequence.begin() + 4);
    EXPECT_EQ(frameBytes(frames), concat(concat(firstFour, sequence), {0xFA}));
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[4].start, 120u);
    EXPECT_EQ(kv_transmitted(engine.get()), 4u + 144u + 1u);
    EXPECT_FALSE(kv_panic_pending(engine.get()));
}

TEST(Panic, WorksWithAFullQueue) {
    auto engine = makeEngine(96000, 2);
    std::vector<KVByte> full(KV_RING_SIZE, KVByte{0x90, false, 0});
    ASSERT_TRUE(kv_enqueue(engine.get(), full.data(), KV_RING_SIZE));
    kv_panic(engine.get());
    const Rendered r = renderFrames(engine.get(), 4400);
    EXPECT_EQ(frameBytes(decodeFrames(r, 96000)), panicSequence());
    EXPECT_EQ(kv_pending(engine.get()), 0u);
    EXPECT_EQ(kv_transmitted(engine.get()), 144u);
    EXPECT_FALSE(kv_panic_pending(engine.get()));
    // The flushed ring takes a full batch again.
    EXPECT_TRUE(kv_enqueue(engine.get(), full.data(), KV_RING_SIZE));
}

}  // namespace
