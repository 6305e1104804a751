/*
 * Drives an audio output engine through start, restart, failure, loss and stop on a simulated
 * machine, so neither sound hardware nor waiting is involved. A start gives the engine a renderer
 * and opens a line on one device; tests queue bytes on the renderer, pull buffers through the
 * simulated line and compare the drawn samples. The backend's event list and count of open lines
 * show in which order lines open and close. Two tests skip the line and call the render callback
 * directly, to hand it time stamps and buffer lists of their own.
 */
#include "AudioOutputEngine.h"
#include "Rendering.h"
#include "SimulatedPlatform.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// A simulated machine with three stereo devices and an engine on it.
struct OutputRig {
    // Tests pick devices by these ids: 2 and 3 take the usual starts, and 7 holds the output that
    // a failed start has to release. The engine already exists when the devices are added, because
    // member initializers run before this body.
    OutputRig() {
        sim.addHeadphones(2, "Headphones");
        sim.addHeadphones(3, "Line Out");
        sim.addHeadphones(7, "USB Interface");
    }

    // The lookup is dereferenced unchecked, so pass only an id added in the constructor.
    SimulatedDevice& dev(DeviceId id) { return *sim.audio->device(id); }
    SimulatedAudioBackend& hw() { return *sim.audio; }

    // The engine the application would run, with settings it never uses by default.
    void start(DeviceId device, int64_t rate, float amplitude = 0.8f, bool reversed = true, int64_t idleBits = 0,
               double intervalMS = 0.0, uint32_t strategy = 0) {
        engine->start(device, rate, amplitude, reversed, idleBits, intervalMS, strategy);
    }

    // The message of the AudioError the start fails with, or "" when it succeeds.
    std::string startError(DeviceId device, int64_t rate) {
        // Only AudioError becomes a message; another exception type leaves the helper and fails
        // the test.
        try {
            start(device, rate);
        } catch (const AudioError& e) {
            return e.message();
        }
        return "";
    }

    // Checks the stopped state from both sides, the engine's accessors and the backend's count of
    // open lines. The sample rate is left out because it outlives a stop.
    void expectStopped() {
        EXPECT_EQ(engine->line(), nullptr);
        EXPECT_EQ(engine->renderer(), nullptr);
        EXPECT_EQ(engine->device(), 0u);
        EXPECT_EQ(hw().openLines(), 0);
    }

    // Pulls `frames` frames from the open line in buffers of `buffer` frames.
    Rendered pull(size_t frames, uint32_t buffer = 64) {
        Rendered r;
        SimulatedLine* line = hw().line();
        // EXPECT with an early return, since gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_NE(line, nullptr);
        if (line == nullptr)
            return r;
        // Whole buffers are pulled, so a count that is no multiple of `buffer` rounds up: 100
        // frames in buffers of 64 give 128.
        for (size_t done = 0; done < frames; done += buffer)
            line->pull(buffer, r.left, r.right);
        return r;
    }

    // Must stay declared before the engine, whose initializer uses its audio and clock.
    SimulatedPlatform sim;
    std::unique_ptr<AudioOutputEngine> engine = std::make_unique<AudioOutputEngine>(sim.audio, sim.clock);
};

class OutputEngineTest : public testing::Test, public OutputRig {};

TEST_F(OutputEngineTest, StartOpensOneLineOnTheDeviceAtTheRate) {
    start(3, 192000);

    SimulatedLine* line = hw().line();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(hw().openLines(), 1);
    EXPECT_EQ(line->device(), 3u);
    EXPECT_EQ(line->rate(), 192000u);
    EXPECT_EQ(line->reference(), engine->renderer());
    EXPECT_EQ(dev(3).rate, 192000u);
    EXPECT_EQ(engine->device(), 3u);
    EXPECT_EQ(engine->sampleRate(), 192000);
    EXPECT_FALSE(engine->loss());
    // Comparing the whole list also rules out a second open or a stray close.
    EXPECT_EQ(hw().events, (std::vector<std::string>{"open 3 192000"}));
}

struct Settings {
    const char* what;
    float amplitude;
    bool reversed;
    int64_t idleBits;
    double intervalMS;
    uint32_t strategy;
    std::string frame;         // runs of the first frame of 0x55
    size_t secondMessageAt;    // first on sample of the next one-byte message
};

TEST_F(OutputEngineTest, RendererIsConfiguredWithTheSettings) {
    // At 96000 Hz and 31250 baud a bit lasts 3.072 samples. 0x55 goes out as a start bit, eight
    // data bits with the lowest first, and a stop bit, so the line alternates on and off five
    // times. The first case draws 30 samples and then 2 idle bits of 3, which puts the next
    // message at 36. The second ends in a stop bit of 4 samples, and 5 ms from start to start is
    // 480 samples.
    const Settings cases[] = {
        {"type B, no stop-bit extension, idle bits", 0.6f, false, 2, 0.0, 2, "+3 .3 +3 .3 +3 .3 +3 .3 +3 .3", 36},
        {"type A, fixed stop bit, 5 ms spacing", 0.7f, true, 0, 5.0, 1, "+3 .3 +3 .3 +3 .3 +3 .3 +3 .4", 480},
    };
    for (const Settings& c : cases) {
        SCOPED_TRACE(c.what);
        start(2, 96000, c.amplitude, c.reversed, c.idleBits, c.intervalMS, c.strategy);
        ASSERT_NE(engine->renderer(), nullptr);
        enqueue(engine->renderer(), {0x55});
        enqueue(engine->renderer(), {0x55});

        const Rendered r = pull(1024);
        const size_t frameLength = c.strategy == 2 ? 30 : 31;
        EXPECT_EQ(runs(r, 0, frameLength), c.frame);
        EXPECT_EQ(firstOn(r, frameLength), c.secondMessageAt);
        // Reversed polarity drives the left channel negative, and the right channel mirrors it.
        // Sample 3 is the first of the bit after the start bit, where both channels rest at zero.
        const float on = c.reversed ? -c.amplitude : c.amplitude;
        EXPECT_EQ(r.left[0], on);
        EXPECT_EQ(r.right[0], -on);
        EXPECT_EQ(r.left[3], 0.0f);
        EXPECT_EQ(r.right[3], 0.0f);
    }
}

struct FailureCase {
    const char* message;
    int64_t rate;
    // Runs once the first output is up, so it disturbs only the later start on device 2.
    std::function<void(SimulatedAudioBackend&, SimulatedDevice&)> arrange;
};

// The backend names the step that failed and the cause; the message keeps both.
TEST(OutputEngine, EachFailureGivesItsMessageAndLeavesTheOutputStopped) {
    // Cases that set openFailure check how a given error becomes text; those that change the
    // device let the simulated backend produce the error itself.
    const FailureCase cases[] = {
        {"Open audio output failed: Device or resource busy (-16).", 96000,
         [](SimulatedAudioBackend& h, SimulatedDevice&) { h.openFailure = errnoError("Open audio output", EBUSY); }},
        {"Open audio output failed: Device or resource busy (-16). pipewire (pid 812) holds the device: pick that "
         "program's output instead, or end it.",
         96000,
         [](SimulatedAudioBackend& h, SimulatedDevice&) {
             h.openFailure = errnoError("Open audio output", EBUSY,
                                        "pipewire (pid 812) holds the device: pick that program's output instead, "
                                        "or end it.");
         }},
        {"Request 96000 Hz failed: Device or resource busy (-16). Another program holds the output at 48000 Hz.",
         96000, [](SimulatedAudioBackend&, SimulatedDevice& d) { d.heldAtRate = 48000; }},
        {"Open audio output failed: No such device (-19).", 96000,
         [](SimulatedAudioBackend&, SimulatedDevice& d) { d.present = false; }},
        {"Set stereo PCM format failed: Invalid argument (-22).", 96000,
         [](SimulatedAudioBackend& h, SimulatedDevice&) {
             h.openFailure = errnoError("Set stereo PCM format", EINVAL);
         }},
        // The device runs at any rate, but the engine cannot draw below the baud rate.
        {"Unable to allocate the audio renderer.", 22050, [](SimulatedAudioBackend&, SimulatedDevice&) {}},
        {"Start audio failed: Input/output error (-5).", 96000,
         [](SimulatedAudioBackend& h, SimulatedDevice&) { h.openFailure = errnoError("Start audio", EIO); }},
        {"The device did not switch to 96000 Hz.", 96000,
         [](SimulatedAudioBackend& h, SimulatedDevice&) {
             // The step is empty and the error brings its own text, so the message is that text
             // alone, without an error number.
             h.openFailure = PlatformError{{}, std::make_error_code(std::errc::device_or_resource_busy),
                                           "The device did not switch to 96000 Hz."};
         }},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh rig for each case keeps an injected failure from reaching the next one.
        OutputRig rig;
        // A running output on another device first: the failed start must release it too.
        rig.start(7, 192000);
        // Without a line open here, the check for a released output would pass with nothing to
        // release.
        ASSERT_EQ(rig.hw().openLines(), 1);

        c.arrange(rig.hw(), rig.dev(2));
        EXPECT_EQ(rig.startError(2, c.rate), c.message);
        rig.expectStopped();
        EXPECT_EQ(rig.engine->sampleRate(), 192000) << "only a successful start changes the rate";
    }
}

// What the line says about itself reaches the engine, whatever the backend.
TEST_F(OutputEngineTest, TheLinesLossIsTheEngines) {
    struct Case {
        const char* what;
        std::function<void(SimulatedAudioBackend&, SimulatedDevice&)> happen;
        // The number is the new rate for rateChanged and 0 for the other causes.
        LineLoss loss;
    };
    const Case cases[] = {
        {"unplugged", [](SimulatedAudioBackend&, SimulatedDevice& d) { d.present = false; },
         {LineLoss::Cause::deviceRemoved, 0}},
        {"another program forced a rate", [](SimulatedAudioBackend&, SimulatedDevice& d) { d.rate = 48000; },
         {LineLoss::Cause::rateChanged, 48000}},
        {"the server went away", [](SimulatedAudioBackend& h, SimulatedDevice&) { h.serverRunning = false; },
         {LineLoss::Cause::serverStopped, 0}},
        {"unlinked", [](SimulatedAudioBackend&, SimulatedDevice& d) { d.lineDisconnected = true; },
         {LineLoss::Cause::disconnected, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OutputRig rig;
        rig.start(2, 96000);
        EXPECT_FALSE(rig.engine->loss());
        c.happen(rig.hw(), rig.dev(2));
        // No buffer is pulled after the event, so the loss has to show without the callback
        // running.
        EXPECT_EQ(rig.engine->loss(), c.loss);
        rig.engine->stop();
        // The cause still holds, for example the device is still absent, so only the stop can have
        // cleared the loss.
        EXPECT_FALSE(rig.engine->loss()) << "a stopped output has nothing to lose";
    }
}

TEST_F(OutputEngineTest, RestartReleasesTheRunningOutputFirst) {
    start(2, 96000);
    hw().events.clear();

    start(3, 192000);

    EXPECT_EQ(hw().openLines(), 1);
    // The close has to come first: with the order swapped, two lines would be open for a moment.
    EXPECT_EQ(hw().events, (std::vector<std::string>{"close", "open 3 192000"}));
    EXPECT_EQ(hw().line()->device(), 3u);
    EXPECT_EQ(engine->device(), 3u);
    EXPECT_EQ(engine->sampleRate(), 192000);

    // The new record draws at the new rate.
    enqueue(engine->renderer(), {0x55});
    // At 192000 Hz a bit lasts 6.144 samples. The third bit ends at 18.4 and the fourth at 24.6,
    // drawn as 18 and 25, which gives the single run of 7 and a frame of 61 samples.
    EXPECT_EQ(runs(pull(128), 0, 61), "+6 .6 +6 .7 +6 .6 +6 .6 +6 .6");

    for (int i = 0; i < 5; ++i)
        start(i % 2 == 0 ? 2 : 3, 96000);
    EXPECT_EQ(hw().openLines(), 1);
}

TEST_F(OutputEngineTest, StopClosesTheLineBeforeTheRecord) {
    start(2, 192000);
    hw().events.clear();

    engine->stop();

    // The simulated line reads the record while it closes, so a record
    // destroyed too early shows up under AddressSanitizer.
    EXPECT_EQ(hw().events, (std::vector<std::string>{"close"}));
    expectStopped();
    EXPECT_EQ(engine->sampleRate(), 192000);

    // A second stop is harmless: it adds no further close and keeps the rate.
    engine->stop();
    EXPECT_EQ(hw().events.size(), 1u);
    expectStopped();
    EXPECT_EQ(engine->sampleRate(), 192000);
}

TEST_F(OutputEngineTest, ReleasingTheEngineClosesTheOutput) {
    start(2, 96000);
    hw().events.clear();
    // The engine is null from here on, so the checks go through the backend; expectStopped would
    // dereference it.
    engine.reset();
    EXPECT_EQ(hw().events, (std::vector<std::string>{"close"}));
    EXPECT_EQ(hw().openLines(), 0);
}

// The render callback as the line drives it.

TEST_F(OutputEngineTest, PullHandsTheCallbackTheVirtualTimeOfEachBuffer) {
    struct Case {
        const char* what;
        int64_t offset;  // byte time after the first buffer, in ticks
        size_t startsAt;
    };
    // At 96000 Hz a sample lasts about 10,417 ns, and a byte starts on the first sample at or
    // after its time. 1,041,000 ns is sample 99.94, so it starts at 100, inside the second buffer
    // of 64; a time already past starts at 0.
    const Case cases[] = {
        {"due at once", 0, 0},
        {"already late", -1'000'000, 0},
        {"between samples 99 and 100, in the second buffer", 1'041'000, 100},
        {"in the fifth buffer", 2'700'000, 260},  // 259.2 samples
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(2, 96000);
        const uint64_t first = sim.clock->now();
        // The sum is made in signed arithmetic so that a negative offset gives an earlier time.
        enqueue(engine->renderer(), {0x55}, true, static_cast<uint64_t>(static_cast<int64_t>(first) + c.offset));
        const Rendered r = pull(512);
        EXPECT_EQ(firstOn(r), c.startsAt);
        // 512 samples are 5,333,333 ns. Eight buffers each cut to 666,666 ns would add up to only
        // 5,333,328, so the line must not drop the fraction at every buffer.
        EXPECT_EQ(sim.clock->now() - first, 512 * 1'000'000'000ull / 96000) << "the line advances virtual time";
    }
}

TEST_F(OutputEngineTest, WithoutValidHostTimeTheCallbackReadsTheMonotonicClock) {
    // Virtual time stays far from the real clock, so only a real reading makes these bytes due.
    sim.clock->set(1);
    const uint64_t real = SystemHostClock().now();
    constexpr uint64_t kHour = 3600ull * 1'000'000'000;
    struct Case {
        const char* what;
        uint64_t byteTime;
        KVAudioTimeStamp stamp;
        bool starts;
    };
    // Each stamp would give the opposite result if the wrong clock were read. In the first case
    // the stamp's time of 1 would keep the byte waiting; in the second its two hours would make
    // the byte due. Only the valid bit in the third lets the stamp count.
    const Case cases[] = {
        {"due by the real clock, stamp says long before", real, {0, 1}, true},
        {"due in an hour, stamp says later still", real + kHour, {0, real + 2 * kHour}, false},
        {"same stamp with the valid bit is taken", real + kHour, {KV_TIMESTAMP_HOST_TIME_VALID, real + 2 * kHour}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(2, 96000);
        enqueue(engine->renderer(), {0x00}, true, c.byteTime);
        // Filled with 7 so that a sample the callback leaves untouched stands out. The 256 bytes
        // given below are 64 floats.
        std::vector<float> left(64, 7.0f), right(64, 7.0f);
        KVAudioBuffer buffers[2] = {{1, 256, left.data()}, {1, 256, right.data()}};
        KVAudioBufferList list{2, buffers};
        uint32_t flags = 0;
        EXPECT_EQ(kv_callback()(engine->renderer(), &flags, &c.stamp, 0, 64, &list), 0);
        EXPECT_EQ(left[0], c.starts ? -0.8f : 0.0f);
        EXPECT_EQ(right[0], c.starts ? 0.8f : 0.0f);
        EXPECT_EQ(left[63], 0.0f) << "every sample is written";
    }
}

TEST_F(OutputEngineTest, MalformedBufferListsGetSilenceAndParamError) {
    struct Case {
        const char* what;
        bool nullList;
        std::vector<uint32_t> bytes;  // byte size per buffer; 0 = null data
    };
    const Case cases[] = {
        {"no list", true, {}},
        {"no buffers", false, {}},
        {"one buffer", false, {256}},
        {"second data missing", false, {256, 0}},
        {"first data missing", false, {0, 128}},
        {"three buffers", false, {256, 128, 64}},
    };
    constexpr size_t kCapacity = 128;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(2, 96000);
        enqueue(engine->renderer(), {0x55});

        // Storage is larger than any size announced to the callback, so a write past the announced
        // end would replace a 7 and be caught.
        std::vector<std::vector<float>> storage(c.bytes.size(), std::vector<float>(kCapacity, 7.0f));
        std::vector<KVAudioBuffer> buffers;
        for (size_t b = 0; b < c.bytes.size(); ++b)
            buffers.push_back({1, c.bytes[b], c.bytes[b] == 0 ? nullptr : storage[b].data()});
        KVAudioBufferList list{static_cast<uint32_t>(buffers.size()), buffers.data()};
        const KVAudioTimeStamp stamp{KV_TIMESTAMP_HOST_TIME_VALID, sim.clock->now()};
        uint32_t flags = 0;

        EXPECT_EQ(kv_callback()(engine->renderer(), &flags, &stamp, 0, 64, c.nullList ? nullptr : &list),
                  KV_STATUS_PARAM_ERROR);
        for (size_t b = 0; b < c.bytes.size(); ++b) {
            // Silence follows each buffer's own byte size, not the 64 frames asked for: 128 bytes
            // clear 32 floats and leave the other 96 at 7.
            const size_t zeroed = c.bytes[b] == 0 ? 0 : c.bytes[b] / 4;
            for (size_t i = 0; i < kCapacity; ++i)
                ASSERT_EQ(storage[b][i], i < zeroed ? 0.0f : 7.0f) << "buffer " << b << " sample " << i;
        }
        // The engine did not move: the byte is still queued and starts at the next good buffer.
        EXPECT_EQ(kv_pending(engine->renderer()), 1u);
        EXPECT_EQ(kv_transmitted(engine->renderer()), 0u);
        EXPECT_EQ(firstOn(pull(64)), 0u);
    }
}

}  // namespace
