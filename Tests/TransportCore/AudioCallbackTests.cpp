/*
 * Calls kv_audio_callback on real engines and checks its status, its source of time and what it
 * writes. Channels are filled beforehand with a marker value and have slack past their announced
 * size, so both missing and stray writes show. The callback helper makes a well-formed stereo
 * call, while the tests of bad buffer lists build their own. Pending counts and the first on
 * sample then reveal whether the engine moved, and how far.
 */
#include "KVEngineRecord.h"
#include "Rendering.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace {

constexpr float kUntouched = 7.0f;  // a value the callback never writes
// Passed to makeEngine as 96000 * 250 ticks per second, so tick offsets turn into sample indexes
// by hand: 25000 ticks are 100 samples.
constexpr double kTicksPerSample = 250.0;

// Channel storage with room past the byte size the list announces, so writes
// beyond it show up.
struct Channel {
    std::vector<float> samples;
    uint32_t byteSize;

    explicit Channel(size_t announced, size_t slack = 16) : samples(announced + slack, kUntouched) {
        byteSize = static_cast<uint32_t>(announced * sizeof(float));
    }
    // Points into `samples`, so the channel must outlive the buffer and its vector must not be
    // resized meanwhile.
    KVAudioBuffer buffer() { return KVAudioBuffer{1, byteSize, samples.data()}; }
    size_t announced() const { return byteSize / sizeof(float); }
};

uint64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Copies just the first `frames` samples; the slack holds equal markers on both sides and is no
// part of the signal.
Rendered toRendered(const Channel& left, const Channel& right, size_t frames) {
    Rendered r;
    r.left.assign(left.samples.begin(), left.samples.begin() + static_cast<std::ptrdiff_t>(frames));
    r.right.assign(right.samples.begin(), right.samples.begin() + static_cast<std::ptrdiff_t>(frames));
    return r;
}

// Renders one buffer of `frames` through the callback into two fresh channels.
int32_t callback(KVEngine* engine, const KVAudioTimeStamp* stamp, uint32_t frames, Rendered& out) {
    Channel left(frames), right(frames);
    KVAudioBuffer buffers[2] = {left.buffer(), right.buffer()};
    KVAudioBufferList list{2, buffers};
    uint32_t flags = 0;
    const int32_t status = kv_audio_callback(engine, &flags, stamp, 0, frames, &list);
    // The flags went in as 0 and must come back unchanged.
    EXPECT_EQ(flags, 0u);
    out = toRendered(left, right, frames);
    return status;
}

TEST(AudioCallback, IsTheEntryPoint) {
    EXPECT_EQ(kv_callback(), &kv_audio_callback);
}

TEST(AudioCallback, NoBuffersIsAParameterError) {
    auto engine = makeEngine(96000);
    enqueue(engine.get(), {0x90, 0x3C, 0x64});
    const KVAudioTimeStamp stamp{KV_TIMESTAMP_HOST_TIME_VALID, 1000};

    EXPECT_EQ(kv_audio_callback(engine.get(), nullptr, &stamp, 0, 64, nullptr), KV_STATUS_PARAM_ERROR);

    Channel left(64), right(64);
    // Both buffers are usable and only the count is 0, so the error can come from nothing else.
    KVAudioBuffer buffers[2] = {left.buffer(), right.buffer()};
    KVAudioBufferList empty{0, buffers};
    EXPECT_EQ(kv_audio_callback(engine.get(), nullptr, &stamp, 0, 64, &empty), KV_STATUS_PARAM_ERROR);
    // Runs over the slack as well, since an empty list gives the callback nothing to write to.
    for (size_t i = 0; i < left.samples.size(); ++i) {
        ASSERT_EQ(left.samples[i], kUntouched) << i;
        ASSERT_EQ(right.samples[i], kUntouched) << i;
    }
    // All three bytes still wait, so neither failing call took one.
    EXPECT_EQ(kv_pending(engine.get()), 3u);
}

TEST(AudioCallback, UsesTheTimeStampsHostTimeWhenValid) {
    auto engine = makeEngine(96000, 0, 0.0, false, 0.9f, 0, 96000.0 * kTicksPerSample);
    // Far ahead of the clock, so only the stamp can make these bytes due.
    const uint64_t host = monotonicNow() + 1'000'000'000'000'000ull;
    enqueue(engine.get(), {0x00}, true, host);
    enqueue(engine.get(), {0x00}, true, host + 100 * 250);
    // The extra flag bit checks that the host time is recognised when it is not the only valid
    // field.
    const KVAudioTimeStamp stamp{KV_TIMESTAMP_HOST_TIME_VALID | 1u, host};

    Rendered r;
    EXPECT_EQ(callback(engine.get(), &stamp, 256, r), KV_STATUS_OK);
    EXPECT_EQ(firstOn(r), 0u);
    // The first byte's frame takes 31 samples at 96000 Hz, so searching from 31 skips it and finds
    // the second, due 100 * 250 ticks after the first.
    EXPECT_EQ(firstOn(r, 31), 100u);
    EXPECT_EQ(kv_pending(engine.get()), 0u);
}

TEST(AudioCallback, ReadsTheMonotonicClockWithoutAValidHostTime) {
    auto engine = makeEngine(96000, 0, 0.0, false, 0.9f, 0, 96000.0 * kTicksPerSample);
    // The stamp's host time would make the byte due; without the flag it is ignored.
    const uint64_t future = monotonicNow() + 1'000'000'000'000'000ull;
    enqueue(engine.get(), {0x00}, true, future);
    const KVAudioTimeStamp stale{1u, future};  // sample time valid, host time not
    Rendered r;
    EXPECT_EQ(callback(engine.get(), &stale, 256, r), KV_STATUS_OK);
    // The buffer spans 256 * 250 = 64000 ticks, so a byte 10^15 ticks ahead cannot fall due within
    // it.
    EXPECT_EQ(firstOn(r), SIZE_MAX);
    EXPECT_EQ(kv_pending(engine.get()), 1u);

    auto fresh = makeEngine(96000, 0, 0.0, false, 0.9f, 0, 96000.0 * kTicksPerSample);
    // Read before the callback runs, so by the callback's own reading of the clock the byte is
    // already due at sample 0.
    const uint64_t before = monotonicNow();
    enqueue(fresh.get(), {0x00}, true, before);
    const KVAudioTimeStamp zero{0u, 0u};
    EXPECT_EQ(callback(fresh.get(), &zero, 256, r), KV_STATUS_OK);
    EXPECT_EQ(firstOn(r), 0u);
    EXPECT_EQ(kv_pending(fresh.get()), 0u);
}

struct BadLayout {
    const char* what;
    std::vector<size_t> announced;  // samples per buffer, as byte sizes announce them
    int nullBuffer;                 // index of a buffer without data, or -1
};

// Plays one message, makes a failing call, then times the start of the second message. Sample time
// used up by the failing call would make that start come early.
TEST(AudioCallback, UnusableLayoutsAreSilencedAndLeaveTheEngineStill) {
    for (const BadLayout& c : {BadLayout{"one null of two", {64, 64}, 1}, BadLayout{"first null of two", {64, 96}, 0},
                               BadLayout{"three buffers", {64, 80, 100}, -1}, BadLayout{"one buffer", {128}, -1}}) {
        SCOPED_TRACE(c.what);
        // With 5 ms spacing the second message's start shows how much sample time has passed.
        auto engine = makeEngine(96000, 0, 5.0, false, 0.9f, 0, 96000.0 * kTicksPerSample);
        enqueue(engine.get(), {0x00});
        enqueue(engine.get(), {0x00});
        const KVAudioTimeStamp stamp{KV_TIMESTAMP_HOST_TIME_VALID, 1'000'000};
        Rendered r;
        ASSERT_EQ(callback(engine.get(), &stamp, 100, r), KV_STATUS_OK);
        // The interval is 5 ms * 96000 Hz = 480 samples, so 100 samples send the first message and
        // still hold back the second.
        ASSERT_EQ(kv_pending(engine.get()), 1u);

        std::vector<Channel> channels;
        for (const size_t n : c.announced)
            channels.emplace_back(n);
        std::vector<KVAudioBuffer> buffers;
        // Buffers are taken once `channels` has stopped growing, so their pointers do not depend
        // on how a reallocation moves the elements.
        for (size_t b = 0; b < channels.size(); ++b) {
            buffers.push_back(channels[b].buffer());
            if (static_cast<int>(b) == c.nullBuffer)
                buffers.back().data = nullptr;
        }
        KVAudioBufferList list{static_cast<uint32_t>(buffers.size()), buffers.data()};
        EXPECT_EQ(kv_audio_callback(engine.get(), nullptr, &stamp, 0, 64, &list), KV_STATUS_PARAM_ERROR);

        for (size_t b = 0; b < channels.size(); ++b) {
            const Channel& ch = channels[b];
            // A channel whose pointer was withheld keeps its marker, as the callback had no
            // address for it; the others must be silent.
            const float inside = static_cast<int>(b) == c.nullBuffer ? kUntouched : 0.0f;
            // Silence has to cover the announced size, not the 64 frames asked for: the buffer of
            // 100 is zero up to sample 99 and untouched from 100 on.
            for (size_t i = 0; i < ch.samples.size(); ++i)
                ASSERT_EQ(ch.samples[i], i < ch.announced() ? inside : kUntouched) << "buffer " << b << " sample " << i;
        }
        EXPECT_EQ(kv_pending(engine.get()), 1u);
        EXPECT_EQ(kv_transmitted(engine.get()), 1u);

        // 100 samples have passed since the first message began, so the second starts 380 later.
        ASSERT_EQ(callback(engine.get(), &stamp, 512, r), KV_STATUS_OK);
        // Had the failing call counted its 64 frames, the second message would start at 480 - 164
        // = 316 instead.
        EXPECT_EQ(firstOn(r), 380u);
    }
}

}  // namespace
