// The settings: first launch, loading with its clamps, write-through on every
// assignment, live reconfiguration, a store holding garbage, and what the
// window shows of them.
#include "AppStateHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Value = InMemoryPreferencesStore::Value;

// The first-launch test walks this list to see which keys exist, so a setting added without its
// key here would go unchecked there.
const char* const kSettingKeys[] = {
    "settings.sampleRate", "settings.pulseStrategy", "settings.amplitude",       "settings.reversed",
    "settings.velocityZero", "settings.messageIntervalMS", "settings.channel", "settings.calibrationStep",
    "settings.calibrationNote", "settings.deviceName",
};

// NaN compares unequal even to itself, so it appears in the tables only as an input and never as
// an expected value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The system default is device 5, the second one added. A selection that follows the default
// therefore differs from one that merely takes the first entry, and the fallback name expected
// further down is the one of device 5.
void addTwoDevices(AppStateHarness& h) {
    h.sim.addHeadphones(2, "Headphones");
    h.sim.addHeadphones(5, "Built-in Audio Analog Stereo");
    h.sim.audio->defaultId = 5;
}

// Nothing is seeded, so every value below is a built-in default. The test also fixes which of
// those defaults reach the store at launch: the pulse strategy and the device name, and no other
// key.
TEST(Settings, FirstLaunchWithAnEmptyStore) {
    AppStateHarness h;
    addTwoDevices(h);
    AppState& s = h.make();

    // A hard assertion, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(s.devices()->devices().size(), 2u);
    EXPECT_EQ(s.devices()->devices()[0].id, 2u);
    EXPECT_EQ(s.devices()->devices()[0].name, "Headphones");
    EXPECT_EQ(s.devices()->devices()[0].rates, (std::vector<int64_t>{96000, 192000}));
    EXPECT_EQ(s.devices()->devices()[1].id, 5u);
    EXPECT_EQ(s.devices()->devices()[1].name, "Built-in Audio Analog Stereo");
    // The default output wins over the first entry of the list, which is device 2.
    EXPECT_EQ(s.devices()->selectedDevice(), 5u);
    EXPECT_EQ(s.settings()->sampleRate(), 96000);
    EXPECT_EQ(s.settings()->pulseStrategy(), PulseStrategy::tail);
    EXPECT_EQ(s.settings()->amplitude(), 0.5);
    EXPECT_TRUE(s.settings()->reversed());
    EXPECT_FALSE(s.settings()->velocityZero());
    EXPECT_EQ(s.settings()->messageIntervalMS(), 5.0);
    EXPECT_EQ(s.settings()->channel(), 1);
    EXPECT_FALSE(s.adapter()->running());
    EXPECT_FALSE(s.adapter()->busy());
    EXPECT_FALSE(s.tests()->repeating());
    EXPECT_TRUE(s.adapter()->portReady());
    EXPECT_EQ(s.adapter()->status(), "Output stopped");
    // The whole log is compared, so any further line written during start-up fails here.
    EXPECT_EQ(s.log()->lines(), QStringList{"Virtual destination ready: Kelvane MIDI Out"});
    EXPECT_EQ(s.traffic()->received(), 0u);
    EXPECT_EQ(s.traffic()->sent(), 0u);
    EXPECT_EQ(s.traffic()->queued(), 0u);
    EXPECT_EQ(s.traffic()->dropped(), 0u);
    EXPECT_FALSE(s.traffic()->midiIn());
    EXPECT_EQ(s.devices()->outputVolume(), OutputVolumeStatus{});
    EXPECT_EQ(s.calibration()->step(), 1);
    EXPECT_EQ(s.calibration()->note(), 60);
    EXPECT_EQ(s.calibration()->asking(), 0);
    EXPECT_FALSE(s.calibration()->done());

    // The strategy is stored as its code, and 0 stands for PulseStrategy::tail, the default seen
    // above. It is written at launch although nobody assigned it.
    EXPECT_EQ(h.store->value("settings.pulseStrategy"), Value{int64_t{0}});
    EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Built-in Audio Analog Stereo")});
    // The remaining keys must stay absent: a default that was only read is not persisted. Writing
    // them here would freeze today's defaults into the store of a user who never chose them.
    for (const char* key : kSettingKeys) {
        if (std::string(key) != "settings.pulseStrategy" && std::string(key) != "settings.deviceName") {
            EXPECT_FALSE(h.store->contains(key)) << key;
        }
    }
}

// Loading replaces an out-of-range integer and writes the result back at once, so property and
// store agree from the first launch on.
TEST(Settings, StoredIntegersAreClampedAndWrittenBack) {
    struct Case {
        const char* key;
        int64_t stored;
        int64_t loaded;
    };
    // Channel, step and note go to the nearer end of their range: channel 40 becomes 16, note -5
    // becomes 0. The strategy is a code and not a quantity, so an unknown one falls back to 0: a
    // stored 3 gives 0, not the neighbouring 2.
    const Case cases[] = {
        {"settings.channel", 0, 1},          {"settings.channel", 40, 16},       {"settings.channel", 9, 9},
        {"settings.calibrationStep", 0, 1},  {"settings.calibrationStep", 1, 1}, {"settings.calibrationStep", 2, 2},
        {"settings.calibrationStep", 3, 2},  {"settings.calibrationStep", 7, 2}, {"settings.calibrationNote", -5, 0},
        {"settings.calibrationNote", 200, 127}, {"settings.calibrationNote", 64, 64},
        {"settings.pulseStrategy", 2, 2},    {"settings.pulseStrategy", 1, 1},   {"settings.pulseStrategy", 3, 0},
        {"settings.pulseStrategy", -1, 0},   {"settings.pulseStrategy", 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.stored));
        AppStateHarness h;
        h.sim.addHeadphones();
        // The seed has to be in the store before make(), since the values are loaded there.
        h.store->setValue(c.key, c.stored);
        AppState& s = h.make();
        const std::string key = c.key;
        // The final branch takes every key not named before it, so a new key in the table needs
        // its own branch or it is compared with the strategy code. The int64_t casts give all
        // branches one type.
        const int64_t loaded = key == "settings.channel"           ? s.settings()->channel()
                               : key == "settings.calibrationStep" ? s.calibration()->step()
                               : key == "settings.calibrationNote" ? s.calibration()->note()
                                                                   : int64_t{s.settings()->pulseStrategyCode()};
        EXPECT_EQ(loaded, c.loaded);
        EXPECT_EQ(h.store->value(c.key), Value{c.loaded});
        // One write is expected for values in range too: channel 9 is written back as 9. Skipping
        // the write when nothing changed would fail here, and so would writing twice.
        EXPECT_EQ(h.store->writes(c.key), 1);
    }
}

// Each seeded value differs from its default, so a setting that was not loaded shows up as the
// default.
TEST(Settings, StoredValuesAreLoaded) {
    AppStateHarness h;
    h.sim.addHeadphones();
    h.store->setValue("settings.sampleRate", int64_t{192000});
    h.store->setValue("settings.amplitude", 0.75);
    h.store->setValue("settings.reversed", false);
    h.store->setValue("settings.velocityZero", true);
    h.store->setValue("settings.messageIntervalMS", 2.5);
    AppState& s = h.make();
    EXPECT_EQ(s.settings()->sampleRate(), 192000);
    EXPECT_EQ(s.settings()->amplitude(), 0.75);
    EXPECT_FALSE(s.settings()->reversed());
    EXPECT_TRUE(s.settings()->velocityZero());
    EXPECT_EQ(s.settings()->messageIntervalMS(), 2.5);
    // The Note Off rule holds from the first message, from another program and from a test.
    s.adapter()->start();
    h.runReady();
    ASSERT_TRUE(s.adapter()->running());
    // A Note Off with release velocity 0x40. Under the loaded rule it must reach the line as 90 3C
    // 00, and the release velocity is lost.
    h.sendMIDI({0x80, 0x3C, 0x40});
    h.run(0.05);
    s.tests()->run(TestPattern::single);
    // A full second leaves time for the pattern's note to end, since it is its Note Off that is
    // looked for.
    h.run(1.0);
    const DecodedLine decoded = h.decode();
    // Position 0 means that the rewritten Note Off is the very first thing on the line, so the
    // rule was already in force when the output started.
    EXPECT_EQ(findBytes(decoded, {0x90, 0x3C, 0x00}), 0u);
    // The search starts at offset 3, just past the three bytes of the first match; from 0 it would
    // find the same message again and prove nothing about the test pattern.
    EXPECT_NE(findBytes(decoded, {0x90, 0x3C, 0x00}, 3), std::string::npos) << "the test's Note Off";
}

// What the window shows of the settings, derived here so that its QML only binds.
TEST(SettingsTexts, SummariesAndTheAmplitudeLadder) {
    // No device is added: these texts have to come from the settings alone, without an output to
    // ask.
    AppStateHarness h;
    AppState& s = h.make();
    // Attached after make(), so signals sent while loading are not counted.
    QSignalSpy summaries(s.settings(), &SettingsModel::summariesChanged);
    EXPECT_EQ(s.settings()->adapterSummary(), "96 kHz stereo · 50% amplitude · TRS MIDI Type A");
    EXPECT_EQ(s.settings()->advancedSummary(), "96 kHz · Extend single pulses + long stop · Standard Note Off");
    s.settings()->setSampleRate(192000);
    s.settings()->setReversed(false);
    s.settings()->setVelocityZero(true);
    s.settings()->setPulseStrategy(PulseStrategy::none);
    // Four assignments, four notifications: each of these settings appears in at least one
    // summary, and none is announced twice.
    EXPECT_EQ(summaries.count(), 4);
    EXPECT_EQ(s.settings()->rateIndex(), 1);
    EXPECT_EQ(s.settings()->rateChoices()[s.settings()->rateIndex()], "192 kHz");
    EXPECT_EQ(s.settings()->adapterSummary(), "192 kHz stereo · 50% amplitude · TRS MIDI Type B");
    EXPECT_EQ(s.settings()->advancedSummary(), "192 kHz · Round down · Velocity-zero Note Off");

    // The ladder is 0.5, 0.6, ... 0.8, 0.85, 0.9, ...: a value between two
    // levels takes the nearer one, the lower one on a tie.
    struct Case {
        double amplitude;
        QString text;
        int level;
    };
    // 0.54 is nearer to 0.5 (level 0) and 0.56 nearer to 0.6 (level 1). 0.825 lies halfway between
    // 0.8 (level 3) and 0.85 (level 4) and takes 3. These decimals have no exact binary form, so
    // comparing the raw differences could tip the tie either way. The text is rounded on its own,
    // with halves going up: 82.5 shows as 83%.
    for (const Case& c : {Case{0.5, "50%", 0}, Case{0.54, "54%", 0}, Case{0.56, "56%", 1}, Case{0.825, "83%", 3},
                          Case{0.875, "88%", 4}, Case{1.0, "100%", 10}}) {
        // The assigned value is kept as it is; only the level is snapped to the ladder, which is
        // why 0.54 still reads 54%.
        s.settings()->setAmplitude(c.amplitude);
        EXPECT_EQ(s.settings()->amplitudeText(), c.text) << c.amplitude;
        EXPECT_EQ(s.settings()->amplitudeLevel(), c.level) << c.amplitude;
    }
    s.settings()->setAmplitudeLevel(4);
    EXPECT_EQ(s.settings()->amplitude(), 0.85);
    // Levels beyond the ladder are held at its ends, so 99 gives the top and -1 the bottom instead
    // of indexing outside it.
    s.settings()->setAmplitudeLevel(99);
    EXPECT_EQ(s.settings()->amplitude(), 1.0);
    s.settings()->setAmplitudeLevel(-1);
    EXPECT_EQ(s.settings()->amplitude(), 0.5);

    const QStringList notes = Calibration::noteNames();
    ASSERT_EQ(notes.size(), 128);
    EXPECT_EQ(notes[0], "0 (C-1)");
    // The octave is the note number divided by 12, less one: 61 / 12 is 5, which gives octave 4,
    // and the remainder 1 is C♯. Note 60 is thus C4, as in the test panel's texts.
    EXPECT_EQ(notes[61], "61 (C♯4)");
    EXPECT_EQ(notes[127], "127 (G9)");
    // The names count from 1, so the index of a channel in this list is one less than its number.
    EXPECT_EQ(SettingsModel::channelNames().first(), "1");
    EXPECT_EQ(SettingsModel::channelNames().last(), "16");
}

// An assignment is never optimised away: even an unchanged value is stored and announced.
TEST(Settings, EveryAssignmentWritesAndNotifiesAlsoWhenEqual) {
    struct Case {
        const char* key;
        std::function<void(AppState&)> assign;
        // Not every key belongs to the settings model, so each row also says which object sends
        // its signal.
        std::function<QObject*(AppState&)> model;
        const char* signal;
    };
    const auto settings = [](AppState& s) -> QObject* { return s.settings(); };
    // The assigned values equal the defaults that an empty store yields, so already the first
    // assignment changes nothing. The device row reselects whatever is selected at the time.
    const Case cases[] = {
        {"settings.sampleRate", [](AppState& s) { s.settings()->setSampleRate(96000); }, settings,
         "sampleRateChanged()"},
        {"settings.pulseStrategy", [](AppState& s) { s.settings()->setPulseStrategy(PulseStrategy::tail); }, settings,
         "pulseStrategyChanged()"},
        {"settings.amplitude", [](AppState& s) { s.settings()->setAmplitude(0.5); }, settings, "amplitudeChanged()"},
        {"settings.reversed", [](AppState& s) { s.settings()->setReversed(true); }, settings, "reversedChanged()"},
        {"settings.velocityZero", [](AppState& s) { s.settings()->setVelocityZero(false); }, settings,
         "velocityZeroChanged()"},
        {"settings.messageIntervalMS", [](AppState& s) { s.settings()->setMessageIntervalMS(5.0); }, settings,
         "messageIntervalMSChanged()"},
        {"settings.channel", [](AppState& s) { s.settings()->setChannel(1); }, settings, "channelChanged()"},
        {"settings.calibrationNote", [](AppState& s) { s.calibration()->setNote(60); },
         [](AppState& s) -> QObject* { return s.calibration(); }, "noteChanged()"},
        {"settings.deviceName", [](AppState& s) { s.devices()->setSelectedDevice(s.devices()->selectedDevice()); },
         [](AppState& s) -> QObject* { return s.devices(); }, "selectionChanged()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = h.make();
        h.runReady();
        // Launch has already written some keys, so the count is taken as a difference from here.
        const int before = h.store->writes(c.key);
        // May be empty: after a first launch only the strategy and the device name are stored. For
        // the other keys there is no earlier value to compare with, and the check at the end is
        // skipped.
        const auto stored = h.store->value(c.key);
        // The digit 2 is what Qt's SIGNAL macro puts before a signature. It is added by hand
        // because the signature comes from the table as text. A misspelt signature leaves the spy
        // unconnected, and its count stays at 0.
        QSignalSpy spy(c.model(s), (QByteArray("2") + c.signal).constData());
        c.assign(s);
        // The second call is certain to assign an equal value, whatever the first one did.
        c.assign(s);
        EXPECT_EQ(h.store->writes(c.key), before + 2);
        EXPECT_EQ(spy.count(), 2);
        if (stored) {
            EXPECT_EQ(h.store->value(c.key), stored);
        }
    }
}

// The expected values carry their type as well as their number, so an integer setting stored as a
// floating-point number would be caught.
TEST(Settings, AssignedValuesAreStoredAsTheirType) {
    AppStateHarness h;
    addTwoDevices(h);
    AppState& s = h.make();
    s.settings()->setSampleRate(192000);
    s.settings()->setPulseStrategy(PulseStrategy::none);
    s.settings()->setAmplitude(0.85);
    s.settings()->setReversed(false);
    s.settings()->setVelocityZero(true);
    s.settings()->setMessageIntervalMS(7.5);
    s.settings()->setChannel(10);
    s.calibration()->setNote(72);
    // Device 2 is not the system default, which lets the second launch show that the stored choice
    // wins over it.
    s.devices()->setSelectedDevice(2);
    EXPECT_EQ(h.store->value("settings.sampleRate"), Value{int64_t{192000}});
    EXPECT_EQ(h.store->value("settings.pulseStrategy"), Value{int64_t{2}});
    EXPECT_EQ(h.store->value("settings.amplitude"), Value{0.85});
    EXPECT_EQ(h.store->value("settings.reversed"), Value{false});
    EXPECT_EQ(h.store->value("settings.velocityZero"), Value{true});
    EXPECT_EQ(h.store->value("settings.messageIntervalMS"), Value{7.5});
    EXPECT_EQ(h.store->value("settings.channel"), Value{int64_t{10}});
    EXPECT_EQ(h.store->value("settings.calibrationNote"), Value{int64_t{72}});
    // The device is remembered by name, not by the number 2 that was assigned.
    EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Headphones")});

    // A second launch on the same store comes back with all of it.
    AppStateHarness again;
    addTwoDevices(again);
    // The store has to be exchanged before make(), which loads from it; later the model would
    // already hold the defaults.
    again.store = h.store;
    AppState& t = again.make();
    EXPECT_EQ(t.settings()->sampleRate(), 192000);
    EXPECT_EQ(t.settings()->pulseStrategy(), PulseStrategy::none);
    EXPECT_EQ(t.settings()->amplitude(), 0.85);
    EXPECT_FALSE(t.settings()->reversed());
    EXPECT_TRUE(t.settings()->velocityZero());
    EXPECT_EQ(t.settings()->messageIntervalMS(), 7.5);
    EXPECT_EQ(t.settings()->channel(), 10);
    EXPECT_EQ(t.calibration()->note(), 72);
    // The stored name was matched to a device again; without that the selection would be the
    // default, 5.
    EXPECT_EQ(t.devices()->selectedDevice(), 2u);
}

// An assigned level is held where loading holds a stored one: what the
// window says is what the line draws.
TEST(Settings, AnAssignedAmplitudeIsHeldWithinTheLevelsTheLineDraws) {
    struct Case {
        double assigned;
        double held;
        QString text;
    };
    // Finite values go to the nearer bound: 0.2 gives 0.5 and 1.5 gives 1.0. NaN and infinity are
    // no levels at all and leave the current one in place, so infinity gives 0.6 and not 1.0.
    const Case cases[] = {
        {0.2, 0.5, "50%"}, {-1.0, 0.5, "50%"}, {1.5, 1.0, "100%"}, {0.75, 0.75, "75%"}, {kNaN, 0.6, "60%"},
        {kInf, 0.6, "60%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assigned);
        AppStateHarness h;
        h.sim.addHeadphones();
        // 0.6 is neither the default nor a bound, so a kept value cannot be mistaken for a reset
        // or a clamp.
        h.store->setValue("settings.amplitude", 0.6);
        AppState& s = h.makeRunning();
        s.settings()->setAmplitude(c.assigned);
        EXPECT_EQ(s.settings()->amplitude(), c.held);
        EXPECT_EQ(s.settings()->amplitudeText(), c.text);
        EXPECT_EQ(h.store->value("settings.amplitude"), Value{c.held});
        // Taken before the message is sent, so the peak covers only samples drawn after the
        // assignment.
        const size_t from = h.rendered();
        h.sendMIDI({0x90, 0x3C, 0x64});
        h.run(0.05);
        // The rendered samples are measured, not just the property: shown, stored and drawn level
        // must be the same number.
        EXPECT_FLOAT_EQ(peak(h.out, from), static_cast<float>(c.held));
    }
}

TEST(Settings, AmplitudeWhileRunningChangesTheLevelWithoutRestart) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    s.adapter()->start();
    ASSERT_TRUE(h.runUntil([&] { return s.adapter()->running(); }, 1.0));
    h.sendMIDI({0x90, 0x3C, 0x64});
    h.run(0.05);
    // Splits the output in two: the first message is drawn before this point at the default level,
    // the second one after it at the new level.
    const size_t mark = h.rendered();
    // With nothing rendered yet, the first peak below would be taken over an empty range.
    ASSERT_GT(mark, 0u);

    s.settings()->setAmplitude(0.8);
    EXPECT_EQ(h.store->value("settings.amplitude"), Value{0.8});
    h.sendMIDI({0x80, 0x3C, 0x00});
    h.run(0.05);

    EXPECT_FLOAT_EQ(peak(h.out, 0, mark), 0.5f);
    EXPECT_FLOAT_EQ(peak(h.out, mark, h.rendered()), 0.8f);
    EXPECT_TRUE(s.adapter()->running());
    // One open and no close: the new level went into the stream that was already playing.
    EXPECT_EQ(h.count("open"), 1);
    EXPECT_EQ(h.count("close"), 0);
    // Both messages decode whole, so the change of level neither lost nor damaged a byte.
    EXPECT_EQ(h.decode().values(), (std::vector<uint8_t>{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}));
}

TEST(Settings, VelocityZeroWhileRunningRewritesNoteOff) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    s.adapter()->start();
    ASSERT_TRUE(h.runUntil([&] { return s.adapter()->running(); }, 1.0));
    s.settings()->setVelocityZero(true);
    // Note On and Note Off travel together, and only the second is rewritten: 80 3C 40 becomes 90
    // 3C 00, while the Note On keeps its velocity 0x64.
    h.sendMIDI({0x90, 0x3C, 0x64, 0x80, 0x3C, 0x40});
    h.run(0.05);
    EXPECT_EQ(h.decode().values(), (std::vector<uint8_t>{0x90, 0x3C, 0x64, 0x90, 0x3C, 0x00}));
}

TEST(Settings, SampleRateWhileStoppedOnlyWrites) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    // Lets start-up settle before the log and the signals are watched, so that nothing late from
    // the launch is counted against the assignment.
    h.run(0.5);
    const QStringList log = s.log()->lines();
    AllSignals spies(s);
    s.settings()->setSampleRate(192000);
    h.run(2.5);
    // The rate, and what the window derives from it (whether it can start at that rate, the summaries).
    EXPECT_EQ(spies.counts(), (std::map<std::string, int>{{"SettingsModel::sampleRateChanged", 1},
                                                          {"SettingsModel::summariesChanged", 1},
                                                          {"DeviceList::ratesChanged", 1},
                                                          {"Adapter::startStopEnabledChanged", 1}}));
    EXPECT_EQ(h.store->value("settings.sampleRate"), Value{int64_t{192000}});
    EXPECT_EQ(h.store->writes("settings.sampleRate"), 1);
    EXPECT_TRUE(h.sim.audio->events.empty());
    // The device keeps its own rate: while the output is stopped, the setting is not applied to
    // the hardware.
    EXPECT_EQ(h.sim.audio->device(2)->rate, 48000u);
    EXPECT_EQ(s.log()->lines(), log);
}

// A hand-edited store: every key holding something it should not.
TEST(Settings, GarbageInTheStoreStartsWithSaneValuesAndWritesThemBack) {
    struct Case {
        const char* key;
        Value stored;
        Value loaded;  // what the property holds and what is written back
    };
    // Text, NaN and infinity give the default. A fraction is cut for an integer setting, so 3.9
    // becomes 3. 1e300 fits no integer and gives the default there, but a floating-point setting
    // clamps it, to 1.0 or 20.0. For a switch any finite number but zero means true. A number of
    // the wrong kind is converted and written back in the right type: integer 1 becomes amplitude
    // 1.0.
    const Case cases[] = {
        {"settings.sampleRate", std::string("abc"), int64_t{96000}},
        {"settings.sampleRate", 192000.0, int64_t{192000}},
        {"settings.sampleRate", kNaN, int64_t{96000}},
        {"settings.sampleRate", kInf, int64_t{96000}},
        {"settings.sampleRate", int64_t{-96000}, int64_t{96000}},
        {"settings.sampleRate", 1e300, int64_t{96000}},
        {"settings.sampleRate", int64_t{1} << 40, int64_t{96000}},
        {"settings.pulseStrategy", std::string("abc"), int64_t{0}},
        {"settings.pulseStrategy", 2.5, int64_t{2}},
        {"settings.pulseStrategy", kNaN, int64_t{0}},
        {"settings.pulseStrategy", -kInf, int64_t{0}},
        {"settings.pulseStrategy", int64_t{-2}, int64_t{0}},
        {"settings.pulseStrategy", 1e300, int64_t{0}},
        {"settings.amplitude", std::string("abc"), 0.5},
        {"settings.amplitude", int64_t{1}, 1.0},
        {"settings.amplitude", kNaN, 0.5},
        {"settings.amplitude", kInf, 0.5},
        {"settings.amplitude", -0.7, 0.5},
        {"settings.amplitude", 1e300, 1.0},
        {"settings.reversed", std::string("abc"), true},
        {"settings.reversed", 0.0, false},
        {"settings.reversed", kNaN, true},
        {"settings.reversed", int64_t{-1}, true},
        {"settings.velocityZero", std::string("abc"), false},
        {"settings.velocityZero", kNaN, false},
        {"settings.velocityZero", 1e300, true},
        {"settings.messageIntervalMS", std::string("abc"), 5.0},
        {"settings.messageIntervalMS", int64_t{3}, 3.0},
        {"settings.messageIntervalMS", kNaN, 5.0},
        {"settings.messageIntervalMS", kInf, 5.0},
        {"settings.messageIntervalMS", -3.0, 0.0},
        {"settings.messageIntervalMS", 1e300, 20.0},
        {"settings.messageIntervalMS", 20.5, 20.0},
        {"settings.channel", std::string("abc"), int64_t{1}},
        {"settings.channel", 3.9, int64_t{3}},
        {"settings.channel", kNaN, int64_t{1}},
        {"settings.channel", kInf, int64_t{1}},
        {"settings.channel", int64_t{-4}, int64_t{1}},
        {"settings.channel", 1e300, int64_t{1}},
        {"settings.calibrationStep", std::string("abc"), int64_t{1}},
        {"settings.calibrationStep", 2.5, int64_t{2}},
        {"settings.calibrationStep", kNaN, int64_t{1}},
        {"settings.calibrationStep", kInf, int64_t{1}},
        {"settings.calibrationStep", int64_t{-3}, int64_t{1}},
        {"settings.calibrationStep", 1e300, int64_t{1}},
        {"settings.calibrationNote", std::string("abc"), int64_t{60}},
        {"settings.calibrationNote", 64.9, int64_t{64}},
        {"settings.calibrationNote", kNaN, int64_t{60}},
        {"settings.calibrationNote", -kInf, int64_t{60}},
        {"settings.calibrationNote", int64_t{-5}, int64_t{0}},
        {"settings.calibrationNote", 1e300, int64_t{60}},
        {"settings.deviceName", int64_t{2}, std::string("Built-in Audio Analog Stereo")},
        {"settings.deviceName", kNaN, std::string("Built-in Audio Analog Stereo")},
        {"settings.deviceName", std::string(""), std::string("Built-in Audio Analog Stereo")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.stored) + " in " + c.key);
        AppStateHarness h;
        // With two devices the fallback name is that of the default, not simply the only one there
        // is.
        addTwoDevices(h);
        h.store->setValue(c.key, c.stored);
        AppState& s = h.make();
        const std::string key = c.key;
        // The property is put into the same typed form as the table, so one comparison covers type
        // and value for every key. The final branch is the device name.
        Value loaded;
        if (key == "settings.sampleRate")
            loaded = int64_t{s.settings()->sampleRate()};
        else if (key == "settings.pulseStrategy")
            loaded = int64_t{s.settings()->pulseStrategyCode()};
        else if (key == "settings.amplitude")
            loaded = s.settings()->amplitude();
        else if (key == "settings.reversed")
            loaded = s.settings()->reversed();
        else if (key == "settings.velocityZero")
            loaded = s.settings()->velocityZero();
        else if (key == "settings.messageIntervalMS")
            loaded = s.settings()->messageIntervalMS();
        else if (key == "settings.channel")
            loaded = int64_t{s.settings()->channel()};
        else if (key == "settings.calibrationStep")
            loaded = int64_t{s.calibration()->step()};
        else if (key == "settings.calibrationNote")
            loaded = int64_t{s.calibration()->note()};
        else
            loaded = s.devices()->selectedName().toStdString();
        EXPECT_EQ(loaded, c.loaded);
        // The repaired value must also replace the garbage in the store, or the next launch would
        // meet it again.
        EXPECT_EQ(h.store->value(c.key), c.loaded);

        // And the adapter runs with what was loaded.
        s.adapter()->start();
        EXPECT_TRUE(h.runUntil([&] { return s.adapter()->running(); }, 1.0)) << s.adapter()->status().toStdString();
        s.calibration()->play(1);
        h.run(0.2);
        // Exactly one three-byte message has gone out by now, whatever was loaded: no repaired
        // setting blocks the output or adds bytes of its own.
        EXPECT_EQ(s.traffic()->sent(), 3u);
    }
}

}  // namespace
