// The hand-off ring between a MIDI thread and its reader: whole events only,
// in order, across the end of the buffer, and nothing half-written when full.
#include "MIDIEventRing.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes eventBytes(uint64_t n, size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(n * 31 + i);
    return b;
}

TEST(MIDIEventRing, EventsComeOutWholeAndInOrderAcrossTheEndOfTheBuffer) {
    MIDIEventRing ring(256);
    ASSERT_EQ(ring.capacity(), 256u);
    std::mt19937 rng(3);
    uint64_t pushed = 0;
    uint64_t popped = 0;
    Bytes out;
    // Sizes that do not divide the buffer, so headers and data straddle its end.
    for (int round = 0; round < 2000; ++round) {
        while (true) {
            const size_t size = rng() % 40;
            const Bytes b = eventBytes(pushed, size);
            if (!ring.push(1000 + pushed, b.data(), static_cast<uint32_t>(size)))
                break;
            ++pushed;
        }
        const int take = 1 + static_cast<int>(rng() % 6);
        uint64_t time = 0;
        for (int i = 0; i < take && ring.pop(time, out); ++i, ++popped) {
            ASSERT_EQ(time, 1000 + popped);
            ASSERT_EQ(out, eventBytes(popped, out.size())) << "event " << popped;
        }
    }
    EXPECT_GT(pushed, 10u * 256u / MIDIEventRing::kHeaderBytes) << "the buffer wrapped many times";
}

TEST(MIDIEventRing, AFullRingRefusesTheWholeEventAndKeepsWhatItHolds) {
    MIDIEventRing ring(64);
    const Bytes big(64 - MIDIEventRing::kHeaderBytes + 1, 0x42);
    EXPECT_FALSE(ring.push(1, big.data(), static_cast<uint32_t>(big.size()))) << "one byte too many";
    const Bytes fits(64 - 2 * MIDIEventRing::kHeaderBytes - 4, 0x43);
    ASSERT_TRUE(ring.push(2, fits.data(), static_cast<uint32_t>(fits.size())));
    const Bytes four(4, 0x44);
    ASSERT_TRUE(ring.push(3, four.data(), 4)) << "exactly full";
    EXPECT_FALSE(ring.push(4, nullptr, 0)) << "not even a header fits";

    uint64_t time = 0;
    Bytes out;
    ASSERT_TRUE(ring.pop(time, out));
    EXPECT_EQ(time, 2u);
    EXPECT_EQ(out, fits);
    ASSERT_TRUE(ring.pop(time, out));
    EXPECT_EQ(out, four);
    EXPECT_FALSE(ring.pop(time, out));
}

// One thread pushes while another pops, as the MIDI thread and the transport
// do; run under ThreadSanitizer too.
TEST(MIDIEventRing, AProducerAndAConsumerOnTwoThreadsLoseAndReorderNothing) {
    MIDIEventRing ring(1024);
    constexpr uint64_t kEvents = 200000;
    std::thread producer([&] {
        std::mt19937 rng(5);
        for (uint64_t n = 0; n < kEvents;) {
            const Bytes b = eventBytes(n, rng() % 24);
            if (ring.push(n, b.data(), static_cast<uint32_t>(b.size())))
                ++n;
            else
                std::this_thread::yield();
        }
    });
    uint64_t next = 0;
    uint64_t wrong = 0;
    uint64_t time = 0;
    Bytes out;
    while (next < kEvents) {
        if (!ring.pop(time, out)) {
            std::this_thread::yield();
            continue;
        }
        if (time != next || out != eventBytes(next, out.size()))
            ++wrong;
        ++next;
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
