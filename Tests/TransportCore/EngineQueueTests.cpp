/*
 * Drives the engine through its kv_ functions, then checks both the KVEngine record and the drawn
 * samples. Bytes wait in a ring of KV_RING_SIZE entries between readIndex and writeIndex. They
 * leave it when kv_render starts their frame but count as transmitted once the frame has ended,
 * and several expected counts rest on that gap. Some tests write record fields directly to reach
 * states that would take long through the calls, such as indices close to the 32-bit wrap.
 */
#include "KVEngineRecord.h"
#include "LineDecoder.h"
#include "Rendering.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds one-byte messages with values counting up from first. The mask keeps them in 0 to 127, so
// a long batch repeats after 128 entries and holds no status bytes. A stamp of 0 is never later
// than the host time, so these bytes don't wait.
std::vector<KVByte> batch(uint32_t count, uint8_t first = 0) {
    std::vector<KVByte> bytes(count);
    for (uint32_t i = 0; i < count; ++i)
        bytes[i] = KVByte{static_cast<uint8_t>((first + i) & 0x7F), true, 0};
    return bytes;
}

bool enqueueBatch(KVEngine* engine, const std::vector<KVByte>& bytes) {
    return kv_enqueue(engine, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Comparisons such as x <= 0 are false for NaN, and infinity is positive, so both need cases of
// their own. The lowest rate accepted, 31250, gives one sample per bit at MIDI's 31250 baud.
TEST(EngineCreate, RefusesRatesAndTickRatesOutOfRange) {
    struct Case {
        uint32_t rate;
        double ticksPerSecond;
        bool created;
    };
    for (const Case c : {Case{31249, 1e9, false}, Case{31250, 1e9, true}, Case{0, 1e9, false},
                         Case{96000, 0.0, false}, Case{96000, -1.0, false}, Case{96000, kNaN, false},
                         Case{96000, kInf, false}, Case{96000, -kInf, false}, Case{192000, 24e6, true}}) {
        EnginePtr engine(kv_create(c.rate, c.ticksPerSecond));
        EXPECT_EQ(engine != nullptr, c.created) << c.rate << " Hz, " << c.ticksPerSecond << " ticks/s";
        if (engine) {
            EXPECT_EQ(engine->sampleRate, c.rate);
            EXPECT_EQ(engine->ticksPerSample, c.ticksPerSecond / c.rate);
        }
    }
}

// The record as kv_create leaves it.
void expectStartState(KVEngine& e) {
    // The amplitude is kept as the bit pattern of a float in an integer atomic, so it is cast back
    // before comparing.
    EXPECT_EQ(std::bit_cast<float>(e.amplitude.load()), 0.9f);
    EXPECT_EQ(e.reversed.load(), 1);
    EXPECT_EQ(e.idleBits.load(), 0u);
    EXPECT_EQ(e.pulseStrategy.load(), 0u);
    EXPECT_EQ(e.messageIntervalSamples.load(), 0u);
    EXPECT_EQ(e.phase, kv::kPhaseHalf);
    EXPECT_TRUE(e.atMessageBoundary);
    EXPECT_FALSE(e.messageStarted);
    EXPECT_FALSE(e.active);
    EXPECT_EQ(kv_pending(&e), 0u);
    EXPECT_EQ(kv_dropped(&e), 0u);
    EXPECT_EQ(kv_transmitted(&e), 0u);
    EXPECT_FALSE(kv_panic_pending(&e));
}

TEST(EngineCreate, FreshRecordState) {
    EnginePtr engine(kv_create(96000, 1e9));
    ASSERT_TRUE(engine);
    expectStartState(*engine);
}

// Settings, traffic, an overflow, a Panic and a byte due long after the test,
// then one sample at a time until the record is in the state `until` asks for.
bool useUntil(KVEngine* e, uint32_t rate, const std::function<bool(const KVEngine&)>& until) {
    // These settings differ from the defaults, so one that survived a reset would fail
    // expectStartState. The idle bits also make the idle state reachable.
    kv_configure(e, 0.6f, false, 3);
    kv_set_message_interval(e, 2.0);
    enqueue(e, {0x90, 0x3C, 0x40});
    // Three bytes are already queued, so a batch of a full ring is refused whole. That leaves a
    // dropped count of 65536 for the reset to clear.
    EXPECT_FALSE(enqueueBatch(e, batch(KV_RING_SIZE)));
    kv_panic(e);
    enqueue(e, {0xB0, 0x07, 0x64});
    // This is due after 5 s, while 200000 samples last about 2.1 s at 96 kHz, so it stays queued
    // and gives the waiting state its one pending byte.
    enqueue(e, {0xF8}, true, 5'000'000'000);
    float left = 0.0f;
    float right = 0.0f;
    for (uint64_t i = 0; i < 200'000; ++i) {
        if (until(*e))
            return true;
        // Multiplying before dividing keeps rounding errors from adding up; the product stays
        // below 2e14 and fits in 64 bits.
        kv_render(e, &left, &right, 1, i * 1'000'000'000 / rate);
    }
    return false;
}

// Brings one engine into a chosen state, resets it, then gives it and a new engine the same bytes
// and expects bit-identical output. The states are points where leftovers could alter later
// drawing, such as a frame or Panic cut off midway or a byte still waiting for its time.
TEST(EngineReset, RendersLikeAFreshRecord) {
    struct Case {
        const char* when;
        uint32_t rate;
        std::function<bool(const KVEngine&)> until;
    };
    const auto panicRequested = [](const KVEngine& e) { return e.panicRequest.load() != 0; };
    const auto midByte = [](const KVEngine& e) { return e.active && e.bitIndex == 4; };
    const auto midPanic = [](const KVEngine& e) { return e.panicActive && e.panicIndex > 20; };
    const auto idleBits = [](const KVEngine& e) { return !e.active && e.idleBitsLeft > 0; };
    const auto waiting = [](const KVEngine& e) {
        return !e.active && e.idleBitsLeft == 0 && !kv_panic_pending(&e) && kv_pending(&e) == 1;
    };
    const Case cases[] = {
        {"Panic requested", 96000, panicRequested}, {"mid-byte", 96000, midByte},
        {"mid-Panic", 96000, midPanic},             {"in idle bits", 96000, idleBits},
        {"waiting for a byte", 96000, waiting},     {"mid-byte", 192000, midByte},
        {"mid-Panic", 192000, midPanic},            {"in idle bits", 192000, idleBits},
        {"waiting for a byte", 192000, waiting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, reset " << c.when);
        EnginePtr fresh(kv_create(c.rate, 1e9));
        EnginePtr reused(kv_create(c.rate, 1e9));
        ASSERT_TRUE(fresh && reused);
        ASSERT_TRUE(useUntil(reused.get(), c.rate, c.until));
        kv_reset(reused.get());
        expectStartState(*reused);

        // Default settings from here on, and a byte due 1 ms in.
        for (KVEngine* e : {fresh.get(), reused.get()}) {
            enqueue(e, {0xC0, 0x05});
            // This is sample 96 at 96 kHz and 192 at 192 kHz. The two bytes before it end near
            // sample 62 or 123, so the line goes quiet in between and the start depends on host
            // time.
            enqueue(e, {0x90, 0x40, 0x7F}, true, 1'000'000);
        }
        const double ticksPerSample = 1e9 / c.rate;
        // Host time begins at 0 again, earlier than times the reused engine may have seen, so a
        // remembered time would show.
        const Rendered a = renderFrames(fresh.get(), 4000, [](size_t) { return 61u; }, 0, ticksPerSample);
        const Rendered b = renderFrames(reused.get(), 4000, [](size_t) { return 61u; }, 0, ticksPerSample);
        EXPECT_EQ(std::memcmp(a.left.data(), b.left.data(), a.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(a.right.data(), b.right.data(), a.size() * sizeof(float)), 0);
        EXPECT_EQ(kv_transmitted(reused.get()), 5u);
        // Counting five bytes here as well rules out a match between two silent renders.
        EXPECT_EQ(kv_transmitted(fresh.get()), 5u);
        EXPECT_EQ(kv_pending(reused.get()), 0u);
        EXPECT_EQ(kv_dropped(reused.get()), 0u);
        EXPECT_FALSE(kv_panic_pending(reused.get()));
    }
}

// Calls kv_create directly because the default polarity is under test, while makeEngine takes the
// polarity as an argument.
TEST(EngineCreate, ReversedUntilConfiguredOtherwise) {
    EnginePtr engine(kv_create(96000, 1e9));
    enqueue(engine.get(), {0x00});
    // The default polarity draws "on" negative on the left.
    Rendered r = renderFrames(engine.get(), 40);
    EXPECT_EQ(r.left[0], -0.9f);
    EXPECT_EQ(r.right[0], 0.9f);

    kv_configure(engine.get(), 0.9f, false, 0);
    EXPECT_EQ(engine->reversed.load(), 0);
    enqueue(engine.get(), {0x00});
    r = renderFrames(engine.get(), 40);
    EXPECT_EQ(r.left[0], 0.9f);
    EXPECT_EQ(r.right[0], -0.9f);
}

// One call that changes a setting, and the value the record should hold afterwards. Values are
// read as double, which holds floats and 32-bit counts exactly, so one comparison serves them all.
struct SettingCase {
    const char* what;
    uint32_t rate;
    std::function<void(KVEngine*)> apply;
    std::function<double(const KVEngine&)> stored;
    double expected;
};

double storedAmplitude(const KVEngine& e) {
    return std::bit_cast<float>(e.amplitude.load());
}
double storedIdleBits(const KVEngine& e) {
    return e.idleBits.load();
}
double storedStrategy(const KVEngine& e) {
    return e.pulseStrategy.load();
}
double storedInterval(const KVEngine& e) {
    return e.messageIntervalSamples.load();
}

SettingCase amplitude(float value, double expected) {
    return {"amplitude", 96000, [value](KVEngine* e) { kv_configure(e, value, true, 0); }, storedAmplitude, expected};
}
SettingCase idleBits(uint32_t value, double expected) {
    return {"idle bits", 96000, [value](KVEngine* e) { kv_configure(e, 0.9f, true, value); }, storedIdleBits,
            expected};
}
SettingCase strategy(uint32_t value, double expected) {
    return {"strategy", 96000, [value](KVEngine* e) { kv_set_pulse_strategy(e, value); }, storedStrategy, expected};
}
// Takes the rate too, since the record keeps the interval in samples: 5 ms is 480 at 96 kHz and
// 960 at 192 kHz.
SettingCase interval(uint32_t rate, double ms, double expected) {
    return {"interval", rate, [ms](KVEngine* e) { kv_set_message_interval(e, ms); }, storedInterval, expected};
}

// Amplitude is held within 0.5 to 1.0, with NaN going to 0.5, and idle bits stop at 4, but an
// unknown strategy falls back to 0 and not to the nearest one. An interval that isn't finite
// becomes 5 ms, even minus infinity, while -1 ms becomes 0. 70000 ms is held at 60000, which is
// 60000 * 96 = 5760000 samples, and 0.3 ms gives 28.8, rounded to 29.
TEST(EngineSettings, ClampedNeverRefused) {
    const SettingCase cases[] = {
        amplitude(0.2f, 0.5),
        amplitude(1.5f, 1.0),
        amplitude(std::numeric_limits<float>::quiet_NaN(), 0.5),
        amplitude(-1.0f, 0.5),
        amplitude(0.5f, 0.5),
        amplitude(0.75f, 0.75),
        amplitude(1.0f, 1.0),
        idleBits(6, 4),
        idleBits(0xFFFFFFFF, 4),
        idleBits(4, 4),
        idleBits(2, 2),
        strategy(3, 0),
        strategy(7, 0),
        strategy(0xFFFFFFFF, 0),
        strategy(1, 1),
        strategy(2, 2),
        interval(96000, kNaN, 480),
        interval(96000, kInf, 480),
        interval(96000, -kInf, 480),
        interval(192000, kNaN, 960),
        interval(96000, -1.0, 0),
        interval(96000, 0.0, 0),
        interval(96000, 70000.0, 5760000),
        interval(96000, 60000.0, 5760000),
        interval(96000, 0.3, 29),
        interval(96000, 5.0, 480),
        interval(192000, 5.0, 960),
    };
    for (const SettingCase& c : cases) {
        EnginePtr engine(kv_create(c.rate, 1e9));
        ASSERT_TRUE(engine);
        // Start from a value that differs from every expected one.
        engine->amplitude.store(std::bit_cast<uint32_t>(0.66f));
        engine->idleBits.store(3);
        engine->pulseStrategy.store(1);
        engine->messageIntervalSamples.store(12345);
        c.apply(engine.get());
        EXPECT_EQ(c.stored(*engine), c.expected) << c.what << " case expecting " << c.expected;
    }
}

// Batches are refused whole and the dropped count is in bytes: one refused byte and then 300 more
// make 301.
TEST(EngineQueue, FullQueueRefusesEveryBatchAndCountsIt) {
    auto engine = makeEngine(96000);
    EXPECT_TRUE(enqueueBatch(engine.get(), batch(KV_RING_SIZE)));
    EXPECT_EQ(kv_pending(engine.get()), 65536u);
    EXPECT_EQ(kv_dropped(engine.get()), 0u);

    EXPECT_FALSE(enqueueBatch(engine.get(), batch(1)));
    EXPECT_EQ(kv_dropped(engine.get()), 1u);
    EXPECT_FALSE(enqueueBatch(engine.get(), batch(300)));
    EXPECT_EQ(kv_dropped(engine.get()), 301u);
    EXPECT_EQ(kv_pending(engine.get()), 65536u);

    // An empty batch still fits.
    EXPECT_TRUE(kv_enqueue(engine.get(), nullptr, 0));
    EXPECT_EQ(kv_dropped(engine.get()), 301u);
    EXPECT_EQ(kv_pending(engine.get()), 65536u);
}

TEST(EngineQueue, BatchOfExactlyTheFreeSpaceFitsOneMoreIsRefusedWhole) {
    auto engine = makeEngine(96000);
    ASSERT_TRUE(enqueueBatch(engine.get(), batch(KV_RING_SIZE)));
    // Ten one-byte messages leave the queue (each frame ends at the top of the next sample).
    renderFrames(engine.get(), 10 * 31);
    // Ten frames have started, so 65536 - 10 bytes remain. The tenth would end at sample 310, one
    // past the last sample drawn, so 9 are counted.
    ASSERT_EQ(kv_pending(engine.get()), 65526u);
    ASSERT_EQ(kv_transmitted(engine.get()), 9u);

    // The copy shows that a refused batch writes nothing, not even the ten entries that would have
    // fitted.
    std::vector<unsigned char> before(sizeof engine->ring);
    std::memcpy(before.data(), engine->ring, before.size());
    EXPECT_FALSE(enqueueBatch(engine.get(), batch(11, 0x40)));
    EXPECT_EQ(kv_dropped(engine.get()), 11u);
    EXPECT_EQ(kv_pending(engine.get()), 65526u);
    EXPECT_EQ(std::memcmp(before.data(), engine->ring, before.size()), 0);

    EXPECT_TRUE(enqueueBatch(engine.get(), batch(10, 0x40)));
    EXPECT_EQ(kv_pending(engine.get()), 65536u);
    EXPECT_EQ(kv_dropped(engine.get()), 11u);
    // The new batch went into the slots just freed, the rest is untouched.
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(engine->ring[i].byte, 0x40 + i);
    EXPECT_EQ(std::memcmp(before.data() + 10 * sizeof(KVByte), engine->ring + 10, sizeof(KVByte) * (KV_RING_SIZE - 10)), 0);
}

// The pointer is valid but the count is 0, so 0xAA must not reach the queue or the line.
TEST(EngineQueue, EmptyBatchChangesNothing) {
    auto engine = makeEngine(96000);
    enqueue(engine.get(), {0x90, 0x3C, 0x64});
    const KVByte unused{0xAA, true, 0};
    EXPECT_TRUE(kv_enqueue(engine.get(), &unused, 0));
    EXPECT_EQ(kv_pending(engine.get()), 3u);
    EXPECT_EQ(kv_dropped(engine.get()), 0u);
    EXPECT_EQ(engine->writeIndex.load(), 3u);
    const Rendered r = renderFrames(engine.get(), 200);
    EXPECT_EQ(frameBytes(decodeFrames(r, 96000)), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
}

// The indices run freely over 32 bits and their low 16 bits pick the slot, so 0xFFFFFFF0 means
// slot 0xFFF0. The ring size divides 2^32, so slots stay in order across the wrap and unsigned
// subtraction still gives the count: 0x18 - 0xFFFFFFF0 is 40.
TEST(EngineQueue, IndicesWrapAt32Bits) {
    auto engine = makeEngine(96000);
    const uint32_t base = 0xFFFFFFF0u;
    engine->writeIndex.store(base);
    engine->readIndex.store(base);
    EXPECT_EQ(kv_pending(engine.get()), 0u);

    // Two batches, the second one straddling the wrap of writeIndex.
    ASSERT_TRUE(enqueueBatch(engine.get(), batch(10, 0x00)));
    ASSERT_TRUE(enqueueBatch(engine.get(), batch(30, 0x10)));
    EXPECT_EQ(engine->writeIndex.load(), 0x18u);
    EXPECT_EQ(kv_pending(engine.get()), 40u);
    // Positions before the wrap sit at the end of the ring, the rest at its start.
    EXPECT_EQ(engine->ring[0xFFF0].byte, 0x00);
    // The first batch takes slots 0xFFF0 to 0xFFF9 and six bytes of the second fill 0xFFFA to
    // 0xFFFF, so slot 0 gets its seventh byte.
    EXPECT_EQ(engine->ring[0x0000].byte, 0x10 + 6);

    // readIndex crosses the wrap while the bytes are drawn, in queue order.
    std::vector<uint8_t> expected;
    for (uint8_t i = 0; i < 10; ++i)
        expected.push_back(i);
    for (uint8_t i = 0; i < 30; ++i)
        expected.push_back(static_cast<uint8_t>(0x10 + i));

    const Rendered first = renderFrames(engine.get(), 20 * 31);
    EXPECT_EQ(kv_pending(engine.get()), 20u);
    EXPECT_EQ(engine->readIndex.load(), 0x04u);
    // One frame length more than the 20 bytes left need, so that the last frame ends within the
    // render and is counted.
    const Rendered rest = renderFrames(engine.get(), 21 * 31);
    EXPECT_EQ(kv_pending(engine.get()), 0u);
    EXPECT_EQ(kv_transmitted(engine.get()), 40u);

    std::vector<uint8_t> decoded = frameBytes(decodeFrames(first, 96000));
    const std::vector<uint8_t> later = frameBytes(decodeFrames(rest, 96000));
    decoded.insert(decoded.end(), later.begin(), later.end());
    EXPECT_EQ(decoded, expected);

    // Free space is right across the wrap too: exactly a full ring fits.
    EXPECT_TRUE(enqueueBatch(engine.get(), batch(KV_RING_SIZE)));
    EXPECT_EQ(kv_pending(engine.get()), 65536u);
    EXPECT_FALSE(enqueueBatch(engine.get(), batch(1)));
    EXPECT_EQ(kv_dropped(engine.get()), 1u);
}

TEST(EngineQueue, TransmittedCountsFinishedFramesOnly) {
    auto engine = makeEngine(96000, 0, 0.0, false, 0.9f, 0, 96000.0 * 250.0);
    const uint64_t host = 1'000'000;
    enqueue(engine.get(), {0x90, 0x3C, 0x64}, true, host);
    enqueue(engine.get(), {0xF8}, true, host + 10'000'000);  // not due in this test

    std::vector<float> left(120), right(120);
    kv_render(engine.get(), left.data(), right.data(), 31, host);
    // The first stop bit is complete, but the frame ends at the top of the next sample.
    EXPECT_EQ(kv_transmitted(engine.get()), 0u);
    kv_render(engine.get(), left.data(), right.data(), 1, host + 31 * 250);
    EXPECT_EQ(kv_transmitted(engine.get()), 1u);
    // Samples 32 to 151 include the ends of the other two frames, at 62 and 93. The byte stamped
    // 10000000 ticks ahead is due at sample 40000.
    kv_render(engine.get(), left.data(), right.data(), 120, host + 32 * 250);
    EXPECT_EQ(kv_transmitted(engine.get()), 3u);
    EXPECT_EQ(kv_pending(engine.get()), 1u);

    // Refused entries are dropped, never transmitted.
    ASSERT_TRUE(enqueueBatch(engine.get(), batch(KV_RING_SIZE - 1)));
    EXPECT_FALSE(enqueueBatch(engine.get(), batch(5)));
    EXPECT_EQ(kv_transmitted(engine.get()), 3u);
    EXPECT_EQ(kv_dropped(engine.get()), 5u);
}

}  // namespace
