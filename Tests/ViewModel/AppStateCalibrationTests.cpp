// Panic, test patterns, the diagnostic loop and the calibration wizard: what
// each operation logs and what reaches the line.
#include "AppStateHarness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Value = InMemoryPreferencesStore::Value;
using Bytes = std::vector<uint8_t>;

// Expected log text whenever Panic goes out on a running output. Both panic() and the second
// toggleDiagnostic() are held to it, so a change of wording in the adapter has to be made here as
// well.
const char* const kPanicLine = "PANIC · CC123, CC120, pitch center on all 16 channels; queued MIDI cleared.";
const char* const kStoppedPanicLine = "Output is stopped. Start output to transmit Panic.";

// start() only asks for the output, so simulated time has to run until running() holds, for one
// second at the longest. The check is an EXPECT because gtest's ASSERT macros need a function
// returning void. The reference stays tied to the harness, which must outlive it.
AppState& makeRunning(AppStateHarness& h) {
    AppState& s = h.make();
    s.start();
    EXPECT_TRUE(h.runUntil([&] { return s.running(); }, 1.0)) << s.status().toStdString();
    return s;
}

// True when the bytes stand next to each other somewhere on the decoded line. Bytes before and
// after them don't matter, so tests that need an exact transmission compare values() instead.
bool contains(const DecodedLine& d, const Bytes& bytes) {
    return findBytes(d, bytes) != std::string::npos;
}

// Largest absolute sample of either channel from frame `from` to the end. When `from` is at or
// past the end the loop does not run and the result is 0.
float peak(const Rendered& r, size_t from) {
    float m = 0.0f;
    for (size_t i = from; i < r.size(); ++i)
        m = std::max({m, std::fabs(r.left[i]), std::fabs(r.right[i])});
    return m;
}

// ---- Ladders --------------------------------------------------------------------

TEST(AppStateCalibration, FailedAnswerClimbsTheLadders) {
    // With step 1, before and after are amplitudes; with the other steps they are message spacings
    // in milliseconds.
    struct Case {
        int64_t step;
        double before;
        double after;
    };
    // A value within 0.001 below a rung counts as that rung, so the next one is taken.
    // A spacing outside 0 to 20 ms is held at the nearer end.
    const Case cases[] = {
        {1, 0.5, 0.6},    {1, 0.94, 0.96},  {1, 0.85, 0.9},   {1, 0.8495, 0.9}, {1, 0.848, 0.85},
        {1, 0.3, 0.5},    {1, 0.9995, 1.0}, {1, 1.0, 1.0},    {2, 5.0, 7.5},    {2, 0.0, 0.5},
        {2, -1.0, 0.5},   {2, 4.998, 5.0},  {2, 4.9995, 7.5}, {2, 15.0, 20.0},  {2, 20.0, 20.0},
        {2, 25.0, 20.0},  {3, 7.5, 10.0},
    };
    // Traced for the level: 0.8495 lies 0.0005 below 0.85, counts as that rung and moves on to
    // 0.9. 0.848 lies 0.002 below, so 0.85 itself is the next rung.
    for (const Case& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + " from " + std::to_string(c.before));
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = h.make();
        // Steps 2 and 3 both climb the spacing ladder, which is why only step 1 is told apart.
        const bool level = c.step == 1;
        if (level)
            s.setAmplitude(c.before);
        else
            s.setMessageIntervalMS(c.before);
        // The question is set by hand instead of by playing a test. The output can therefore stay
        // stopped, and the ladder is checked apart from playback.
        s.setCalibrationQuestionStep(c.step);
        s.calibrationFailed();
        // Doubles are compared exactly on purpose: the result has to be the rung itself, not a sum
        // that lands close to it.
        EXPECT_EQ(level ? s.amplitude() : s.messageIntervalMS(), c.after);
        EXPECT_EQ(h.store->value(level ? "settings.amplitude" : "settings.messageIntervalMS"), Value{c.after});
        // The setting that was not asked about keeps its default: 5.0 ms beside a level question,
        // 0.5 beside a spacing question.
        EXPECT_EQ(level ? s.messageIntervalMS() : s.amplitude(), level ? 5.0 : 0.5);
        // The question closes even on the top rungs, 1.0 and 20.0, where the value has nowhere
        // left to climb.
        EXPECT_FALSE(s.calibrationQuestionStep().has_value());
    }
}

TEST(AppStateCalibration, FailedAnswerWithoutQuestionDoesNothing) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    // Attached after make(), so the signals of construction are not counted against the call under
    // test.
    AllSignals spies(s);
    s.calibrationFailed();
    EXPECT_EQ(spies.total(), 0);
    EXPECT_EQ(s.amplitude(), 0.5);
    EXPECT_EQ(s.messageIntervalMS(), 5.0);
    // A missing key also shows that the defaults 0.5 and 5.0 are only held in memory here and were
    // not written by the refused answer.
    EXPECT_FALSE(h.store->contains("settings.amplitude"));
    EXPECT_FALSE(h.store->contains("settings.messageIntervalMS"));
}

// ---- Playing the tests ------------------------------------------------------------

TEST(AppStateCalibration, VolumeGate) {
    // An absent volume stands for a device that reports none. Such a device may play, since there
    // is nothing to hold against it, but a mute refuses the test whatever the volume is.
    struct Case {
        std::optional<float> volume;
        bool muted;
        bool plays;
    };
    // 0.999 plays and 0.995 does not, so the limit lies between the two and full volume need not
    // be exactly 1.0.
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
        AppState& s = makeRunning(h);
        // 0.995 is displayed as 100 percent and is still refused. The gate therefore has to look
        // at the raw volume and not at the rounded percentage.
        if (c.volume == 0.995f) {
            EXPECT_EQ(s.outputVolumePercent(), 100);
        }
        const QStringList log = s.log();
        AllSignals spies(s);
        // Decoding starts here, so whatever was rendered during the start cannot be taken for test
        // playback.
        const size_t mark = h.rendered();
        // The 0.6 s after each call outlasts the half-second note, so the note of step 1 has ended
        // before the burst of step 2 is asked for.
        for (const int64_t step : {1, 2}) {
            s.playCalibrationTest(step);
            h.run(0.6);
        }
        const DecodedLine decoded = h.decode(mark);
        if (c.plays) {
            EXPECT_EQ(s.calibrationQuestionStep(), 2);
            EXPECT_TRUE(s.log().contains("Calibration test note at 50%."));
            EXPECT_TRUE(s.log().contains("Calibration burst at 5.0 ms spacing."));
            EXPECT_TRUE(contains(decoded, {0x90, 0x3C, 0x64}));
        } else {
            // A refusal is silent: no signal, no log line and no byte on the line.
            EXPECT_EQ(spies.total(), 0);
            EXPECT_EQ(s.log(), log);
            EXPECT_TRUE(decoded.bytes.empty());
        }
    }
}

TEST(AppStateCalibration, LevelTestIsOneNoteHalfASecondLong) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    h.run(0.1);
    const size_t mark = h.rendered();
    s.playCalibrationTest(1);
    EXPECT_EQ(s.calibrationQuestionStep(), 1);
    EXPECT_EQ(h.lastLog(), "Calibration test note at 50%.");
    h.run(1.0);

    const DecodedLine decoded = h.decode(mark);
    // ASSERT, because bytes 0 and 3 are read below and would be out of range on a shorter line.
    ASSERT_EQ(decoded.values(), (Bytes{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}));
    const double rate = h.outRate;
    // startSample counts from the beginning of the rendering, so the mark is taken off to get the
    // delay since the call. The hold time runs from the first byte of the note-on to the first
    // byte of the note-off, which is byte 3.
    const double onAt = static_cast<double>(decoded.bytes[0].startSample - mark) / rate;
    const double held = static_cast<double>(decoded.bytes[3].startSample - decoded.bytes[0].startSample) / rate;
    EXPECT_NEAR(onAt, 0.005, 0.003);
    EXPECT_NEAR(held, 0.5, 0.003);
}

// The setter does not clamp; what is played is clamped at the moment of use.
TEST(AppStateCalibration, ChannelAndNoteAreClampedWhenPlayed) {
    // Channels count from 1, while the low four bits of the status byte count from 0. Channel 40
    // is held at 16 and gives 0x9F; channel -3 is held at 1 and gives 0x90. Note 200 becomes 0x7F
    // and note -5 becomes 0.
    struct Case {
        int64_t channel;
        int64_t note;
        bool noteFromStore;
        uint8_t status;
        uint8_t played;
    };
    const Case cases[] = {
        {1, 60, false, 0x90, 0x3C},  {16, 60, false, 0x9F, 0x3C}, {0, 60, false, 0x90, 0x3C},
        {40, 60, false, 0x9F, 0x3C}, {-3, 60, false, 0x90, 0x3C}, {1, 200, true, 0x90, 0x7F},
        {1, 200, false, 0x90, 0x7F}, {1, -5, false, 0x90, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + ", note " + std::to_string(c.note));
        AppStateHarness h;
        h.sim.addHeadphones();
        // Written before the adapter exists, so the value 200 comes in with the loaded settings
        // and not through the setter. Both ways must end in the same clamped note.
        if (c.noteFromStore)
            h.store->setValue("settings.calibrationNote", c.note);
        AppState& s = makeRunning(h);
        s.setChannel(c.channel);
        if (!c.noteFromStore)
            s.setCalibrationNote(c.note);
        s.playCalibrationTest(1);
        h.run(0.7);
        // The note-off has to go to the same channel as the note-on: 0x9F gives 0x80 | 0x0F =
        // 0x8F.
        const uint8_t off = static_cast<uint8_t>(0x80 | (c.status & 0x0F));
        EXPECT_EQ(h.decode().values(), (Bytes{c.status, c.played, 0x64, off, c.played, 0x00}));
    }
}

TEST(AppStateCalibration, PatternsAndDiagnosticUseTheClampedChannel) {
    struct Case {
        int64_t channel;
        uint8_t status;
    };
    for (const Case& c : {Case{0, 0x90}, Case{40, 0x9F}, Case{5, 0x94}}) {
        SCOPED_TRACE(c.channel);
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = makeRunning(h);
        s.setChannel(c.channel);
        s.run(TestPattern::single);
        // The log names the channel actually used, not the one that was set: for 40 the status is
        // 0x9F, and 15 + 1 = 16 is shown.
        const std::string shown = std::to_string((c.status & 0x0F) + 1);
        EXPECT_EQ(h.lastLog(), "Test: Single C4, MIDI channel " + shown);
        h.run(0.7);
        EXPECT_TRUE(contains(h.decode(), {c.status, 0x3C, 0x64}));
        // The loop opens with the same three bytes that the single note has just sent. Without a
        // fresh mark the check below would find the old ones.
        const size_t mark = h.rendered();
        s.toggleDiagnostic();
        EXPECT_EQ(h.lastLog(), "Repeating C4 → E4 → G4 → C5 on channel " + shown + ".");
        h.run(0.1);
        EXPECT_TRUE(contains(h.decode(mark), {c.status, 0x3C, 0x64}));
    }
}

TEST(AppStateCalibration, LogTexts) {
    struct Case {
        int64_t step;
        double value;  // amplitude for step 1, spacing otherwise
        QString line;
    };
    // Step 0 is logged as a burst like 2 and 3; only step 1 gives the note text. The spacing keeps
    // one decimal even when it is whole, as in 5.0 and 0.0.
    std::vector<Case> cases = {
        {2, 7.5, "Calibration burst at 7.5 ms spacing."},  {2, 5.0, "Calibration burst at 5.0 ms spacing."},
        {2, 0.0, "Calibration burst at 0.0 ms spacing."},  {2, 20.0, "Calibration burst at 20.0 ms spacing."},
        {2, 0.1, "Calibration burst at 0.1 ms spacing."},  {3, 2.5, "Calibration burst at 2.5 ms spacing."},
        {0, 10.0, "Calibration burst at 10.0 ms spacing."},
    };
    // Paired by index with Settings::kCalibrationAmplitudeLevels. The loop runs to the size of
    // that ladder, so a rung added there needs its percentage here, in the same place.
    const int percents[] = {50, 60, 70, 80, 85, 90, 92, 94, 96, 98, 100};
    for (size_t i = 0; i < Settings::kCalibrationAmplitudeLevels.size(); ++i)
        cases.push_back({1, Settings::kCalibrationAmplitudeLevels[i],
                         QString("Calibration test note at %1%.").arg(percents[i])});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = makeRunning(h);
        if (c.step == 1)
            s.setAmplitude(c.value);
        else
            s.setMessageIntervalMS(c.value);
        s.playCalibrationTest(c.step);
        // No time is run between the call and this check: the line has to be logged within
        // playCalibrationTest().
        EXPECT_EQ(s.log().back(), c.line);
        EXPECT_EQ(s.calibrationQuestionStep(), c.step);
    }
}

// Level, failed answer, level again, success, spacing, failed answer, spacing again.
TEST(AppStateCalibration, WizardAppliesEachFailedAnswerToTheRunningOutput) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);

    s.playCalibrationTest(1);
    h.run(0.7);
    EXPECT_FLOAT_EQ(peak(h.out, 0), 0.5f);
    s.calibrationFailed();
    EXPECT_EQ(s.amplitude(), 0.6);
    EXPECT_FALSE(s.calibrationQuestionStep().has_value());
    size_t mark = h.rendered();
    s.playCalibrationTest(1);
    EXPECT_EQ(h.lastLog(), "Calibration test note at 60%.");
    h.run(0.7);
    EXPECT_FLOAT_EQ(peak(h.out, mark), 0.6f);
    // Still a single open: the new level reached the output that was already running, without a
    // restart.
    EXPECT_EQ(h.count("open"), 1);

    // The success answer of the view.
    s.setCalibrationQuestionStep(std::nullopt);
    s.setCalibrationStep(2);
    // Seconds from the first byte of the controller message B0 01 00 to the first byte of the
    // message after it, which must be a note-on. If either is missing it returns 0.0, which also
    // fails the callers' range checks.
    const auto ccToNote = [&](size_t from) {
        const DecodedLine d = h.decode(from);
        const size_t cc = findBytes(d, {0xB0, 0x01, 0x00});
        EXPECT_NE(cc, std::string::npos);
        if (cc == std::string::npos || cc + 3 >= d.bytes.size())
            return 0.0;
        EXPECT_EQ(d.bytes[cc + 3].byte, 0x90);
        return static_cast<double>(d.bytes[cc + 3].startSample - d.bytes[cc].startSample) / h.outRate;
    };
    mark = h.rendered();
    s.playCalibrationTest(2);
    EXPECT_EQ(h.lastLog(), "Calibration burst at 5.0 ms spacing.");
    EXPECT_EQ(s.calibrationQuestionStep(), 2);
    h.run(0.6);
    // The note is due 5 ms after the CC; it may reach the engine a buffer late.
    const double atFive = ccToNote(mark);
    // 1e-5 s is a little less than one sample at 96 kHz and allows for rounding to whole samples.
    // The upper bound keeps a late note below 7.5 ms, so this result cannot be mistaken for the
    // next rung.
    EXPECT_GE(atFive, 0.005 - 1e-5);
    EXPECT_LT(atFive, 0.0075 - 1e-5);

    s.calibrationFailed();
    EXPECT_EQ(s.messageIntervalMS(), 7.5);
    mark = h.rendered();
    s.playCalibrationTest(2);
    EXPECT_EQ(h.lastLog(), "Calibration burst at 7.5 ms spacing.");
    h.run(0.6);
    EXPECT_NEAR(ccToNote(mark), 0.0075, 1e-5);
    EXPECT_EQ(h.store->value("settings.messageIntervalMS"), Value{7.5});
}

TEST(AppStateCalibration, PlayingAgainReplacesTheQuestion) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    s.playCalibrationTest(1);
    // The first question is replaced without having been answered. The failed answer then belongs
    // to the spacing, which goes from 5.0 to 7.5, and the level stays at 0.5.
    s.playCalibrationTest(2);
    EXPECT_EQ(s.calibrationQuestionStep(), 2);
    s.calibrationFailed();
    EXPECT_EQ(s.amplitude(), 0.5);
    EXPECT_EQ(s.messageIntervalMS(), 7.5);
}

// ---- Panic, tests and the diagnostic loop -------------------------------------------

TEST(AppStateTests, PanicWhileStoppedIsSaidAndLeavesNothingBehind) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    h.sendMIDI({0x90, 0x3C});  // half a message, while stopped
    const QString status = s.status();

    s.panic();
    EXPECT_EQ(h.lastLog(), kStoppedPanicLine);
    EXPECT_EQ(s.status(), status);
    EXPECT_FALSE(s.repeating());
    h.run(0.5);
    EXPECT_EQ(h.count("open"), 0) << "no output was opened for it";

    // Nothing of it completes a message after a start.
    s.start();
    h.runReady();
    // This byte would complete 90 3C if that half had been kept. As only 91 40 64 is expected
    // below, both the old half and the lone data byte must be gone.
    h.sendMIDI({0x64});
    h.sendMIDI({0x91, 0x40, 0x64});
    h.run(0.05);
    EXPECT_EQ(h.decode().values(), (std::vector<uint8_t>{0x91, 0x40, 0x64}));
}

TEST(AppStateTests, PanicWhileRunningIsTransmitted) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    const QString status = s.status();
    s.panic();
    EXPECT_EQ(h.lastLog(), kPanicLine);
    EXPECT_EQ(s.status(), status);
    // 48 messages 5 ms apart take about 240 ms, so half a second leaves room for the whole
    // sequence.
    h.run(0.5);  // 48 messages at the 5 ms spacing
    EXPECT_EQ(h.decode().values(), panicSequence());
    EXPECT_TRUE(s.running());
}

TEST(AppStateTests, DiagnosticToggledTwiceStartsThenPanics) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    s.setChannel(3);

    s.toggleDiagnostic();
    EXPECT_TRUE(s.repeating());
    EXPECT_EQ(h.lastLog(), "Repeating C4 → E4 → G4 → C5 on channel 3.");
    // Long enough for all four notes and for the return to C4, which the second search below
    // depends on.
    h.run(2.3);
    DecodedLine d = h.decode();
    for (const uint8_t note : {0x3C, 0x40, 0x43, 0x48})
        EXPECT_TRUE(contains(d, {0x92, note, 0x64})) << int{note};
    const size_t first = findBytes(d, {0x92, 0x3C, 0x64});
    // The search resumes one byte after the first hit, so it can only find a later C4.
    EXPECT_NE(findBytes(d, {0x92, 0x3C, 0x64}, first + 1), std::string::npos);  // it repeats

    const size_t mark = h.rendered();
    s.toggleDiagnostic();
    EXPECT_FALSE(s.repeating());
    EXPECT_EQ(h.lastLog(), kPanicLine);
    // Longer than the 2.3 s in which the loop was seen to repeat, so a loop that survived the
    // Panic would show up as bytes after it.
    h.run(4.0);
    d = h.decode(mark);
    const size_t panic = findBytes(d, panicSequence());
    ASSERT_NE(panic, std::string::npos);
    EXPECT_EQ(d.bytes.size(), panic + KV_PANIC_BYTES);  // and nothing after it
}

TEST(AppStateTests, RunWhileRepeatingEndsTheLoop) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    s.toggleDiagnostic();
    h.run(0.1);  // C4 sounds
    const size_t mark = h.rendered();
    s.run(TestPattern::program);
    EXPECT_FALSE(s.repeating());
    EXPECT_EQ(h.lastLog(), "Test: Program Change test, MIDI channel 1");
    h.run(5.0);
    const DecodedLine d = h.decode(mark);
    // Position 0 means that the note-off is the first thing sent after the mark, ahead of anything
    // from the new pattern.
    EXPECT_EQ(findBytes(d, {0x80, 0x3C, 0x00}), 0u);  // the cancel silences C4
    EXPECT_TRUE(contains(d, {0xC0, 0x03}));
    for (const uint8_t note : {0x40, 0x43, 0x48})
        EXPECT_FALSE(contains(d, {0x90, note, 0x64})) << int{note};
}

TEST(AppStateTests, OperationsAreRefusedUnlessRunningAndIdle) {
    struct Op {
        const char* name;
        std::function<void(AppState&)> call;
    };
    const Op ops[] = {
        {"run", [](AppState& s) { s.run(TestPattern::scale); }},
        {"toggleDiagnostic", [](AppState& s) { s.toggleDiagnostic(); }},
        {"calibration level", [](AppState& s) { s.playCalibrationTest(1); }},
        {"calibration spacing", [](AppState& s) { s.playCalibrationTest(2); }},
    };
    struct State {
        const char* name;
        std::function<void(AppStateHarness&, AppState&)> reach;
    };
    // "starting" and "stopping" last because no time is run after the final call: start() and
    // stop() have been asked for but not yet carried out.
    const State states[] = {
        {"stopped", [](AppStateHarness&, AppState&) {}},
        {"starting", [](AppStateHarness&, AppState& s) { s.start(); }},
        {"stopping",
         [](AppStateHarness& h, AppState& s) {
             s.start();
             h.runReady();
             s.stop();
         }},
    };
    for (const State& state : states) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(op.name) + " while " + state.name);
            AppStateHarness h;
            h.sim.addHeadphones();
            AppState& s = h.make();
            state.reach(h, s);
            const QStringList log = s.log();
            AllSignals spies(s);
            op.call(s);
            EXPECT_EQ(spies.total(), 0);
            EXPECT_EQ(s.log(), log);
            // After a refused call in the starting state the output does come up during this time.
            // A request that had been kept for later would play now and leave TEST lines in the
            // log.
            h.run(1.5);
            // Test playback would show its bytes in the monitor.
            for (const QString& line : s.log())
                EXPECT_FALSE(line.startsWith("TEST ")) << line.toStdString();
        }
    }
}

}  // namespace
