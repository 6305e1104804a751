// The line view's picture: read back from the drawn samples, the bytes under
// the frames are the bytes sent, whatever the rate, bit timing and polarity;
// the window ends a little after the newest frame and stays while the line
// rests; a reader that joins traffic under way finds its step.
#include "LineScope.h"
#include "Rendering.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;

// Draws `frames` samples in buffers of 64 into the tap, looking at the
// picture every `pollEvery` samples as the window's poll would.
void draw(KVEngine* engine, LineTap& tap, LineScope& scope, size_t frames, size_t pollEvery, Rendered& all) {
    std::vector<float> left(64), right(64);
    for (size_t done = 0; done < frames; done += 64) {
        kv_render(engine, left.data(), right.data(), 64, 0);
        tap.write(left.data(), right.data(), 64);
        all.left.insert(all.left.end(), left.begin(), left.end());
        all.right.insert(all.right.end(), right.begin(), right.end());
        if ((done / 64) % (pollEvery / 64) == 0)
            scope.update();
    }
    scope.update();
}

Bytes values(const LineScope& scope) {
    Bytes v;
    for (const auto& f : scope.frames())
        v.push_back(f.value);
    return v;
}

struct ScopeCase {
    const char* name;
    uint32_t rate;
    uint32_t strategy;
    bool reversed;
};

class LineScopeReads : public testing::TestWithParam<ScopeCase> {};

TEST_P(LineScopeReads, TheBytesUnderTheFramesAreTheBytesSent) {
    const ScopeCase c = GetParam();
    auto engine = makeEngine(c.rate, c.strategy, 0.0, c.reversed, 0.5f);
    LineTap tap;
    tap.setRate(c.rate);
    tap.setEnabled(true);
    LineScope scope(tap, 8.0);
    Rendered all;
    draw(engine.get(), tap, scope, c.rate / 1000, 640, all);  // a millisecond at rest
    EXPECT_TRUE(scope.frames().empty());

    // Back to back, every bit pattern at the ends: 20 frames fill 6.4 ms.
    const Bytes sent = {0x90, 0x3C, 0x64, 0x00, 0xFF, 0x55, 0xAA, 0x7F, 0x80, 0x01,
                        0xFE, 0xF0, 0x0F, 0x5A, 0xA5, 0xC3, 0x3C, 0xF8, 0x81, 0x7E};
    enqueue(engine.get(), sent);
    draw(engine.get(), tap, scope, c.rate / 50, 640, all);  // polled mid-frame now and then
    EXPECT_EQ(values(scope), sent);

    // The window: the last 8 ms up to an eighth of it after the newest on sample.
    size_t lastOn = all.size();
    while (lastOn > 0 && all.left[lastOn - 1] == all.right[lastOn - 1])
        --lastOn;
    const int64_t length = scope.windowLength();
    EXPECT_EQ(length, static_cast<int64_t>(c.rate) * 8 / 1000);
    const size_t end = lastOn + static_cast<size_t>(length / 8);
    std::vector<float> expected;
    for (size_t i = end - static_cast<size_t>(length); i < end; ++i)
        expected.push_back(all.left[i] - all.right[i]);
    EXPECT_EQ(scope.window(), expected);
    // Each frame starts where the line goes on after resting.
    for (const auto& f : scope.frames()) {
        ASSERT_GT(f.start, 0);
        EXPECT_NE(scope.window()[static_cast<size_t>(f.start)], 0.0f);
        EXPECT_EQ(scope.window()[static_cast<size_t>(f.start) - 1], 0.0f);
        EXPECT_EQ(f.end - f.start, static_cast<int64_t>(10 * c.rate / 31250));
    }

    // At rest the picture stays.
    const std::vector<float> picture = scope.window();
    draw(engine.get(), tap, scope, c.rate / 10, 640, all);
    EXPECT_FALSE(scope.update());
    EXPECT_EQ(scope.window(), picture);
    EXPECT_EQ(values(scope), sent);
}

INSTANTIATE_TEST_SUITE_P(Timings, LineScopeReads,
                         testing::Values(ScopeCase{"At96kExtendedPulses", 96000, 0, true},
                                         ScopeCase{"At96kLongStop", 96000, 1, false},
                                         ScopeCase{"At96kRoundedDown", 96000, 2, true},
                                         ScopeCase{"At192k", 192000, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Joining at any point of a stream of messages 1.5 ms apart, the view never
// shows a byte that was not sent there.
TEST(LineScope, JoiningTrafficUnderWayItShowsOnlyBytesThatWereSent) {
    Bytes sent;
    for (int m = 0; m < 60; ++m) {
        for (const uint8_t b : {uint8_t(0x90 | (m % 16)), uint8_t(m * 37 % 128), uint8_t(m * 11 % 128)})
            sent.push_back(b);
    }
    for (size_t joinAt = 0; joinAt < 400; joinAt += 7) {
        auto engine = makeEngine(96000, 0, 1.5, true, 0.5f);
        for (size_t m = 0; m < sent.size(); m += 3)
            enqueue(engine.get(), Bytes(sent.begin() + static_cast<std::ptrdiff_t>(m),
                                        sent.begin() + static_cast<std::ptrdiff_t>(m + 3)));
        LineTap tap;
        Rendered all;
        LineScope scope(tap, 8.0);
        const Rendered before = renderFrames(engine.get(), joinAt, 1);
        tap.setEnabled(true);
        scope.restart();
        draw(engine.get(), tap, scope, 9600, 1280, all);
        const Bytes shown = values(scope);
        ASSERT_GE(shown.size(), 9u) << "joined at " << joinAt;
        EXPECT_NE(std::search(sent.begin(), sent.end(), shown.begin(), shown.end()), sent.end())
            << "joined at " << joinAt;
    }
}

}  // namespace
