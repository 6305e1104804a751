// The adapter's life: the virtual input published, lost and published again;
// start, stop and shutdown and their refusals; what the polls bring (faults,
// line loss); starting without a click; the status, advice and connection
// lines the window shows.
#include "AppStateHarness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using Value = InMemoryPreferencesStore::Value;

// Logged once per successful publication and compared as a whole line, so counting it in the log
// tells how often the destination was published.
const QString kReady = "Virtual destination ready: Kelvane MIDI Out";
// Status shared by three of the four ways to lose the line (unplugged, rate forced, server
// stopped); the help text is what tells those apart.
const char* const kDeviceLost =
    "Output device disconnected or sample rate changed. Output stopped; reconnect and restart.";
// The same text is expected both as the status and as the log line, so one constant serves both
// comparisons.
const char* const kOverflow =
    "MIDI FIFO overflow: batch dropped; tests cancelled and Panic sent. Reduce the input rate.";

// Both steps of publishing can fail, making the client and making the destination on it, and
// either failure has to leave the adapter without a port and unable to start.
TEST(Adapter, DestinationFailureIsStatusAndLogAndBlocksStart) {
    struct Case {
        PlatformError error;
        QString text;
    };
    // The expected text is the operation, "failed:", the system's wording for the errno and the
    // negated number: ENODEV is 19, hence "No such device (-19)".
    const Case cases[] = {
        {errnoError("Create MIDI client", ENODEV), "Create MIDI client failed: No such device (-19)."},
        {errnoError("Create virtual MIDI destination", EEXIST),
         "Create virtual MIDI destination failed: File exists (-17)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        AppStateHarness h;
        h.sim.addHeadphones();
        // Must be set before make(): the adapter tries to publish while the state is being built,
        // and the checks below read the result without running any queue.
        h.sim.midi->openFailure = c.error;
        AppState& s = h.make();
        EXPECT_EQ(s.adapter()->status(), c.text);
        // Equality with a one-element list also proves that no ready line and no second report was
        // logged.
        EXPECT_EQ(s.log()->lines(), QStringList{c.text});
        EXPECT_FALSE(s.adapter()->portReady());
        EXPECT_FALSE(h.sim.midi->hasInput(AppStateHarness::kDestination));

        // The refusal must hold over time as well. The simulated second would let a wrongly queued
        // start reach the device, which the open count would then show.
        s.adapter()->start();
        h.run(1.0);
        EXPECT_FALSE(s.adapter()->running());
        EXPECT_FALSE(s.adapter()->busy());
        EXPECT_EQ(s.adapter()->status(), c.text);
        // The refusal comes before the audio side is touched: no device was opened at all, rather
        // than opened and closed again.
        EXPECT_EQ(h.count("open"), 0);
    }
}

// The whole path in one pass: a sender writes to the virtual destination, the engine renders the
// bytes as a serial line signal, and the harness decodes that signal back into bytes.
TEST(Adapter, DestinationInputReachesTheOutput) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    EXPECT_TRUE(s.adapter()->portReady());
    EXPECT_EQ(s.log()->lines(), QStringList{kReady});
    EXPECT_TRUE(h.sim.midi->hasInput(AppStateHarness::kDestination));

    s.adapter()->start();
    ASSERT_TRUE(h.runUntil([&] { return s.adapter()->running(); }, 1.0));
    EXPECT_TRUE(h.sendMIDI({0x90, 0x3C, 0x64}));
    // Three bytes of ten bits at 31250 baud take just under 1 ms on the line; the rest of the 0.3
    // s gives the 100 ms polls time to bring the counters and the log up to date.
    h.run(0.3);
    EXPECT_EQ(h.decode().values(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
    // Received equals sent and nothing is queued, so the three bytes were neither lost nor left
    // waiting.
    EXPECT_EQ(s.traffic()->received(), 3u);
    EXPECT_EQ(s.traffic()->sent(), 3u);
    EXPECT_EQ(s.traffic()->queued(), 0u);
    EXPECT_TRUE(s.log()->lines().contains("IN   90 3C 64"));
}

// The port and the output are separate: losing the destination must not stop a running output, and
// the returning destination must feed that same output without a restart.
TEST(Adapter, ALostDestinationIsWithdrawnAndPublishedAgainWhileTheOutputRuns) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    EXPECT_TRUE(s.adapter()->startStopEnabled());

    // The MIDI service goes away, and no new client can be made until it is back.
    h.sim.midi->alive = false;
    // Without this failure the adapter's next attempt could publish again at once, and the lost
    // state could not be observed.
    h.sim.midi->openFailure = errnoError("Create MIDI client", ENODEV);
    ASSERT_TRUE(h.runUntil([&] { return !s.adapter()->portReady(); }, 3.0));
    EXPECT_FALSE(h.sim.midi->hasInput(AppStateHarness::kDestination));
    EXPECT_TRUE(s.log()->lines().contains(Adapter::kPortLostMessage));
    EXPECT_TRUE(s.adapter()->running()) << "the output does not depend on the destination";
    EXPECT_TRUE(s.adapter()->startStopEnabled()) << "Stop stays available";
    // Long enough for repeated attempts to publish, since the recovery below has to succeed within
    // 3 s. All of them fail for the same reason, yet the log may hold that reason once.
    h.run(6.0);
    EXPECT_EQ(s.log()->lines().count("Create MIDI client failed: No such device (-19)."), 1) << "one report per cause";

    h.sim.midi->alive = true;
    h.sim.midi->openFailure.reset();
    ASSERT_TRUE(h.runUntil([&] { return s.adapter()->portReady(); }, 3.0));
    // One line from make() and one from the second publication.
    EXPECT_EQ(s.log()->lines().count(kReady), 2);
    // Marks where the output stands now, so that the decoding below looks just at what is rendered
    // after the destination came back.
    const size_t from = h.rendered();
    EXPECT_TRUE(h.sendMIDI({0x90, 0x3C, 0x64}));
    h.run(0.3);
    EXPECT_EQ(h.decode(from).values(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));

    s.adapter()->stop();
    // stop() returns before the Panic is out, so both flags have to clear before the adapter
    // counts as stopped.
    ASSERT_TRUE(h.runUntil([&] { return !s.adapter()->running() && !s.adapter()->busy(); }, 3.0));
    // Stopped, the destination gone again: nothing to start for.
    h.sim.midi->alive = false;
    h.sim.midi->openFailure = errnoError("Create MIDI client", ENODEV);
    ASSERT_TRUE(h.runUntil([&] { return !s.adapter()->portReady(); }, 3.0));
    EXPECT_EQ(s.log()->lines().count(Adapter::kPortLostMessage), 2);
    // Counterpart of the check made while running: without a port the button stays enabled as long
    // as there is something to stop, but is disabled once stopped.
    EXPECT_FALSE(s.adapter()->startStopEnabled());
}

// Both transitions have two halves: the call itself sets busy and the status at once, while
// running changes later, when the queued work is done. The checks between the calls pin down that
// order.
TEST(Adapter, StartAndStopWalkThroughTheStates) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();

    s.adapter()->start();
    EXPECT_FALSE(s.adapter()->running());
    EXPECT_TRUE(s.adapter()->busy());
    EXPECT_EQ(s.adapter()->status(), "Starting output…");
    EXPECT_EQ(h.count("open"), 0);  // the engine starts on the transport queue

    // Runs the work that is already due without letting simulated time pass, which is enough to
    // complete a start.
    h.runReady();
    EXPECT_TRUE(s.adapter()->running());
    EXPECT_FALSE(s.adapter()->busy());
    EXPECT_TRUE(h.takesInput());

    s.adapter()->stop();
    // Still running after stop(), because the Panic has to go out over the open line; the flag
    // drops once that is done.
    EXPECT_TRUE(s.adapter()->running());
    EXPECT_TRUE(s.adapter()->busy());
    EXPECT_EQ(s.adapter()->status(), "Sending Panic, then stopping…");

    ASSERT_TRUE(h.runUntil([&] { return !s.adapter()->busy(); }, 2.0));
    EXPECT_FALSE(s.adapter()->running());
    EXPECT_EQ(s.adapter()->status(), "Output stopped");
    EXPECT_EQ(h.lastLog(), "Panic sent; output stopped.");
    EXPECT_EQ(h.count("close"), 1);
    // Stopping also has to cut the input off from the engine, otherwise bytes arriving while
    // stopped could be queued and played at the next start.
    EXPECT_FALSE(h.takesInput());

    // The user may start again.
    s.adapter()->start();
    ASSERT_TRUE(h.runUntil([&] { return s.adapter()->running(); }, 1.0));
    // The second start opens the device anew instead of reusing the closed stream.
    EXPECT_EQ(h.count("open"), 2);
}

// Varies the rate and the device id separately, so that neither can be fixed in the status or the
// log. The status shows kHz (96000 becomes 96), the log the full figure in Hz with the id.
TEST(Adapter, StartReportsRateAndDevice) {
    struct Case {
        int64_t rate;
        DeviceId device;
        QString status;
        QString line;
    };
    const Case cases[] = {
        {96000, 2, "Running 96 kHz stereo", "Output started at 96000 Hz on Headphones (id 2)."},
        {192000, 2, "Running 192 kHz stereo", "Output started at 192000 Hz on Headphones (id 2)."},
        {96000, 73, "Running 96 kHz stereo", "Output started at 96000 Hz on Headphones (id 73)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        AppStateHarness h;
        h.sim.addHeadphones(c.device);
        AppState& s = h.make();
        s.settings()->setSampleRate(c.rate);
        s.adapter()->start();
        h.runReady();
        EXPECT_TRUE(s.adapter()->running());
        EXPECT_EQ(s.adapter()->status(), c.status);
        EXPECT_EQ(s.log()->lines().back(), c.line);
        // The device itself must have been switched to the chosen rate; the texts alone would not
        // prove it.
        EXPECT_EQ(h.sim.audio->device(c.device)->rate, static_cast<uint32_t>(c.rate));
    }
}

// A start can fail when opening the output or when requesting its rate. Both must end in the
// stopped state with the cause as status, and not stay busy.
TEST(Adapter, FailingStartReportsAndLeavesStopped) {
    struct Case {
        const char* name;
        std::function<void(AppStateHarness&)> breakIt;
        QString text;
    };
    const Case cases[] = {
        {"busy", [](AppStateHarness& h) { h.sim.audio->openFailure = errnoError("Open audio output", EBUSY); },
         "Open audio output failed: Device or resource busy (-16)."},
        {"held at another rate", [](AppStateHarness& h) { h.sim.audio->device(2)->heldAtRate = 48000; },
         "Request 96000 Hz failed: Device or resource busy (-16). Another program holds the output at 48000 Hz."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = h.make();
        // Applied after make(), so the adapter begins with a usable device and the failure appears
        // in the start itself.
        c.breakIt(h);
        s.adapter()->start();
        // Waits for busy to clear rather than for running, which would not become true here.
        ASSERT_TRUE(h.runUntil([&] { return !s.adapter()->busy(); }, 1.0));
        EXPECT_EQ(s.adapter()->status(), c.text);
        EXPECT_FALSE(s.adapter()->busy());
        EXPECT_FALSE(s.adapter()->running());
        EXPECT_EQ(s.log()->lines().back(), c.text);
        EXPECT_EQ(s.adapter()->statusHelp(), Adapter::kStartHelp);
        EXPECT_FALSE(h.takesInput());
    }
}

// A refused call changes nothing, signals nothing and logs nothing.
TEST(Adapter, RefusedCallsChangeNothing) {
    // Each row brings the adapter into a state, makes one call that must be refused, and gives the
    // outcome the earlier accepted calls lead to by themselves.
    struct Case {
        const char* name;
        std::function<void(AppStateHarness&, AppState&)> reach;  // brings the adapter into the state
        std::function<void(AppState&)> call;
        bool runningAfterwards;
        // Device openings over the whole case, including the one made by reach; a refused start
        // must not add another.
        int engineStarts;
        bool noPort = false;
    };
    // Leaves the adapter in the starting state on purpose: the queue is not run, so the start is
    // still pending when the second call comes.
    const auto start = [](AppStateHarness&, AppState& s) { s.adapter()->start(); };
    const auto running = [](AppStateHarness& h, AppState& s) {
        s.adapter()->start();
        h.runReady();
    };
    // Likewise stops without running the queue afterwards, which holds the adapter between the
    // request and the finished Panic.
    const auto stopping = [](AppStateHarness& h, AppState& s) {
        s.adapter()->start();
        h.runReady();
        s.adapter()->stop();
    };
    const auto doStart = [](AppState& s) { s.adapter()->start(); };
    const auto doStop = [](AppState& s) { s.adapter()->stop(); };
    // Refused requests are not remembered either. A start while stopping still ends stopped with
    // one opening, and a stop while starting still ends running.
    const Case cases[] = {
        {"start without destination", [](AppStateHarness&, AppState&) {}, doStart, false, 0, true},
        {"start while starting", start, doStart, true, 1},
        {"start while running", running, doStart, true, 1},
        {"start while stopping", stopping, doStart, false, 1},
        {"stop while stopped", [](AppStateHarness&, AppState&) {}, doStop, false, 0},
        {"stop while starting", start, doStop, true, 1},
        {"stop while stopping", stopping, doStop, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        h.sim.addHeadphones();
        if (c.noPort)
            h.sim.midi->openFailure = errnoError("Create MIDI client", ENODEV);
        AppState& s = h.make();
        c.reach(h, s);
        const QString status = s.adapter()->status();
        const QStringList log = s.log()->lines();
        // Created after reach and directly before the call, so that signals from getting into the
        // state are not counted against the refused call.
        AllSignals spies(s);
        c.call(s);
        EXPECT_EQ(spies.total(), 0);
        EXPECT_EQ(s.adapter()->status(), status);
        EXPECT_EQ(s.log()->lines(), log);

        // Lets a pending start or stop finish, to show that the refused call did not disturb it.
        h.run(1.0);
        EXPECT_EQ(s.adapter()->running(), c.runningAfterwards);
        EXPECT_FALSE(s.adapter()->busy());
        EXPECT_EQ(h.count("open"), c.engineStarts);
        // At most one, since some rows do not stop at all; two would mean that a second stop had
        // been carried out.
        EXPECT_LE(s.log()->lines().count("Panic sent; output stopped."), 1);
    }
}

// The stop line is a promise that the instrument has been silenced, so it may appear only when the
// last Panic bit has been rendered. The test compares sample positions to prove it.
TEST(Adapter, StopLogsOnlyAfterThePanicWasTransmitted) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    h.sendMIDI({0x90, 0x3C, 0x64});
    h.run(0.05);

    s.adapter()->stop();
    // Taken inside the condition, at the first moment the line is seen, so it holds the number of
    // samples rendered by then and not a later count.
    size_t loggedAt = 0;
    ASSERT_TRUE(h.runUntil(
        [&] {
            if (h.lastLog() != "Panic sent; output stopped.")
                return false;
            loggedAt = h.rendered();
            return true;
        },
        2.0));
    EXPECT_EQ(s.adapter()->status(), "Output stopped");
    EXPECT_FALSE(s.adapter()->running());
    EXPECT_FALSE(s.adapter()->busy());

    const DecodedLine decoded = h.decode();
    const std::vector<uint8_t> panic = panicSequence();
    // The note's three bytes plus the Panic and nothing else: the Panic is sent once and no byte
    // is lost or added.
    ASSERT_EQ(decoded.bytes.size(), 3 + panic.size());
    EXPECT_EQ(findBytes(decoded, {0x90, 0x3C, 0x64}), 0u);
    // Offset 3 is directly behind the note, so the Panic follows what was already sent instead of
    // cutting into it.
    EXPECT_EQ(findBytes(decoded, panic), 3u);
    EXPECT_TRUE(decoded.warnings.empty());
    // The whole last frame (ten bits) was on the line before the line was logged.
    const double samplesPerBit = h.outRate / 31250.0;
    // startSample is where the byte begins, so one frame is added to reach its end. At 96000 Hz a
    // bit is 3.072 samples and the frame 30.72.
    EXPECT_LE(static_cast<double>(decoded.bytes.back().startSample) + 10 * samplesPerBit,
              static_cast<double>(loggedAt));
}

// Shutdown differs from stop: it withdraws the destination, reports through a callback, and leaves
// the running flag and the log alone.
TEST(Adapter, ShutdownWhileRunningCompletesAfterThePanicDrained) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    h.run(0.05);
    // Compared again at the end, because quitting must not log anything.
    const QStringList log = s.log()->lines();

    bool done = false;
    bool onMain = false;
    bool drawn = false;
    size_t doneAt = 0;
    // The callback records where it ran and how much had been rendered, since neither can be found
    // out afterwards.
    s.adapter()->shutdown([&](bool panicDrawn) {
        done = true;
        drawn = panicDrawn;
        onMain = h.main->isCurrent();
        doneAt = h.rendered();
    });
    EXPECT_TRUE(s.adapter()->busy());
    EXPECT_TRUE(s.adapter()->running());
    EXPECT_TRUE(s.adapter()->portReady());
    EXPECT_EQ(s.adapter()->status(), "Sending Panic before quitting…");
    // The destination is withdrawn first, on the transport's queue.
    h.runReady();
    EXPECT_FALSE(h.sim.midi->hasInput(AppStateHarness::kDestination));

    // Nothing renders, so the Panic cannot leave and the completion waits.
    h.sim.scheduler.advanceSeconds(1.0);
    // Advancing the scheduler moves time without rendering audio, unlike run() and runUntil(). A
    // completion based on elapsed time alone would already have fired.
    EXPECT_FALSE(done);

    ASSERT_TRUE(h.runUntil([&] { return done; }, 2.0));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(drawn);
    const DecodedLine decoded = h.decode();
    // No MIDI was sent before, so the decoded line must be exactly the Panic.
    EXPECT_EQ(decoded.values(), panicSequence());
    EXPECT_LE(static_cast<double>(decoded.bytes.back().startSample) + 10 * h.outRate / 31250.0,
              static_cast<double>(doneAt));
    EXPECT_EQ(h.count("close"), 1);
    // Left as they were; no poll runs any more.
    EXPECT_TRUE(s.adapter()->running());
    EXPECT_EQ(s.log()->lines(), log);
    // The spy starts after the completion; at the usual ten polls a second, a timer still running
    // would be counted ten times.
    QSignalSpy polls(s.adapter(), &Adapter::polled);
    h.run(1.0);
    EXPECT_EQ(polls.count(), 0);
}

// A stalled graph may run again within the quit's limit: the quit waits for
// it. A line whose output is gone cannot draw the Panic: the quit says so at once.
TEST(Adapter, ShutdownWaitsOutAStallAndSaysWhenThePanicCouldNotBeDrawn) {
    {
        SCOPED_TRACE("stalled, then running again");
        AppStateHarness h;
        SimulatedDevice& device = h.sim.addHeadphones();
        AppState& s = h.makeRunning();
        // Stands in for the stall: the device is still present but its line is not being run,
        // which the quit has to treat as possibly temporary.
        device.lineDisconnected = true;
        // Empty until the callback runs, so "not called yet" stays distinct from "called with
        // false".
        std::optional<bool> drawn;
        s.adapter()->shutdown([&](bool panicDrawn) { drawn = panicDrawn; });
        // Nothing renders meanwhile, as in a stalled graph.
        h.sim.scheduler.advanceSeconds(3.0);
        EXPECT_FALSE(drawn.has_value()) << "still waiting for the stalled line";
        device.lineDisconnected = false;
        ASSERT_TRUE(h.runUntil([&] { return drawn.has_value(); }, 2.0));
        EXPECT_TRUE(*drawn);
        EXPECT_EQ(h.decode().values(), panicSequence());
    }
    {
        SCOPED_TRACE("unplugged");
        AppStateHarness h;
        SimulatedDevice& device = h.sim.addHeadphones();
        AppState& s = h.makeRunning();
        // Here the device itself is gone, so waiting is pointless: the callback must come within
        // 0.2 s, with no audio rendered, and report false.
        device.present = false;
        std::optional<bool> drawn;
        s.adapter()->shutdown([&](bool panicDrawn) { drawn = panicDrawn; });
        h.sim.scheduler.advanceSeconds(0.2);
        ASSERT_TRUE(drawn.has_value());
        EXPECT_FALSE(*drawn);
    }
}

// With no output running there is no Panic to wait for, but the callback still arrives through the
// main queue and not from inside the call.
TEST(Adapter, ShutdownWhileStoppedCompletesPromptlyOnTheMainQueue) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    h.run(0.25);

    bool done = false;
    bool onMain = false;
    s.adapter()->shutdown([&](bool) {
        done = true;
        onMain = h.main->isCurrent();
    });
    EXPECT_FALSE(done);
    const uint64_t at = h.sim.clock->now();
    h.runReady();
    EXPECT_TRUE(done);
    EXPECT_TRUE(onMain);
    // The clock has not moved, so the completion needed no timer or delay, just the queued work.
    EXPECT_EQ(h.sim.clock->now(), at);
    EXPECT_FALSE(h.sim.midi->hasInput(AppStateHarness::kDestination));
    QSignalSpy polls(s.adapter(), &Adapter::polled);
    h.run(1.0);
    EXPECT_EQ(polls.count(), 0);
}

// Polling must be silent when nothing changed: a signal on every poll would make the window redraw
// for no reason.
TEST(AdapterPolls, IdlePollsAssignNothing) {
    AppStateHarness h;
    h.addDevice(2, "Headphones", 0.5f);
    AppState& s = h.make();
    // Lets the first assignments after construction settle before the spies begin to count.
    h.run(0.05);
    AllSignals spies(s);
    QSignalSpy polls(s.adapter(), &Adapter::polled);
    h.run(5.0);  // two device checks included
    // Fifty in 5 s is one poll every 100 ms. The signal spies below still expect nothing, so the
    // poll's own signal is not among those they count.
    EXPECT_EQ(polls.count(), 50);
    EXPECT_EQ(spies.counts(), (std::map<std::string, int>{}));
    EXPECT_FALSE(s.traffic()->midiIn());
}

// An overflow ends the tests but not the output, and is reported once although polling goes on.
TEST(AdapterPolls, OverflowIsShownOnceAndEndsTheDiagnosticLoop) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    s.tests()->toggleDiagnostic();
    ASSERT_TRUE(s.tests()->repeating());
    h.run(0.1);

    // 0xF8 is a complete one-byte message, so any number of them is valid MIDI. One batch of 40000
    // fits into the FIFO, two do not: the second is dropped whole, which gives the 40000 counted
    // below.
    const std::vector<uint8_t> batch(40000, 0xF8);
    h.sim.midi->send(AppStateHarness::kDestination, {{0, batch}, {0, batch}});
    // Longer than the 100 ms poll interval, so at least one poll has picked up the overflow.
    h.run(0.15);
    EXPECT_EQ(s.adapter()->status(), kOverflow);
    EXPECT_EQ(h.lastLog(), kOverflow);
    EXPECT_FALSE(s.tests()->repeating());
    EXPECT_TRUE(s.adapter()->running());
    EXPECT_FALSE(s.adapter()->busy());
    EXPECT_EQ(s.traffic()->dropped(), 40000u);
    // About ten more polls; the overflow already reported must not be logged again.
    h.run(1.0);
    EXPECT_EQ(s.log()->lines().count(kOverflow), 1);
    EXPECT_TRUE(s.adapter()->running());
}

// Each way of losing the line stops the output at once without a Panic (none
// could reach the instrument), and says what happened and what to do.
TEST(AdapterPolls, LineLossStopsOutputWithinTwoSecondsWithoutPanic) {
    struct Case {
        const char* name;
        std::function<void(AppStateHarness&)> lose;
        QString status;
        QString help;
    };
    // The status tells what happened to the output, the help what caused it and what to do. The
    // forced rate of 44100 Hz has to show up in the help beside the wanted 96000 Hz.
    const Case cases[] = {
        {"unplugged", [](AppStateHarness& h) { h.sim.audio->unplug(2); }, kDeviceLost,
         "Headphones was removed: plug it back in or choose another output."},
        {"rate forced", [](AppStateHarness& h) { h.sim.audio->device(2)->rate = 44100; }, kDeviceLost,
         "Another program set Headphones to 44100 Hz, and the adapter stopped rather than play a resampled signal. "
         "End that program or let it play at 96000 Hz, then start again."},
        {"server stopped", [](AppStateHarness& h) { h.sim.audio->serverRunning = false; }, kDeviceLost,
         "The sound server stopped; the adapter will be ready again when it is back."},
        {"unlinked", [](AppStateHarness& h) { h.sim.audio->device(2)->lineDisconnected = true; },
         "The sound server disconnected the adapter from Headphones.",
         "Something took the line's connection to Headphones away (a patchbay, pw-link -d), or the graph stopped "
         "running it. Start the adapter again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = h.makeRunning();
        // The diagnostic loop puts bytes on the line before the loss, and is itself something the
        // loss has to end.
        s.tests()->toggleDiagnostic();
        h.run(0.3);
        c.lose(h);
        ASSERT_TRUE(h.runUntil([&] { return !s.adapter()->running(); }, 2.0));
        EXPECT_FALSE(s.adapter()->busy());
        EXPECT_FALSE(s.tests()->repeating());
        EXPECT_EQ(s.adapter()->status(), c.status);
        EXPECT_TRUE(s.adapter()->statusIsError());
        EXPECT_EQ(s.adapter()->statusHelp(), c.help);
        EXPECT_EQ(s.adapter()->helpLine(), c.help);
        // The last two log lines, in this order: first what happened, then the help.
        EXPECT_EQ(s.log()->lines().mid(s.log()->lines().size() - 2), (QStringList{c.status, c.help}));
        EXPECT_EQ(h.count("close"), 1);
        EXPECT_FALSE(h.takesInput());
        const DecodedLine decoded = h.decode();
        EXPECT_EQ(findBytes(decoded, {0x90, 0x3C, 0x64}), 0u);  // the loop did play
        // These two controllers are All Notes Off (0x7B) and All Sound Off (0x78) on the first
        // channel. Finding neither shows that no Panic was rendered.
        EXPECT_EQ(findBytes(decoded, {0xB0, 0x7B, 0x00}), std::string::npos);
        EXPECT_EQ(findBytes(decoded, {0xB0, 0x78, 0x00}), std::string::npos);
        // Stays stopped.
        h.run(3.0);
        EXPECT_FALSE(s.adapter()->running());
        // Still the one opening from the beginning: the adapter does not restart by itself after a
        // loss.
        EXPECT_EQ(h.count("open"), 1);
    }
}

// setUp runs before the state is built, so it decides what the adapter finds at launch; status is
// the final text, whether the start succeeded or not.
struct StartByItselfCase {
    const char* name;
    std::function<void(AppStateHarness&)> setUp;
    // Before the start is asked for; the port's MIDI service comes back (if it
    // was away) only after the request.
    bool serviceAwayAtFirst;
    bool runs;
    std::string status;
};

TEST(AdapterStartByItself, StartsAsAClickWouldOrSaysWhyNot) {
    const StartByItselfCase cases[] = {
        {"ready", [](AppStateHarness& h) { h.addDevice(2, "Headphones"); }, false, true, "Running 96 kHz stereo"},
        // At login, before the sound server: the start waits for the port.
        {"port later", [](AppStateHarness& h) { h.addDevice(2, "Headphones"); }, true, true,
         "Running 96 kHz stereo"},
        {"no device", [](AppStateHarness&) {}, false, false,
         "The adapter did not start by itself: no stereo output device is listed."},
        {"rate missing",
         [](AppStateHarness& h) {
             // Replaces the simulated device's rates with the single range 48000 to 48000, which
             // excludes the default 96000 Hz.
             h.addDevice(2, "Headphones").rates = {{48000, 48000}};
         },
         false, false, "The adapter did not start by itself: the selected output does not offer 96 kHz."},
        {"output fails",
         [](AppStateHarness& h) {
             h.addDevice(2, "Headphones");
             h.sim.audio->openFailure = errnoError("Start audio", EBUSY);
         },
         false, false, "Start audio failed: Device or resource busy (-16)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        c.setUp(h);
        if (c.serviceAwayAtFirst)
            h.sim.midi->openFailure = errnoError("Create MIDI client", ECONNREFUSED);
        AppState& s = h.make();
        s.adapter()->startWhenReady();
        // With the service away the request must stay pending during this time; the other rows can
        // already reach their outcome.
        h.run(0.5);
        if (c.serviceAwayAtFirst) {
            EXPECT_FALSE(s.adapter()->running());
            h.sim.midi->openFailure.reset();
        }
        // The result is not checked here because the rows that must not start simply run into the
        // time limit; the next lines decide.
        h.runUntil([&] { return s.adapter()->running(); }, 3.0);
        EXPECT_EQ(s.adapter()->running(), c.runs);
        EXPECT_EQ(s.adapter()->status().toStdString(), c.status);
        EXPECT_EQ(s.adapter()->statusIsError(), !c.runs);
        EXPECT_EQ(h.lastLog(), c.runs ? "Output started at 96000 Hz on Headphones (id 2)." : c.status);
        // Asked once: nothing starts later by itself.
        if (!c.runs) {
            // Removes the obstacle in the "output fails" row, so a hidden retry would now succeed
            // and be noticed.
            h.sim.audio->openFailure.reset();
            h.run(2.5);
            EXPECT_FALSE(s.adapter()->running());
        }
    }
}

// --start --device NAME: the output by the name the desktop shows or its system name.
TEST(AdapterStartByItself, OnTheOutputTheCommandLineNames) {
    struct Case {
        const char* name;
        // The id expected to be selected and running.
        DeviceId runsOn;  // 0: does not start
    };
    const Case cases[] = {{"USB Audio CODEC", 7}, {"alsa_output.usb-codec", 7}, {"Nothing Like It", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        h.addDevice(2, "Headphones");
        // The device has two names, and either one must lead to id 7 although id 2 is what gets
        // selected without a name.
        h.addDevice(7, "USB Audio CODEC").systemName = "alsa_output.usb-codec";
        AppState& s = h.make();
        // Has to precede startWhenReady(), so that the request already knows which output is
        // meant.
        s.adapter()->setStartDevice(c.name);
        s.adapter()->startWhenReady();
        h.runUntil([&] { return s.adapter()->running(); }, 1.0);
        EXPECT_EQ(s.adapter()->running(), c.runsOn != 0);
        if (c.runsOn != 0) {
            EXPECT_EQ(s.devices()->selectedDevice(), c.runsOn);
            // The shown name is stored even if the system name was given, and the choice is kept
            // like one made in the window.
            EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("USB Audio CODEC")});
        } else {
            EXPECT_EQ(s.adapter()->status().toStdString(), "The adapter did not start by itself: no output called Nothing Like "
                                                 "It is listed. kelvane-midi --list-devices shows the outputs.");
            // A name that matches nothing leaves the existing selection alone instead of starting
            // on it.
            EXPECT_EQ(s.devices()->selectedDevice(), 2u);
        }
    }
}

TEST(AdapterStartByItself, TheSettingIsKept) {
    AppStateHarness h;
    AppState& s = h.make();
    EXPECT_FALSE(s.settings()->startOnLaunch());
    s.settings()->setStartOnLaunch(true);
    EXPECT_EQ(h.store->boolean("settings.startOnLaunch"), true);
    // A second Settings object on the same store reads the value back, so it does not live just in
    // the first object.
    EXPECT_TRUE(Settings(h.store).startOnLaunch());
}

// The connection's title and light, first rule that holds: a start or stop
// under way, the port missing, stopped (with MIDI arriving: a reminder to
// start, held a few seconds past the last byte), receiving, listening.
TEST(AdapterConnection, TitleAndLightSayWhatTheAdapterDoes) {
    using Tone = Adapter::Tone;
    struct Case {
        const char* name;
        std::function<void(AppStateHarness&, AppState&)> reach;
        QString title;
        Tone tone;
    };
    // ASSERT_TRUE leaves just this lambda when it fails, not the test. The 0.2 s afterwards spans
    // two polls, enough for the arrival to be noticed.
    const auto send = [](AppStateHarness& h) {
        ASSERT_TRUE(h.sendMIDI({0x90, 0x3C, 0x64}));
        h.run(0.2);
    };
    // The rows follow the rules' precedence: "starting" wins over the stopped title, and once
    // started, earlier MIDI no longer causes the reminder.
    const Case cases[] = {
        {"stopped", [](AppStateHarness& h, AppState&) { h.run(0.5); }, "Adapter paused", Tone::Neutral},
        {"MIDI while stopped", [&](AppStateHarness& h, AppState&) { send(h); },
         "MIDI is arriving: press Start adapter", Tone::Warning},
        {"MIDI while stopped, a moment after the last byte",
         [&](AppStateHarness& h, AppState&) {
             send(h);
             // Together with the 0.2 s in send this is 0.3 s short of the hold time, so the
             // reminder still stands; the next row ends 0.7 s past it.
             h.run(Adapter::kArrivingHoldSeconds - 0.5);
         },
         "MIDI is arriving: press Start adapter", Tone::Warning},
        {"MIDI while stopped, long after the last byte",
         [&](AppStateHarness& h, AppState&) {
             send(h);
             h.run(Adapter::kArrivingHoldSeconds + 0.5);
         },
         "Adapter paused", Tone::Neutral},
        {"MIDI while stopped, then started",
         [&](AppStateHarness& h, AppState& s) {
             send(h);
             s.adapter()->start();
             h.run(0.3);
         },
         "Listening for MIDI", Tone::Good},
        {"starting", [](AppStateHarness&, AppState& s) { s.adapter()->start(); }, "Updating adapter…",
         Tone::Neutral},
        {"receiving",
         [&](AppStateHarness& h, AppState& s) {
             s.adapter()->start();
             h.runReady();
             ASSERT_TRUE(h.sendMIDI({0x90, 0x3C, 0x64}));
             h.run(0.1);
         },
         "Receiving MIDI", Tone::Good},
        {"no port",
         [](AppStateHarness& h, AppState&) {
             h.sim.midi->alive = false;
             h.sim.midi->openFailure = errnoError("Create MIDI client", ENODEV);
             // Time enough for the adapter to notice that the service is gone; the failing open
             // keeps it from publishing again meanwhile.
             h.run(2.5);
         },
         "MIDI port unavailable", Tone::Warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = h.make();
        c.reach(h, s);
        EXPECT_EQ(s.adapter()->connectionTitle(), c.title);
        EXPECT_EQ(s.adapter()->connectionTone(), c.tone);
    }
}

// The tray's icon: running, stopped, or failed (any failure the status line says).
TEST(AdapterConnection, ConditionIsRunningStoppedOrFailed) {
    using Condition = Adapter::Condition;
    // One adapter goes through all three conditions in turn, which also shows that a failure is
    // cleared by the next successful start.
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    EXPECT_EQ(s.adapter()->condition(), Condition::Stopped);
    s.adapter()->start();
    h.run(0.2);
    EXPECT_EQ(s.adapter()->condition(), Condition::Running);
    h.sim.audio->unplug(2);
    h.run(2.5);
    EXPECT_EQ(s.adapter()->condition(), Condition::Failed);
    h.sim.addHeadphones(3, "USB Audio");
    // Gives the periodic device check time to list the new output, so the start has something to
    // run on.
    h.run(2.5);
    s.adapter()->start();
    h.run(0.2);
    EXPECT_EQ(s.adapter()->condition(), Condition::Running);
    s.adapter()->stop();
    h.run(1.0);
    // A stop the user asked for ends as Stopped, not Failed, even though a failure came earlier.
    EXPECT_EQ(s.adapter()->condition(), Condition::Stopped);
}

}  // namespace
