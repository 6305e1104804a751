// Panic, the test patterns and the diagnostic loop: what each logs and what
// reaches the line.
#include "AppStateHarness.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The low half of a status byte holds the channel counted from 0. Channel 0 is held at 1 and gives
// 0x90, 40 is held at 16 and gives 0x9F, and 5 gives 0x94.
TEST(TestPanel, PatternsAndDiagnosticUseTheClampedChannel) {
    struct Case {
        int64_t channel;
        uint8_t status;
    };
    for (const Case& c : {Case{0, 0x90}, Case{40, 0x9F}, Case{5, 0x94}}) {
        SCOPED_TRACE(c.channel);
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = h.makeRunning();
        s.settings()->setChannel(c.channel);
        s.tests()->run(TestPattern::single);
        // Works back from the status byte to the number the user reads: 0x9F gives 15 + 1 = 16.
        // The log must name the clamped channel, not the assigned one.
        const std::string shown = std::to_string((c.status & 0x0F) + 1);
        EXPECT_EQ(h.lastLog(), "Test: Single C4, MIDI channel " + shown);
        h.run(0.7);
        EXPECT_TRUE(contains(h.decode(), {c.status, 0x3C, 0x64}));
        // Pattern and loop both begin with the same C4 bytes. Decoding from this mark keeps the
        // pattern's note from passing for the loop's.
        const size_t mark = h.rendered();
        s.tests()->toggleDiagnostic();
        EXPECT_EQ(h.lastLog(), "Repeating C4 → E4 → G4 → C5 on channel " + shown + ".");
        h.run(0.1);
        EXPECT_TRUE(contains(h.decode(mark), {c.status, 0x3C, 0x64}));
    }
}

TEST(TestPanel, PanicWhileStoppedIsSaidAndLeavesNothingBehind) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    h.sendMIDI({0x90, 0x3C});  // half a message, while stopped
    const QString status = s.adapter()->status();

    s.tests()->panic();
    EXPECT_EQ(h.lastLog(), TestPanel::kStoppedPanicLine);
    EXPECT_EQ(s.adapter()->status(), status);
    EXPECT_FALSE(s.tests()->repeating());
    h.run(0.5);
    EXPECT_EQ(h.count("open"), 0) << "no output was opened for it";

    // Nothing of it completes a message after a start.
    s.adapter()->start();
    h.runReady();
    // If 90 3C had survived, this single data byte would complete it and the line would start with
    // 90 3C 64. The next message uses another channel, so the two cannot be confused.
    h.sendMIDI({0x64});
    h.sendMIDI({0x91, 0x40, 0x64});
    h.run(0.05);
    EXPECT_EQ(h.decode().values(), (std::vector<uint8_t>{0x91, 0x40, 0x64}));
}

TEST(TestPanel, PanicWhileRunningIsTransmitted) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    const QString status = s.adapter()->status();
    s.tests()->panic();
    EXPECT_EQ(h.lastLog(), TestPanel::kPanicLine);
    EXPECT_EQ(s.adapter()->status(), status);
    // That takes about 240 ms, so half a second is ample.
    h.run(0.5);  // 48 messages at the 5 ms spacing
    // The whole output is compared: the panic sequence is complete and nothing else was sent.
    EXPECT_EQ(h.decode().values(), panicSequence());
    EXPECT_TRUE(s.adapter()->running());
}

TEST(TestPanel, DiagnosticToggledTwiceStartsThenPanics) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    s.settings()->setChannel(3);

    s.tests()->toggleDiagnostic();
    EXPECT_TRUE(s.tests()->repeating());
    EXPECT_EQ(h.lastLog(), "Repeating C4 → E4 → G4 → C5 on channel 3.");
    // Long enough for all four notes and the return to C4, which the second search below depends
    // on.
    h.run(2.3);
    DecodedLine d = h.decode();
    for (const uint8_t note : {0x3C, 0x40, 0x43, 0x48})
        EXPECT_TRUE(contains(d, {0x92, note, 0x64})) << int{note};
    const size_t first = findBytes(d, {0x92, 0x3C, 0x64});
    // Searching from one past the first match finds a second C4, the start of the next round.
    EXPECT_NE(findBytes(d, {0x92, 0x3C, 0x64}, first + 1), std::string::npos);  // it repeats

    const size_t mark = h.rendered();
    s.tests()->toggleDiagnostic();
    EXPECT_FALSE(s.tests()->repeating());
    EXPECT_EQ(h.lastLog(), TestPanel::kPanicLine);
    // Well over the time one round took above, so a loop that was still alive would show itself.
    h.run(4.0);
    d = h.decode(mark);
    const size_t panic = findBytes(d, panicSequence());
    ASSERT_NE(panic, std::string::npos);
    // Bytes may precede the panic, such as the end of a sounding note, so its position is searched
    // for. It must, however, be the last thing on the line.
    EXPECT_EQ(d.bytes.size(), panic + KV_PANIC_BYTES);  // and nothing after it
}

TEST(TestPanel, RunWhileRepeatingEndsTheLoop) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    s.tests()->toggleDiagnostic();
    h.run(0.1);  // C4 sounds
    const size_t mark = h.rendered();
    s.tests()->run(TestPattern::program);
    EXPECT_FALSE(s.tests()->repeating());
    EXPECT_EQ(h.lastLog(), "Test: Program Change test, MIDI channel 1");
    h.run(5.0);
    const DecodedLine d = h.decode(mark);
    // Position 0: the Note Off comes before anything of the new pattern. Otherwise C4 would go on
    // sounding under it.
    EXPECT_EQ(findBytes(d, {0x80, 0x3C, 0x00}), 0u);  // the cancel silences C4
    EXPECT_TRUE(contains(d, {0xC0, 0x03}));
    // These are the loop's later notes; any of them after the mark would mean that the loop
    // outlived the new run. C4 is not in the list, so one played by the pattern would not count.
    for (const uint8_t note : {0x40, 0x43, 0x48})
        EXPECT_FALSE(contains(d, {0x90, note, 0x64})) << int{note};
}

TEST(TestPanel, OperationsAreRefusedUnlessRunningAndIdle) {
    struct Op {
        const char* name;
        std::function<void(AppState&)> call;
    };
    const Op ops[] = {
        {"run", [](AppState& s) { s.tests()->run(TestPattern::scale); }},
        {"toggleDiagnostic", [](AppState& s) { s.tests()->toggleDiagnostic(); }},
        {"calibration level", [](AppState& s) { s.calibration()->play(1); }},
        {"calibration spacing", [](AppState& s) { s.calibration()->play(2); }},
    };
    struct State {
        const char* name;
        std::function<void(AppStateHarness&, AppState&)> reach;
    };
    // Starting and stopping are states in passing: no time is run after start() or stop(), so the
    // adapter is still under way when the operation is called.
    const State states[] = {
        {"stopped", [](AppStateHarness&, AppState&) {}},
        {"starting", [](AppStateHarness&, AppState& s) { s.adapter()->start(); }},
        {"stopping",
         [](AppStateHarness& h, AppState& s) {
             s.adapter()->start();
             h.runReady();
             s.adapter()->stop();
         }},
    };
    for (const State& state : states) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(op.name) + " while " + state.name);
            AppStateHarness h;
            h.sim.addHeadphones();
            AppState& s = h.make();
            state.reach(h, s);
            // Taken once the state is reached, so its own log lines and signals do not count
            // against the operation.
            const QStringList log = s.log()->lines();
            AllSignals spies(s);
            op.call(s);
            EXPECT_EQ(spies.total(), 0);
            EXPECT_EQ(s.log()->lines(), log);
            // Gives a start or stop under way time to finish. A request that had been put off
            // instead of refused would play now.
            h.run(1.5);
            // Test playback would show its bytes in the monitor.
            for (const QString& line : s.log()->lines())
                EXPECT_FALSE(line.startsWith("TEST ")) << line.toStdString();
        }
    }
}

}  // namespace
