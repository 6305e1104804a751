// Fails when anything on the render path allocates, frees, locks a mutex or
// sleeps: the calls made while a render (or a producer-side engine call) is
// in progress are counted.
#include "AudioOutputEngine.h"
#include "ForbiddenCalls.h"
#include "LineTap.h"
#include "Rendering.h"
#include "RenderSlot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pthread.h>
#include <random>
#include <unistd.h>

namespace {

using Guard = forbidden::Scope;

int violations() {
    return forbidden::count();
}

class RenderSafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(forbidden::ready());
        forbidden::reset();
        forbidden::arm(true);
    }
    void TearDown() override { forbidden::arm(false); }
};

TEST_F(RenderSafetyTest, TheInterposerSeesForbiddenCalls) {
    {
        Guard g;
        void* volatile p = std::malloc(16);
        std::free(p);
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
        usleep(1);
    }
    EXPECT_GE(violations(), 3);
}

class RenderPath : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        forbidden::reset();
        forbidden::arm(true);
    }
    void TearDown() override { forbidden::arm(false); }
};

TEST_P(RenderPath, NeitherAllocatesLocksNorSleeps) {
    const uint32_t rate = GetParam();
    auto engine = makeEngine(rate, 0, 1.0, true, 0.9f);
    std::mt19937 rng(rate);
    std::uniform_int_distribution<int> byte(0, 255), size(1, 2048), action(0, 19);
    std::vector<float> left(4096), right(4096), third(4096);
    std::vector<KVByte> batch(64);
    KVAudioBuffer buffers[3] = {{1, 0, left.data()}, {1, 0, right.data()}, {1, 0, third.data()}};
    for (int step = 0; step < 3000; ++step) {
        const uint32_t frames = static_cast<uint32_t>(size(rng));
        for (auto& b : batch)
            b = KVByte{static_cast<uint8_t>(byte(rng)), byte(rng) % 3 == 0, 0};
        const int a = action(rng);
        Guard g;
        // Producer side: traffic, Panic and reconfiguration.
        kv_enqueue(engine.get(), batch.data(), static_cast<uint32_t>(batch.size()));
        if (a == 0)
            kv_panic(engine.get());
        if (a == 1) {
            kv_configure(engine.get(), 0.5f + 0.05f * static_cast<float>(step % 10), step % 2 == 0, 0);
            kv_set_pulse_strategy(engine.get(), static_cast<uint32_t>(step % 3));
            kv_set_message_interval(engine.get(), static_cast<double>(step % 7));
        }
        // Render side, through the callback as a line calls it, with
        // and without a valid host time, and with a malformed buffer list.
        for (auto& b : buffers)
            b.dataByteSize = frames * 4;
        KVAudioBufferList list{a == 2 ? 3u : 2u, buffers};
        KVAudioTimeStamp stamp{a == 3 ? 0u : static_cast<uint32_t>(KV_TIMESTAMP_HOST_TIME_VALID),
                               static_cast<uint64_t>(step) * 1'000'000};
        uint32_t flags = 0;
        kv_callback()(engine.get(), &flags, &stamp, 0, frames, &list);
        (void)kv_pending(engine.get());
        (void)kv_transmitted(engine.get());
        (void)kv_panic_pending(engine.get());
    }
    EXPECT_EQ(violations(), 0);
    EXPECT_GT(kv_transmitted(engine.get()), 1000u);
}

// The line view's tap copies every drawn buffer on the render thread.
TEST_P(RenderPath, WithTheLineTapOnNeitherAllocatesLocksNorSleeps) {
    const uint32_t rate = GetParam();
    auto engine = makeEngine(rate, 0, 0.5, true, 0.9f);
    LineTap tap;  // before counting: it allocates its ring once, here
    tap.setRate(rate);
    tap.setEnabled(true);
    kv_set_tap(engine.get(), tap.engineTap());
    std::mt19937 rng(rate + 1);
    std::uniform_int_distribution<int> byte(0, 255), size(1, 2048);
    std::vector<float> left(2048), right(2048);
    uint64_t frames = 0;
    for (int step = 0; step < 2000; ++step) {
        const KVByte bytes[3] = {{static_cast<uint8_t>(0x90 | (step % 16)), false, 0},
                                 {static_cast<uint8_t>(byte(rng) / 2), false, 0},
                                 {static_cast<uint8_t>(byte(rng) / 2), true, 0}};
        const auto n = static_cast<uint32_t>(size(rng));
        Guard g;
        kv_enqueue(engine.get(), bytes, 3);
        // Off now and then, as the view is hidden or frozen.
        tap.setEnabled(step % 50 != 0);
        renderStereo(drawing(engine.get()), static_cast<uint64_t>(step) * 1'000'000, n, rate, left.data(),
                     right.data());
        frames += tap.enabled() ? n : 0;
    }
    EXPECT_EQ(violations(), 0);
    EXPECT_EQ(tap.written(), frames);
    EXPECT_GT(kv_transmitted(engine.get()), 3000u);
}

INSTANTIATE_TEST_SUITE_P(Rates, RenderPath, ::testing::Values(96000u, 192000u));

}  // namespace
