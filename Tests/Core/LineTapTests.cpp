// The line tap: what it holds is what the output drew, sample for sample,
// across buffers and once its ring has wrapped; a reader racing the render
// thread never takes a sample that was overwritten while it copied.
#include "LineTap.h"
#include "TransportHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

std::vector<float> drawnDifference(const Rendered& r, size_t from) {
    std::vector<float> d;
    for (size_t i = from; i < r.size(); ++i)
        d.push_back(r.left[i] - r.right[i]);
    return d;
}

struct TapCase {
    int64_t rate;
    uint32_t bufferFrames;
};

class LineTapDrawn : public testing::TestWithParam<TapCase> {};

TEST_P(LineTapDrawn, HoldsExactlyWhatTheOutputDrew) {
    const TapCase c = GetParam();
    TransportHarness h(c.rate, 1.0, c.bufferFrames);
    LineTap& tap = h.transport->lineTap();
    tap.setEnabled(true);
    h.start();
    EXPECT_EQ(tap.rate(), static_cast<uint32_t>(c.rate));

    std::mt19937 rng(static_cast<uint32_t>(c.rate + c.bufferFrames));
    std::uniform_int_distribution<int> note(0, 127);
    std::vector<float> copy;
    uint64_t checkedFrom = 0;
    // Past two turns of the ring, looking after every few buffers.
    while (h.out.size() < 2 * LineTap::kCapacity + 5000) {
        h.send({0x90, static_cast<uint8_t>(note(rng)), static_cast<uint8_t>(note(rng) + 1)});
        h.run(0.002);
        ASSERT_EQ(tap.written(), h.out.size());
        const uint64_t first = tap.read(checkedFrom, copy);
        ASSERT_EQ(first, checkedFrom) << "nothing was overwritten between two looks";
        ASSERT_EQ(copy, drawnDifference(h.out, first)) << "from sample " << first;
        checkedFrom = h.out.size() - std::min<uint64_t>(h.out.size(), 700);
    }
    // The whole ring at once, wrapped: the newest kCapacity samples.
    const uint64_t first = tap.read(0, copy);
    EXPECT_EQ(first, h.out.size() - LineTap::kCapacity);
    EXPECT_EQ(copy, drawnDifference(h.out, first));
    EXPECT_GT(h.decode().bytes.size(), 300u) << "the line carried traffic";
}

INSTANTIATE_TEST_SUITE_P(Rates, LineTapDrawn,
                         testing::Values(TapCase{96000, 64}, TapCase{96000, 333}, TapCase{192000, 1000}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.bufferFrames);
                         });

TEST(LineTap, TakesNothingWhileDisabledAndGoesOnWhereItStopped) {
    TransportHarness h;
    LineTap& tap = h.transport->lineTap();
    h.start();
    h.send({0x90, 60, 100});
    h.run(0.01);
    EXPECT_EQ(tap.written(), 0u);

    tap.setEnabled(true);
    const size_t enabledAt = h.out.size();
    h.send({0x80, 60, 0});
    h.run(0.01);
    std::vector<float> copy;
    EXPECT_EQ(tap.read(0, copy), 0u);
    EXPECT_EQ(copy, drawnDifference(h.out, enabledAt));
}

// One thread writes buffers of random sizes whose samples are their own
// indices; another reads from random points, mostly where the writer is
// about to overwrite.
TEST(LineTap, AReaderRacingTheWriterTakesOnlyIntactSamples) {
    LineTap tap;
    tap.setEnabled(true);
    constexpr uint64_t kExact = uint64_t{1} << 24;  // indices a float holds exactly
    constexpr uint64_t kTotal = 40 * LineTap::kCapacity;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<uint32_t> size(1, 4096);
        std::vector<float> left(4096), right(4096, 0.0f);
        uint64_t index = 0;
        while (index < kTotal) {
            const uint32_t n = size(rng);
            for (uint32_t i = 0; i < n; ++i)
                left[i] = static_cast<float>((index + i) % kExact);
            tap.write(left.data(), right.data(), n);
            index += n;
        }
        done.store(true);
    });
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint64_t> back(0, LineTap::kCapacity + 5000);
    std::vector<float> copy;
    uint64_t reads = 0;
    while (!done.load()) {
        const uint64_t newest = tap.written();
        const uint64_t from = newest - std::min(newest, back(rng));
        const uint64_t first = tap.read(from, copy);
        ASSERT_GE(first, from);
        for (size_t k = 0; k < copy.size(); ++k)
            ASSERT_EQ(copy[k], static_cast<float>((first + k) % kExact)) << "sample " << first + k;
        reads += 1;
    }
    writer.join();
    EXPECT_GT(reads, 10u);
}

}  // namespace
