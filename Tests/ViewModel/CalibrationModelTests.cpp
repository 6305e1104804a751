// The calibration wizard: the volume gate, the tests it plays, the log lines,
// each answer applied to the running line, the A/B offer, and a finished
// calibration kept across a restart.
#include "AppStateHarness.h"

#include <gtest/gtest.h>

namespace {

using Value = InMemoryPreferencesStore::Value;
using Bytes = std::vector<uint8_t>;

// Each "no" is applied to the setting at once and stored; the question
// closes. The ladders themselves are CalibrationFlow's.
TEST(Calibration, ANoRaisesTheValueOfItsStepAndStoresIt) {
    struct Case {
        int step;
        double before;
        double after;
    };
    // A "no" goes to the next rung, not up by a fixed amount: 0.5 goes to 0.6 but 0.94 to 0.96,
    // and a spacing of 0.0 goes to 0.5 while 5.0 goes to 7.5. At the top, 1.0 and 20.0, the value
    // stays where it is and the question still closes.
    const Case cases[] = {
        {1, 0.5, 0.6}, {1, 0.94, 0.96}, {1, 1.0, 1.0}, {2, 5.0, 7.5}, {2, 0.0, 0.5}, {2, 20.0, 20.0}, {3, 7.5, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + " from " + std::to_string(c.before));
        // A new harness for each row, since an answer changes both the settings and the store, and
        // the check of the untouched setting counts on its default.
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = h.makeRunning();
        Calibration& calibration = *s.calibration();
        const bool level = c.step == 1;
        if (level)
            s.settings()->setAmplitude(c.before);
        else
            s.settings()->setMessageIntervalMS(c.before);
        calibration.play(c.step);
        calibration.answerNo();
        if (level) {
            // The first "no" of a round offers the other TRS type; more level is the other answer.
            EXPECT_TRUE(calibration.offeringTypeSwitch());
            EXPECT_EQ(s.settings()->amplitude(), c.before);
            // The offer holds the raise back, so the level needs this second call. For the spacing
            // steps answerNo has already made the change.
            calibration.raiseLevel();
        }
        EXPECT_FALSE(calibration.offeringTypeSwitch());
        EXPECT_EQ(level ? s.settings()->amplitude() : s.settings()->messageIntervalMS(), c.after);
        EXPECT_EQ(h.store->value(level ? "settings.amplitude" : "settings.messageIntervalMS"), Value{c.after});
        EXPECT_EQ(level ? s.settings()->messageIntervalMS() : s.settings()->amplitude(), level ? 5.0 : 0.5);
        EXPECT_EQ(calibration.asking(), 0);
    }
}

TEST(Calibration, FailedAnswerWithoutQuestionDoesNothing) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    AllSignals spies(s);
    s.calibration()->answerNo();
    EXPECT_EQ(spies.total(), 0);
    EXPECT_EQ(s.settings()->amplitude(), 0.5);
    EXPECT_EQ(s.settings()->messageIntervalMS(), 5.0);
    EXPECT_FALSE(h.store->contains("settings.amplitude"));
    EXPECT_FALSE(h.store->contains("settings.messageIntervalMS"));
}

TEST(Calibration, VolumeGate) {
    struct Case {
        std::optional<float> volume;
        bool muted;
        bool plays;
    };
    // The gate opens somewhere above 0.995 and no higher than 0.999. An unreadable volume counts
    // as high enough, but mute shuts the gate even at 1.0 or with no volume to read.
    const Case cases[] = {
        {1.0f, false, true},  {0.999f, false, true}, {std::nullopt, false, true}, {0.995f, false, false},
        {0.5f, false, false}, {1.0f, true, false},   {std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.volume ? std::to_string(*c.volume) : std::string("unreadable")) +
                     (c.muted ? " muted" : ""));
        AppStateHarness h;
        SimulatedDevice& d = h.sim.addHeadphones();
        d.volume = c.volume;
        d.muted = c.muted;
        AppState& s = h.makeRunning();
        // 0.995 is shown as 100 percent and is still refused: the gate has to compare the volume
        // itself, not the rounded figure. An optional without a value equals no number, so the
        // unreadable rows skip this.
        if (c.volume == 0.995f) {
            EXPECT_EQ(s.devices()->outputVolumePercent(), 100);
        }
        const QStringList log = s.log()->lines();
        AllSignals spies(s);
        const size_t mark = h.rendered();
        for (const int64_t step : {1, 2}) {
            s.calibration()->play(step);
            h.run(0.6);
        }
        const DecodedLine decoded = h.decode(mark);
        if (c.plays) {
            EXPECT_EQ(s.calibration()->asking(), 2);
            EXPECT_TRUE(s.log()->lines().contains("Calibration test note at 50%."));
            EXPECT_TRUE(s.log()->lines().contains("Calibration burst at 5.0 ms spacing."));
            EXPECT_TRUE(contains(decoded, {0x90, 0x3C, 0x64}));
        } else {
            // A refused play leaves no trace: no signal, no log line and no byte on the line after
            // the mark.
            EXPECT_EQ(spies.total(), 0);
            EXPECT_EQ(s.log()->lines(), log);
            EXPECT_TRUE(decoded.bytes.empty());
        }
    }
}

TEST(Calibration, LevelTestIsOneNoteHalfASecondLong) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    h.run(0.1);
    const size_t mark = h.rendered();
    s.calibration()->play(1);
    EXPECT_EQ(s.calibration()->asking(), 1);
    EXPECT_EQ(h.lastLog(), "Calibration test note at 50%.");
    h.run(1.0);

    const DecodedLine decoded = h.decode(mark);
    // Note On for note 60 at velocity 100, then a Note Off with its own status byte. This must be
    // an ASSERT, as bytes 0 and 3, the two status bytes, are indexed below.
    ASSERT_EQ(decoded.values(), (Bytes{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}));
    const double rate = h.outRate;
    // Sample positions count from the start of rendering, so the mark is taken off and the rest
    // divided by the rate: at 48000 Hz, 240 samples after the mark are 0.005 s.
    const double onAt = static_cast<double>(decoded.bytes[0].startSample - mark) / rate;
    const double held = static_cast<double>(decoded.bytes[3].startSample - decoded.bytes[0].startSample) / rate;
    EXPECT_NEAR(onAt, 0.005, 0.003);
    EXPECT_NEAR(held, 0.5, 0.003);
}

// The setter does not clamp; what is played is clamped at the moment of use.
TEST(Calibration, ChannelAndNoteAreClampedWhenPlayed) {
    struct Case {
        int64_t channel;
        int64_t note;
        bool noteFromStore;
        uint8_t status;
        uint8_t played;
    };
    // Values out of range go to the nearer end: channels 0 and -3 play as 1, 40 as 16 (0x9F, as
    // the status byte counts channels from 0), note 200 as 127 (0x7F) and -5 as 0. Note 200 comes
    // once from the store and once from setNote, as both ways in must end alike.
    const Case cases[] = {
        {1, 60, false, 0x90, 0x3C},  {16, 60, false, 0x9F, 0x3C}, {0, 60, false, 0x90, 0x3C},
        {40, 60, false, 0x9F, 0x3C}, {-3, 60, false, 0x90, 0x3C}, {1, 200, true, 0x90, 0x7F},
        {1, 200, false, 0x90, 0x7F}, {1, -5, false, 0x90, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + ", note " + std::to_string(c.note));
        AppStateHarness h;
        h.sim.addHeadphones();
        if (c.noteFromStore)
            h.store->setValue("settings.calibrationNote", c.note);
        AppState& s = h.makeRunning();
        s.settings()->setChannel(c.channel);
        if (!c.noteFromStore)
            s.calibration()->setNote(c.note);
        s.calibration()->play(1);
        h.run(0.7);
        // The Note Off must go out on the channel of its Note On: the low four bits are kept, so
        // 0x9F gives 0x8F.
        const uint8_t off = static_cast<uint8_t>(0x80 | (c.status & 0x0F));
        EXPECT_EQ(h.decode().values(), (Bytes{c.status, c.played, 0x64, off, c.played, 0x00}));
    }
}

TEST(Calibration, LogTexts) {
    struct Case {
        int64_t step;
        double value;  // amplitude for step 1, spacing otherwise
        QString line;
    };
    // One decimal is written even for whole numbers, as in 5.0. Steps 0 and 3 are logged as
    // bursts, like step 2.
    std::vector<Case> cases = {
        {2, 7.5, "Calibration burst at 7.5 ms spacing."},  {2, 5.0, "Calibration burst at 5.0 ms spacing."},
        {2, 0.0, "Calibration burst at 0.0 ms spacing."},  {2, 20.0, "Calibration burst at 20.0 ms spacing."},
        {2, 0.1, "Calibration burst at 0.1 ms spacing."},  {3, 2.5, "Calibration burst at 2.5 ms spacing."},
        {0, 10.0, "Calibration burst at 10.0 ms spacing."},
    };
    // Matched by position with kCalibrationAmplitudeLevels, so this list needs an entry for each
    // level there, in the same order. Written out by hand, it also catches a changed level, as the
    // log line would then show another percentage.
    const int percents[] = {50, 60, 70, 80, 85, 90, 92, 94, 96, 98, 100};
    for (size_t i = 0; i < Settings::kCalibrationAmplitudeLevels.size(); ++i)
        cases.push_back({1, Settings::kCalibrationAmplitudeLevels[i],
                         QString("Calibration test note at %1%.").arg(percents[i])});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = h.makeRunning();
        if (c.step == 1)
            s.settings()->setAmplitude(c.value);
        else
            s.settings()->setMessageIntervalMS(c.value);
        s.calibration()->play(c.step);
        EXPECT_EQ(s.log()->lines().back(), c.line);
        EXPECT_EQ(s.calibration()->asking(), c.step == 1 ? 1 : 2) << "any other step is the spacing step";
    }
}

namespace {

// The sign of the first sample drawn on the left channel from `from` on: the polarity of the line.
float firstLeft(const Rendered& r, size_t from) {
    // Silence on the line is exactly zero, so the first other sample belongs to the first thing
    // drawn; its sign flips when the TRS type is switched.
    for (size_t i = from; i < r.size(); ++i) {
        if (r.left[i] != 0.0f)
            return r.left[i] > 0 ? 1.0f : -1.0f;
    }
    return 0.0f;
}

}  // namespace

// Level: "no", the other TRS type offered and taken (the note plays again,
// the other way round), "no" again, more level, "yes". Spacing: "no", more
// spacing, "yes": done, and said so.
TEST(Calibration, WizardAppliesEachAnswerToTheRunningOutput) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    Calibration& calibration = *s.calibration();

    calibration.play(1);
    h.run(0.7);
    EXPECT_FLOAT_EQ(peak(h.out, 0), 0.5f);
    const float typeA = firstLeft(h.out, 0);
    calibration.answerNo();
    EXPECT_TRUE(calibration.offeringTypeSwitch());
    EXPECT_EQ(calibration.typeSwitchButtonText(), "Switch to Type B");
    EXPECT_EQ(s.settings()->amplitude(), 0.5) << "no more level before the other type was tried";

    // Marked before the switch, because switchType plays the note itself and the first sample of
    // that note gives the new polarity.
    size_t mark = h.rendered();
    calibration.switchType();
    // The line starts out reversed, which is Type A here, so Type B is the setting turned off.
    EXPECT_FALSE(s.settings()->reversed());
    EXPECT_FALSE(calibration.offeringTypeSwitch());
    EXPECT_EQ(calibration.asking(), 1) << "the note plays again at once";
    EXPECT_EQ(h.lastLog(), "Calibration test note at 50%.");
    h.run(0.7);
    EXPECT_EQ(firstLeft(h.out, mark), -typeA);

    // The other type has been tried in this round, so this "no" raises the level straight away,
    // with no raiseLevel call.
    calibration.answerNo();
    EXPECT_FALSE(calibration.offeringTypeSwitch()) << "offered once a round";
    EXPECT_EQ(s.settings()->amplitude(), 0.6);
    EXPECT_EQ(calibration.asking(), 0);
    mark = h.rendered();
    calibration.play(1);
    EXPECT_EQ(h.lastLog(), "Calibration test note at 60%.");
    h.run(0.7);
    EXPECT_FLOAT_EQ(peak(h.out, mark), 0.6f);
    // The type and the level changed on the same open output; a second open would mean that it was
    // reopened to apply them.
    EXPECT_EQ(h.count("open"), 1);

    calibration.answerYes();
    EXPECT_EQ(calibration.step(), 2);
    EXPECT_EQ(calibration.levelCard(), Calibration::CardState::Done);
    EXPECT_EQ(calibration.spacingCard(), Calibration::CardState::Current);
    EXPECT_EQ(calibration.stepText(), "Step 2 of 2");
    EXPECT_EQ(h.store->value("settings.calibrationStep"), Value{int64_t{2}});
    // Seconds from the first byte of the burst's controller message to the byte after its three,
    // which must be the note's status. Gives 0.0 if the message is not found or nothing follows
    // it, which fails the range checks made on the result.
    const auto ccToNote = [&](size_t from) {
        const DecodedLine d = h.decode(from);
        const size_t cc = findBytes(d, {0xB0, 0x01, 0x00});
        EXPECT_NE(cc, std::string::npos);
        if (cc == std::string::npos || cc + 3 >= d.bytes.size())
            return 0.0;
        EXPECT_EQ(d.bytes[cc + 3].byte, 0x90);
        return static_cast<double>(d.bytes[cc + 3].startSample - d.bytes[cc].startSample) / h.outRate;
    };
    // Decoded from here on: the line is back to the type the decoder reads.
    s.settings()->setReversed(true);
    mark = h.rendered();
    calibration.play(2);
    EXPECT_EQ(h.lastLog(), "Calibration burst at 5.0 ms spacing.");
    EXPECT_EQ(calibration.asking(), 2);
    h.run(0.6);
    // The note is due 5 ms after the CC; it may reach the engine a buffer late.
    const double atFive = ccToNote(mark);
    EXPECT_GE(atFive, 0.005 - 1e-5);
    // Kept below the next rung, 7.5 ms, so that a spacing of 5 ms cannot be mistaken for the
    // raised one.
    EXPECT_LT(atFive, 0.0075 - 1e-5);

    calibration.answerNo();
    EXPECT_EQ(s.settings()->messageIntervalMS(), 7.5);
    mark = h.rendered();
    calibration.play(2);
    EXPECT_EQ(h.lastLog(), "Calibration burst at 7.5 ms spacing.");
    h.run(0.6);
    EXPECT_NEAR(ccToNote(mark), 0.0075, 1e-5);
    EXPECT_EQ(h.store->value("settings.messageIntervalMS"), Value{7.5});

    calibration.answerYes();
    EXPECT_TRUE(calibration.done());
    EXPECT_EQ(calibration.stepText(), "Done");
    EXPECT_EQ(calibration.spacingCard(), Calibration::CardState::Done);
    EXPECT_EQ(h.lastLog(), "Calibration done: amplitude 60%, message spacing 7.5 ms. Both are saved.");
    EXPECT_EQ(h.store->value("settings.calibrationDone"), Value{true});
}

// A finished calibration is still finished after a restart, until the level
// or the spacing it settled on changes.
TEST(Calibration, AFinishedCalibrationIsDoneAfterARestart) {
    auto store = std::make_shared<InMemoryPreferencesStore>();
    {
        AppStateHarness h;
        h.store = store;
        h.sim.addHeadphones();
        AppState& s = h.makeRunning();
        s.calibration()->play(1);
        s.calibration()->answerYes();
        // Changed before the "yes", as that answer settles on the value in force; a change
        // afterwards would reopen the step.
        s.settings()->setMessageIntervalMS(2.5);
        s.calibration()->play(2);
        s.calibration()->answerYes();
        ASSERT_TRUE(s.calibration()->done());
    }
    AppStateHarness again;
    again.store = store;
    again.sim.addHeadphones();
    AppState& s = again.make();
    Calibration& calibration = *s.calibration();
    EXPECT_TRUE(calibration.done());
    EXPECT_EQ(calibration.stepText(), "Done");
    EXPECT_EQ(calibration.levelCard(), Calibration::CardState::Done);
    EXPECT_EQ(calibration.spacingCard(), Calibration::CardState::Done);
    EXPECT_EQ(calibration.result(), "Calibration done: amplitude 50%, message spacing 2.5 ms. Both are saved.");

    QSignalSpy progress(&calibration, &Calibration::progressChanged);
    // 2.5 is the value settled on, so 3.0 clears the stored flag and reopens the spacing step,
    // with a single progress signal for the whole change.
    s.settings()->setMessageIntervalMS(3.0);
    EXPECT_FALSE(calibration.done());
    EXPECT_EQ(calibration.stepText(), "Step 2 of 2");
    EXPECT_EQ(calibration.spacingCard(), Calibration::CardState::Current);
    EXPECT_EQ(store->value("settings.calibrationDone"), InMemoryPreferencesStore::Value{false});
    EXPECT_EQ(progress.count(), 1);
    s.settings()->setAmplitude(0.7);
    EXPECT_EQ(progress.count(), 1) << "already open";

    calibration.restart();
    EXPECT_EQ(calibration.stepText(), "Step 1 of 2");
    EXPECT_EQ(store->value("settings.calibrationStep"), InMemoryPreferencesStore::Value{int64_t{1}});
}

TEST(Calibration, PlayingAgainReplacesTheQuestion) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    s.calibration()->play(1);
    // Played with the first question still open: the answer below must go to the spacing, 5.0 to
    // 7.5, and must not raise the level or offer the other type.
    s.calibration()->play(2);
    EXPECT_EQ(s.calibration()->asking(), 2);
    s.calibration()->answerNo();
    EXPECT_FALSE(s.calibration()->offeringTypeSwitch());
    EXPECT_EQ(s.settings()->amplitude(), 0.5);
    EXPECT_EQ(s.settings()->messageIntervalMS(), 7.5);
}

}  // namespace
