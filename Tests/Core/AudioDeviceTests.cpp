/*
 * Checks what AudioOutputEngine::devices makes of the devices a simulated platform reports, and
 * how check turns a PlatformError into an exception with a readable message. The device tests
 * describe devices, add them to a fresh SimulatedPlatform and compare the resulting list, so no
 * state carries over from one case to the next. The message tests need no platform.
 */
#include "AudioOutputEngine.h"
#include "SimulatedPlatform.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The defaults describe a device that is listed with both 96000 and 192000, so a test changes just
// the property it is about.
SimulatedDevice device(DeviceId id, uint32_t channels = 2, std::vector<RateRange> ranges = {{44100, 192000}}) {
    SimulatedDevice d;
    d.id = id;
    d.name = "Device " + std::to_string(id);
    d.channels = channels;
    d.rates = std::move(ranges);
    return d;
}

std::vector<AudioDevice> listed(SimulatedPlatform& sim) {
    return AudioOutputEngine::devices(*sim.audio);
}

TEST(AudioDevices, ListsStereoOutputsInPlatformOrderAndLeavesOutTheRest) {
    SimulatedPlatform sim;
    sim.audio->addDevice(device(9));
    sim.audio->addDevice(device(4, 1));  // mono output
    sim.audio->addDevice(device(5, 0));  // input only
    sim.audio->addDevice(device(7, 8));
    sim.audio->addDevice(device(2));
    // Device 2 is stereo and would be listed otherwise; only the unplugging keeps it out.
    sim.audio->unplug(2);

    std::vector<DeviceId> ids;
    for (const AudioDevice& d : listed(sim))
        ids.push_back(d.id);
    // 9 before 7 is the order of adding, not of the ids. Device 7 shows that more than two
    // channels are accepted as well.
    EXPECT_EQ(ids, (std::vector<DeviceId>{9, 7}));
}

TEST(AudioDevices, NoServerGivesAnEmptyList) {
    SimulatedPlatform sim;
    sim.audio->addDevice(device(2));
    // The device stays in place, so the empty list comes from the server alone.
    sim.audio->serverRunning = false;
    EXPECT_TRUE(listed(sim).empty());
}

TEST(AudioDevices, UnnamedDeviceIsCalledAudioDeviceAndKeepsItsSystemNames) {
    SimulatedPlatform sim;
    SimulatedDevice d = device(2);
    d.name.clear();
    d.systemName = "alsa_output.usb-codec";
    d.otherStreams = {{"Firefox", "Video"}};
    sim.audio->addDevice(d);
    const auto devices = listed(sim);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Audio device");
    EXPECT_EQ(devices[0].rates, (std::vector<int64_t>{96000, 192000}));
    // The system id is the numeric id as text, and does not depend on the missing name.
    EXPECT_EQ(devices[0].systemId, "2");
    EXPECT_EQ(devices[0].systemName, "alsa_output.usb-codec");
    EXPECT_EQ(devices[0].otherStreams, (std::vector<OtherStream>{{"Firefox", "Video"}}));
}

struct RateCase {
    const char* what;
    std::vector<RateRange> ranges;
    std::vector<int64_t> rates;
};

TEST(AudioDevices, RatesAreTheOfferedRatesInsideSomeRangeBoundsInclusive) {
    // The rates on offer are 96000 and 192000, and each needs one range that holds it. In the
    // first case 96000 is the upper bound of the second range and counts, while 192000 lies in
    // neither. 95999 and 192001 each miss by one, and an inverted range holds nothing, even when
    // its bounds lie on either side of 96000.
    const RateCase cases[] = {
        {"44100-48000 and 88200-96000", {{44100, 48000}, {88200, 96000}}, {96000}},
        {"8000-192000", {{8000, 192000}}, {96000, 192000}},
        {"96000-96000 and 192000-192000", {{96000, 96000}, {192000, 192000}}, {96000, 192000}},
        {"192000 only, listed first", {{192000, 192000}, {44100, 48000}}, {192000}},
        {"just below and above", {{95999, 95999}, {192001, 384000}}, {}},
        {"no ranges", {}, {}},
        {"inverted", {{192000, 96000}}, {}},
        {"inverted around 96000", {{96001, 95999}}, {}},
        {"everything", {{0, UINT32_MAX}}, {96000, 192000}},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedPlatform sim;
        sim.audio->addDevice(device(2, 2, c.ranges));
        const auto devices = listed(sim);
        ASSERT_EQ(devices.size(), 1u) << "a device with no usable rate is still listed";
        EXPECT_EQ(devices[0].rates, c.rates);
        EXPECT_EQ(devices[0].name, "Device 2");
    }
}

TEST(OutputVolume, TheDevicesLevelClampedAndNaNAbsent) {
    // Each pair is the level reported and the level expected. Values outside 0 to 1, infinity
    // included, go to the nearer bound; NaN has no nearer bound and becomes an absent level, like
    // a device that reports none.
    const std::pair<std::optional<float>, std::optional<float>> cases[] = {
        {0.7f, 0.7f},
        {std::nullopt, std::nullopt},
        {0.0f, 0.0f},
        {1.5f, 1.0f},
        {-0.2f, 0.0f},
        {std::numeric_limits<float>::infinity(), 1.0f},
        {kNaNf, std::nullopt},
    };
    for (const auto& [reported, shown] : cases) {
        SCOPED_TRACE(reported ? std::to_string(*reported) : "none");
        SimulatedPlatform sim;
        SimulatedDevice d = device(2);
        d.volume = reported;
        // Set in every case, so the mute state must come through even where the level is absent.
        d.muted = true;
        sim.audio->addDevice(d);
        const auto devices = listed(sim);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].volume.volume, shown);
        EXPECT_TRUE(devices[0].volume.muted);
    }
}

TEST(Check, NoFailureDoesNothingAndFailuresNameStepCauseAndDetail) {
    EXPECT_NO_THROW(check(PlatformError{}));

    // errnoError is given a positive errno and the message shows it negated. 4000 has no system
    // text, so the message falls back to "error" and the number. An error without a step is
    // reported by its detail alone, with neither cause nor number.
    const std::pair<PlatformError, const char*> cases[] = {
        {errnoError("Install renderer", EINVAL), "Install renderer failed: Invalid argument (-22)."},
        {errnoError("Open audio output", EBUSY, "pavucontrol (pid 4711) holds the device."),
         "Open audio output failed: Device or resource busy (-16). pavucontrol (pid 4711) holds the device."},
        {errnoError("Create MIDI client", ECONNREFUSED), "Create MIDI client failed: Connection refused (-111)."},
        {errnoError("Start audio", 4000), "Start audio failed: error (-4000)."},
        {PlatformError{{}, std::make_error_code(std::errc::device_or_resource_busy), "The device did not switch."},
         "The device did not switch."},
    };
    for (const auto& [error, message] : cases) {
        SCOPED_TRACE(message);
        try {
            check(error);
            // Reached only if check returns; it records the failure without ending the test, so
            // the remaining cases still run.
            ADD_FAILURE() << "did not fail";
        } catch (const AudioError& e) {
            EXPECT_EQ(e.message(), message);
            EXPECT_STREQ(e.what(), message);
        }
    }
}

}  // namespace
