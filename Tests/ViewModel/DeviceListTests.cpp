// The outputs: the choice at launch, the headphones rule, a stand-in while
// the stored output is gone, the picker, the volume, who else plays where,
// and listing off the window's thread.
#include "AppStateHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Value = InMemoryPreferencesStore::Value;

TEST(DeviceList, WhileTheLineRunsTheListFollowsButTheChoiceHolds) {
    AppStateHarness h;
    h.addDevice(2, "Built-in Speakers", 1.0f);
    h.sim.audio->defaultId = 2;
    AppState& s = h.makeRunning();

    // Running: the volume and the list follow; headphones plugged in do not move a running line.
    h.addDevice(9, "USB Headphones");
    h.sim.audio->device(2)->volume = 0.5f;
    // The app looks at the volume and the device list from time to time, so a change shows up some
    // time after it is made; runUntil waits for it, up to 2.5 s.
    ASSERT_TRUE(h.runUntil([&] { return s.devices()->outputVolume().volume == 0.5f; }, 2.5));
    ASSERT_TRUE(h.runUntil([&] { return s.devices()->devices().size() == 2; }, 2.5));
    // With the line stopped, headphones plugged in beside built-in speakers take over the choice;
    // here they must not.
    EXPECT_EQ(s.devices()->selectedDevice(), 2u);

    // Stopping, held up because nothing renders: the choice still holds.
    s.adapter()->stop();
    h.sim.audio->device(2)->volume = 0.25f;
    // Moves the clock without rendering, so the output cannot finish and the stop stays pending.
    // The busy check makes sure of that; otherwise the last two checks would be looking at a
    // stopped line.
    h.sim.scheduler.advanceSeconds(2.5);
    ASSERT_TRUE(s.adapter()->busy());
    EXPECT_EQ(s.devices()->outputVolume().volume, 0.25f);
    EXPECT_EQ(s.devices()->selectedDevice(), 2u);
}

// The device list is read off the window's thread: a sound server that does
// not answer holds up only the listing, never the window.
TEST(DeviceList, TheListIsReadOnItsOwnQueueAndTheWindowShowsTheLastAnswer) {
    AppStateHarness h;
    h.addDevice(2, "Headphones");
    // Built by hand, as make returns with the list already read, and this test needs the moment
    // before.
    h.app = std::make_unique<AppState>(h.store, h.sim.platform(), h.main);
    const DeviceList& devices = *h.app->devices();
    EXPECT_FALSE(devices.known()) << "nothing is asked on the window's thread";
    EXPECT_EQ(devices.rowCount(), 0);
    EXPECT_EQ(devices.pickerText(), "Looking for outputs…");
    // The count is taken at the simulated sound system, so it shows that no listing was even asked
    // for, not just that no answer has come.
    EXPECT_EQ(h.sim.audio->listings, 0);
    h.runReady();
    EXPECT_TRUE(devices.known());
    EXPECT_EQ(devices.rowCount(), 1);
    EXPECT_EQ(devices.selectedDevice(), 2u);
    EXPECT_EQ(devices.selectedIndex(), 0);
    EXPECT_EQ(devices.pickerText(), "Headphones");
}

TEST(DeviceList, StartupSelection) {
    struct Case {
        const char* name;
        std::optional<Value> storedName;
        std::optional<DeviceId> defaultDevice;
        DeviceId selected;
        bool storedStays = false;
    };
    // The stored name comes first, then the default, then the first output listed. A default of 99
    // is not listed, so it falls through to 2. Names must match in case too: "usb audio" does not
    // find "USB Audio". A stored number is not a name and counts as no choice, so 7 does not pick
    // output 7.
    const Case cases[] = {
        {"stored name, not the default", Value{std::string("USB Audio")}, 5, 7},
        {"name compared exactly", Value{std::string("usb audio")}, 5, 5, true},
        {"stored name not listed", Value{std::string("Gone")}, 5, 5, true},
        {"not listed, no default", Value{std::string("Gone")}, std::nullopt, 2, true},
        {"not listed, default not listed", Value{std::string("Gone")}, 99, 2, true},
        {"no stored name", std::nullopt, 7, 7},
        {"stored name not text", Value{int64_t{7}}, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        h.addDevice(2, "Headphones");
        h.addDevice(5, "Built-in Audio Analog Stereo");
        h.addDevice(7, "USB Audio");
        h.sim.audio->defaultId = c.defaultDevice;
        if (c.storedName)
            h.store->setValue("settings.deviceName", *c.storedName);
        AppState& s = h.make();
        EXPECT_EQ(s.devices()->devices().size(), 3u);
        EXPECT_EQ(s.devices()->selectedDevice(), c.selected);
        // A stored choice that is not listed stays the user's choice.
        EXPECT_EQ(h.store->value("settings.deviceName"),
                  c.storedStays ? *c.storedName : Value{s.devices()->selectedName().toStdString()});
    }
}

TEST(DeviceList, NoDeviceLeavesNothingSelectedAndTheNameUntouched) {
    AppStateHarness h;
    h.store->setValue("settings.deviceName", std::string("Headphones"));
    AppState& s = h.make();
    EXPECT_TRUE(s.devices()->devices().empty());
    EXPECT_EQ(s.devices()->selectedDevice(), 0u);
    EXPECT_EQ(s.devices()->outputVolume(), OutputVolumeStatus{});
    EXPECT_TRUE(s.devices()->supportedRates().empty());
    EXPECT_FALSE(s.devices()->outputVolumePercent().has_value());
    EXPECT_EQ(s.devices()->selectedIndex(), -1);
    EXPECT_EQ(s.devices()->pickerText(), "No stereo output devices");
    EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Headphones")});
    // The value alone would not show a rewrite of the same name, so the writes are counted too.
    EXPECT_EQ(h.store->writes("settings.deviceName"), 0);

    // A start with no output must end by itself, neither running nor busy, with the adapter's
    // status as the last log line.
    s.adapter()->start();
    h.run(0.5);
    EXPECT_FALSE(s.adapter()->running());
    EXPECT_FALSE(s.adapter()->busy());
    EXPECT_EQ(s.log()->lines().back(), s.adapter()->status());
}

TEST(DeviceList, HeadphonesRule) {
    struct Case {
        const char* selected;
        const char* headphones;
        bool listedAtLaunch;
        bool switches;
        // What the platform says each plays through, where it says.
        OutputForm selectedForm = OutputForm::unknown;
        OutputForm headphonesForm = OutputForm::unknown;
    };
    // A switch needs three things: the output in use is built-in or internal speakers, the new one
    // is a headphone or headset, and it appeared after launch. Names are compared without regard
    // to case, and plain "Speakers" or "USB Speakers" do not count as built in. Where the platform
    // states the forms, they decide: two names that tell nothing switch for speakers and headset,
    // but not when the output in use is itself headphones.
    const Case cases[] = {
        {"HDA Intel PCH Built-in Speakers", "External Headphones", false, true},
        {"Built-in Speakers", "external headphones", false, true},
        {"Internal Speakers", "EXTERNAL HEADPHONES", false, true},
        {"HDA Intel PCH Built-in Speakers", "External Headphones", true, false},
        {"Speakers", "External Headphones", false, false},
        {"USB Speakers", "External Headphones", false, false},
        {"HDA Intel PCH Built-in Speakers", "USB Headset Analog Stereo", false, true},
        {"HDA Intel PCH Built-in Speakers", "USB Audio CODEC", false, false},
        {"Built-in Audio Analog Stereo", "Jabra EVOLVE 20 Mono", false, true, OutputForm::speakers,
         OutputForm::headset},
        {"Built-in Audio Analog Stereo", "Jabra EVOLVE 20 Mono", false, false, OutputForm::headphones,
         OutputForm::headset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selected) + " / " + c.headphones + (c.listedAtLaunch ? " at launch" : ""));
        AppStateHarness h;
        h.addDevice(5, c.selected).form = c.selectedForm;
        h.sim.audio->defaultId = 5;
        if (c.listedAtLaunch)
            h.addDevice(7, c.headphones, 0.75f).form = c.headphonesForm;
        AppState& s = h.make();
        ASSERT_EQ(s.devices()->selectedDevice(), 5u);
        // Gives the app time to settle with the first list, so that the new output counts as
        // plugged in and not as there at launch.
        h.run(0.5);
        if (!c.listedAtLaunch)
            h.addDevice(7, c.headphones, 0.75f).form = c.headphonesForm;
        if (c.switches) {
            ASSERT_TRUE(h.runUntil([&] { return s.devices()->selectedDevice() == 7; }, 2.0));
            EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string(c.headphones)});
            EXPECT_EQ(s.devices()->outputVolume().volume, 0.75f);
            const QString said = QString("Headphones were plugged in: the adapter now uses %1.").arg(c.headphones);
            EXPECT_EQ(s.adapter()->status(), said);
            EXPECT_EQ(s.log()->lines().count(said), 1) << "said once";
        } else {
            // Over twice the 2.0 s in which the other rows must switch, so a late switch would be
            // caught.
            h.run(4.5);
            EXPECT_EQ(s.devices()->devices().size(), 2u);
            EXPECT_EQ(s.devices()->selectedDevice(), 5u);
            EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string(c.selected)});
        }
    }
}

// The stored output is the user's choice: a stand-in while it is gone is not
// stored, and the adapter goes back to it when it returns.
TEST(DeviceList, UnpluggedSelectionStandsInWithTheDefaultElseTheFirstAndComesBack) {
    struct Case {
        std::optional<DeviceId> defaultDevice;
        DeviceId movesTo;
        const char* name;
    };
    // Output 5 is listed last, so the first row shows the default winning over the order. With no
    // default, 7 is the first one left once 2 is gone.
    const Case cases[] = {
        {5, 5, "Built-in Audio Analog Stereo"},
        {std::nullopt, 7, "USB Audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        h.addDevice(2, "Headphones");
        h.addDevice(7, "USB Audio");
        h.addDevice(5, "Built-in Audio Analog Stereo");
        h.sim.audio->defaultId = c.defaultDevice;
        h.store->setValue("settings.deviceName", std::string("Headphones"));
        AppState& s = h.make();
        ASSERT_EQ(s.devices()->selectedDevice(), 2u);
        h.run(0.3);
        h.sim.audio->unplug(2);
        ASSERT_TRUE(h.runUntil([&] { return s.devices()->selectedDevice() == c.movesTo; }, 2.5));
        EXPECT_EQ(s.devices()->devices().size(), 2u);
        EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Headphones")});
        const QString said = QString("Headphones was removed: the adapter uses %1 until it is back.").arg(c.name);
        EXPECT_EQ(s.adapter()->status(), said);
        EXPECT_EQ(s.log()->lines().count(said), 1);

        // Back under a new id, as a sound server gives a re-created sink.
        h.addDevice(11, "Headphones");
        // The output is known again by its name, since id 11 has not been seen before.
        ASSERT_TRUE(h.runUntil([&] { return s.devices()->selectedDevice() == 11; }, 2.5));
        EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Headphones")});
        EXPECT_EQ(s.log()->lines().count("Headphones is back: the adapter uses it again."), 1);
    }
}

// A choice made by hand while the stored one is gone becomes the stored one.
TEST(DeviceList, ChoosingAnotherOutputWhileTheStoredOneIsGoneReplacesIt) {
    AppStateHarness h;
    h.addDevice(7, "USB Audio");
    h.addDevice(5, "Built-in Audio Analog Stereo");
    h.store->setValue("settings.deviceName", std::string("Headphones"));
    AppState& s = h.make();
    s.devices()->setSelectedDevice(5);
    h.addDevice(2, "Headphones");
    h.run(2.5);
    EXPECT_EQ(s.devices()->selectedDevice(), 5u);
    EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Built-in Audio Analog Stereo")});
}

TEST(DeviceList, PickerStoresTheNameAndRefreshesVolume) {
    AppStateHarness h;
    SimulatedDevice& headphones = h.addDevice(2, "Headphones", 0.25f);
    headphones.rates = {{44100, 96000}};
    headphones.muted = true;
    h.addDevice(5, "Built-in Audio Analog Stereo");
    h.sim.audio->defaultId = 5;
    AppState& s = h.make();
    ASSERT_EQ(s.devices()->selectedDevice(), 5u);
    EXPECT_EQ(s.devices()->outputVolume(), OutputVolumeStatus{});
    QSignalSpy volume(s.devices(), &DeviceList::volumeChanged);

    s.devices()->setSelectedDevice(2);
    EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Headphones")});
    // Read with no time passed: choosing an output refreshes its volume at once and does not wait
    // for the next look.
    EXPECT_EQ(s.devices()->outputVolume(), (OutputVolumeStatus{0.25f, true}));
    EXPECT_EQ(s.devices()->outputVolumePercent(), 25);
    EXPECT_TRUE(s.devices()->outputMuted());
    // Of the rates given to the device above, 96000 alone is offered, and the start below opens at
    // it.
    EXPECT_EQ(s.devices()->supportedRates(), std::vector<int64_t>{96000});
    EXPECT_EQ(volume.count(), 1);

    // Used at the next start.
    s.adapter()->start();
    h.runReady();
    EXPECT_EQ(h.lastLog(), "Output started at 96000 Hz on Headphones (id 2).");
}

TEST(DeviceList, VolumePercentRoundsHalvesAway) {
    struct Case {
        std::optional<float> volume;
        std::optional<int> percent;
    };
    // 0.125 is 12.5 percent and rounds up to 13, not to the even 12; 0.995 is 99.5 and gives 100,
    // while 0.004 gives 0. An unreadable volume has no percentage, which must stay distinct from
    // 0.
    const Case cases[] = {
        {0.125f, 13}, {0.5f, 50}, {1.0f, 100}, {0.995f, 100}, {0.0f, 0}, {0.004f, 0}, {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume ? std::to_string(*c.volume) : "absent");
        AppStateHarness h;
        h.addDevice(2, "Headphones", c.volume);
        AppState& s = h.make();
        EXPECT_EQ(s.devices()->outputVolume().volume, c.volume);
        EXPECT_EQ(s.devices()->outputVolumePercent(), c.percent);
    }
}

// The picker says which outputs other programs play to, before the user chooses one.
TEST(DeviceList, TheDeviceListNamesWhoPlaysWhere) {
    AppStateHarness h;
    // The second program has no title for its stream, so it is named without brackets.
    h.sim.addHeadphones(2, "Built-in Audio Analog Stereo").otherStreams = {{"Firefox", "YouTube"}, {"Spotify", {}}};
    h.sim.addHeadphones(5, "USB Audio CODEC");
    AppState& s = h.make();
    const DeviceList& devices = *s.devices();
    ASSERT_EQ(devices.rowCount(), 2);
    const auto at = [&](int row, DeviceList::Role role) { return devices.data(devices.index(row), role).toString(); };
    EXPECT_EQ(at(0, DeviceList::OthersRole), "Also playing: Firefox (YouTube) and Spotify");
    EXPECT_EQ(at(0, DeviceList::TooltipRole), "Built-in Audio Analog Stereo\nAlso playing: Firefox (YouTube) and Spotify");
    EXPECT_EQ(at(1, DeviceList::OthersRole), "");
    // With nobody else playing, the tooltip is the name alone, with no empty second line.
    EXPECT_EQ(at(1, DeviceList::TooltipRole), "USB Audio CODEC");
}

}  // namespace
