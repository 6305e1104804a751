#include "AudioOutputEngine.h"
#include "SimulatedPlatform.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SimulatedDevice device(AudioDeviceID id, std::vector<uint32_t> streams = {2},
                       std::vector<AudioValueRange> ranges = {{44100.0, 192000.0}}) {
    SimulatedDevice d;
    d.id = id;
    d.name = "Device " + std::to_string(id);
    d.outputStreams = std::move(streams);
    d.rateRanges = std::move(ranges);
    return d;
}

std::vector<AudioDevice> listed(SimulatedPlatform& sim) {
    return AudioOutputEngine::devices(*sim.audio);
}

TEST(AudioDevices, ListsStereoOutputsInPlatformOrderAndLeavesOutTheRest) {
    SimulatedPlatform sim;
    sim.audio->addDevice(device(9));
    sim.audio->addDevice(device(4, {1}));        // mono output
    sim.audio->addDevice(device(5, {}));         // input only: no output stream
    sim.audio->addDevice(device(6, {0, 0}));     // streams without channels
    sim.audio->addDevice(device(3, {1, 1}));     // two mono streams make a stereo output
    sim.audio->addDevice(device(7, {8}));
    SimulatedDevice broken = device(8);
    broken.outputStreamsStatus = -5;             // configuration unreadable
    sim.audio->addDevice(broken);
    sim.audio->addDevice(device(2));
    sim.audio->unplug(2);

    std::vector<AudioDeviceID> ids;
    for (const AudioDevice& d : listed(sim))
        ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<AudioDeviceID>{9, 3, 7}));
}

TEST(AudioDevices, FailingDeviceListGivesEmptyList) {
    SimulatedPlatform sim;
    sim.audio->addDevice(device(2));
    sim.audio->deviceListStatus = -1;
    EXPECT_TRUE(listed(sim).empty());
}

TEST(AudioDevices, UnnamedDeviceIsCalledAudioDevice) {
    SimulatedPlatform sim;
    SimulatedDevice d = device(2);
    d.name.reset();
    sim.audio->addDevice(d);
    const auto devices = listed(sim);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], (AudioDevice{2, "Audio device", {96000, 192000}}));
}

struct RateCase {
    const char* what;
    std::vector<AudioValueRange> ranges;
    std::vector<int64_t> rates;
};

TEST(AudioDevices, RatesAreTheOfferedRatesInsideSomeRangeBoundsInclusive) {
    const RateCase cases[] = {
        {"44100-48000 and 88200-96000", {{44100, 48000}, {88200, 96000}}, {96000}},
        {"8000-192000", {{8000, 192000}}, {96000, 192000}},
        {"96000-96000 and 192000-192000", {{96000, 96000}, {192000, 192000}}, {96000, 192000}},
        {"192000 only, listed first", {{192000, 192000}, {44100, 48000}}, {192000}},
        {"just below and above", {{95999.99, 95999.999}, {192000.001, 384000}}, {}},
        {"no ranges", {}, {}},
        {"negative", {{-192000, -96000}}, {}},
        {"inverted", {{192000, 96000}}, {}},
        {"inverted around 96000", {{96001, 95999}}, {}},
        {"NaN minimum", {{kNaN, 192000}}, {}},
        {"NaN maximum", {{8000, kNaN}}, {}},
        {"NaN both", {{kNaN, kNaN}}, {}},
        {"NaN beside a real range", {{kNaN, kNaN}, {96000, 96000}}, {96000}},
        {"infinite bounds", {{-kInf, kInf}}, {96000, 192000}},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedPlatform sim;
        sim.audio->addDevice(device(2, {2}, c.ranges));
        const auto devices = listed(sim);
        ASSERT_EQ(devices.size(), 1u) << "a device with no usable rate is still listed";
        EXPECT_EQ(devices[0].rates, c.rates);
        EXPECT_EQ(devices[0].name, "Device 2");
    }
}

struct VolumeCase {
    const char* what;
    std::vector<std::optional<float>> volume;  // elements 0, 1, 2
    std::optional<float> expected;
};

TEST(OutputVolume, MainVolumeElseSmallestChannelVolumeClampedAndNaNAbsent) {
    const VolumeCase cases[] = {
        {"main only", {0.7f, {}, {}}, 0.7f},
        {"main wins over channels", {0.9f, 0.2f, 0.1f}, 0.9f},
        {"channels only", {{}, 0.8f, 0.5f}, 0.5f},
        {"first channel only", {{}, 0.3f, {}}, 0.3f},
        {"second channel only", {{}, {}, 0.4f}, 0.4f},
        {"no volume at all", {{}, {}, {}}, std::nullopt},
        {"silent main", {0.0f, {}, {}}, 0.0f},
        {"main above range", {1.5f, {}, {}}, 1.0f},
        {"main below range", {-0.2f, {}, {}}, 0.0f},
        {"infinite main", {std::numeric_limits<float>::infinity(), {}, {}}, 1.0f},
        {"NaN main alone", {kNaNf, {}, {}}, std::nullopt},
        {"NaN main falls back to channels", {kNaNf, 0.6f, 0.7f}, 0.6f},
        {"NaN channel ignored", {{}, kNaNf, 0.5f}, 0.5f},
        {"NaN everywhere", {kNaNf, kNaNf, kNaNf}, std::nullopt},
        {"channel below range", {{}, -3.0f, 0.5f}, 0.0f},
        {"channels above range", {{}, 2.0f, 7.0f}, 1.0f},
    };
    for (const VolumeCase& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedPlatform sim;
        SimulatedDevice d = device(2);
        d.volume = {c.volume[0], c.volume[1], c.volume[2]};
        sim.audio->addDevice(d);
        const OutputVolumeStatus status = AudioOutputEngine::outputVolumeStatus(*sim.audio, 2);
        EXPECT_EQ(status.volume, c.expected);
        EXPECT_FALSE(status.muted);
    }
}

struct MuteCase {
    const char* what;
    std::vector<std::optional<bool>> mute;  // elements 0, 1, 2
    bool muted;
};

TEST(OutputVolume, MainMuteDecidesElseEitherChannel) {
    const MuteCase cases[] = {
        {"main muted", {true, false, false}, true},
        {"main not muted, channel muted", {false, true, true}, false},
        {"no main, channel 2 muted", {{}, false, true}, true},
        {"no main, channel 1 muted", {{}, true, {}}, true},
        {"no main, channels not muted", {{}, false, false}, false},
        {"no mute control", {{}, {}, {}}, false},
    };
    for (const MuteCase& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedPlatform sim;
        SimulatedDevice d = device(2);
        d.mute = {c.mute[0], c.mute[1], c.mute[2]};
        sim.audio->addDevice(d);
        EXPECT_EQ(AudioOutputEngine::outputVolumeStatus(*sim.audio, 2).muted, c.muted);
    }
}

TEST(OutputVolume, UnknownOrUnpluggedDeviceReadsAbsentAndNotMuted) {
    SimulatedPlatform sim;
    SimulatedDevice d = device(2);
    d.volume = {0.5f, {}, {}};
    d.mute = {true, {}, {}};
    sim.audio->addDevice(d);
    sim.audio->unplug(2);
    EXPECT_EQ(AudioOutputEngine::outputVolumeStatus(*sim.audio, 2), OutputVolumeStatus{});
    EXPECT_EQ(AudioOutputEngine::outputVolumeStatus(*sim.audio, 77), OutputVolumeStatus{});
}

TEST(Check, ZeroDoesNothingAndFailuresNameStepAndSignedStatus) {
    EXPECT_NO_THROW(check(0, "Install renderer"));

    const std::pair<OSStatus, const char*> cases[] = {
        {-50, "Install renderer failed: Invalid parameter (-50)."},
        {1, "Install renderer failed: error 1."},
        {-16, "Install renderer failed: Device or resource busy (-16)."},
        {std::numeric_limits<OSStatus>::min(), "Install renderer failed: error -2147483648."},
    };
    for (const auto& [status, message] : cases) {
        try {
            check(status, "Install renderer");
            ADD_FAILURE() << "status " << status << " did not fail";
        } catch (const AudioError& e) {
            EXPECT_EQ(e.message(), message);
            EXPECT_STREQ(e.what(), message);
        }
    }
}

}  // namespace
