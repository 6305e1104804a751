// Construction, start, stop and shutdown of the adapter; the poll with its
// counters, monitor lines and device check; the log; the device list and the
// volume state.
#include "AppStateHarness.h"
#include "Settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

using Value = InMemoryPreferencesStore::Value;

// First log line of an adapter whose destination could be published. It appears again each time a
// lost destination comes back, so tests count it.
const QString kReady = "Virtual destination ready: Kelvane MIDI Out";
// Shared by three kinds of loss: an unplugged device, a changed rate and a stopped sound server.
// The help text is what tells them apart.
const char* const kDeviceLost =
    "Output device disconnected or sample rate changed. Output stopped; reconnect and restart.";
const char* const kOverflow =
    "MIDI FIFO overflow: batch dropped; tests cancelled and Panic sent. Reduce the input rate.";

// Sets the volume on each call, so leaving the argument out makes a device that reports none. The
// reference is to the simulated device itself, and later changes through it act on what the
// adapter sees.
SimulatedDevice& addDevice(AppStateHarness& h, DeviceId id, const char* name,
                           std::optional<float> volume = std::nullopt) {
    SimulatedDevice& d = h.sim.addHeadphones(id, name);
    d.volume = volume;
    return d;
}

// start() leaves the adapter busy, and only running simulated time brings it to running(). If that
// fails, the status is printed, as it holds the reason.
AppState& makeRunning(AppStateHarness& h) {
    AppState& s = h.make();
    s.start();
    EXPECT_TRUE(h.runUntil([&] { return s.running(); }, 1.0)) << s.status().toStdString();
    return s;
}

// Name of the selected device, or an empty string when no listed device has the selected id, as
// with id 0 when nothing is selected.
std::string selectedName(const AppState& s) {
    for (const auto& d : s.devices()) {
        if (d.id == s.selectedDevice())
            return d.name;
    }
    return {};
}

// ---- Construction and the virtual destination -------------------------------

TEST(AppStateLifecycle, DestinationFailureIsStatusAndLogAndBlocksStart) {
    // The text is built from the name of the failed operation, the system's message and the
    // negated error number: ENODEV becomes "No such device (-19)".
    struct Case {
        PlatformError error;
        QString text;
    };
    const Case cases[] = {
        {errnoError("Create MIDI client", ENODEV), "Create MIDI client failed: No such device (-19)."},
        {errnoError("Create virtual MIDI destination", EEXIST),
         "Create virtual MIDI destination failed: File exists (-17)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        AppStateHarness h;
        h.sim.addHeadphones();
        // Has to be set before make(), because the destination is opened while the adapter is
        // being set up.
        h.sim.midi->openFailure = c.error;
        AppState& s = h.make();
        EXPECT_EQ(s.status(), c.text);
        EXPECT_EQ(s.log(), QStringList{c.text});
        EXPECT_FALSE(s.portReady());
        EXPECT_FALSE(h.sim.midi->hasInput(AppStateHarness::kDestination));

        // The missing destination refuses the start. The second that follows shows that no device
        // is opened later either, and that the original cause stays in the status.
        s.start();
        h.run(1.0);
        EXPECT_FALSE(s.running());
        EXPECT_FALSE(s.busy());
        EXPECT_EQ(s.status(), c.text);
        EXPECT_EQ(h.count("open"), 0);
    }
}

TEST(AppStateLifecycle, DestinationInputReachesTheOutput) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    EXPECT_TRUE(s.portReady());
    EXPECT_EQ(s.log(), QStringList{kReady});
    EXPECT_TRUE(h.sim.midi->hasInput(AppStateHarness::kDestination));

    s.start();
    ASSERT_TRUE(h.runUntil([&] { return s.running(); }, 1.0));
    EXPECT_TRUE(h.sendMIDI({0x90, 0x3C, 0x64}));
    // Three bytes of ten bits at 31250 baud take about 1 ms. The rest of the time is for the
    // polls, which bring the counters and the monitor line up to date.
    h.run(0.3);
    EXPECT_EQ(h.decode().values(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
    EXPECT_EQ(s.received(), 3u);
    EXPECT_EQ(s.sent(), 3u);
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_TRUE(s.log().contains("IN   90 3C 64"));
}

TEST(AppStateLifecycle, ALostDestinationIsWithdrawnAndPublishedAgainWhileTheOutputRuns) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    EXPECT_TRUE(s.startStopEnabled());

    // The MIDI service goes away, and no new client can be made until it is back.
    h.sim.midi->alive = false;
    h.sim.midi->openFailure = errnoError("Create MIDI client", ENODEV);
    // The loss is noticed by a periodic check and not at once, hence the wait of up to three
    // seconds.
    ASSERT_TRUE(h.runUntil([&] { return !s.portReady(); }, 3.0));
    EXPECT_FALSE(h.sim.midi->hasInput(AppStateHarness::kDestination));
    EXPECT_TRUE(s.log().contains(AppState::kPortLostMessage));
    EXPECT_TRUE(s.running()) << "the output does not depend on the destination";
    EXPECT_TRUE(s.startStopEnabled()) << "Stop stays available";
    // Time for several attempts to publish the destination again. All of them fail for the same
    // reason, and the log must still hold one line for it.
    h.run(6.0);
    EXPECT_EQ(s.log().count("Create MIDI client failed: No such device (-19)."), 1) << "one report per cause";

    h.sim.midi->alive = true;
    h.sim.midi->openFailure.reset();
    ASSERT_TRUE(h.runUntil([&] { return s.portReady(); }, 3.0));
    // Two in total: one from construction and one from the return.
    EXPECT_EQ(s.log().count(kReady), 2);
    // The bytes are decoded from here on, to show that the destination published anew is connected
    // to the output that kept running.
    const size_t from = h.rendered();
    EXPECT_TRUE(h.sendMIDI({0x90, 0x3C, 0x64}));
    h.run(0.3);
    EXPECT_EQ(h.decode(from).values(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));

    s.stop();
    // Stop has to be over before the destination goes away again. Otherwise the button could still
    // be enabled for the running output, and the last check would say nothing about Start.
    ASSERT_TRUE(h.runUntil([&] { return !s.running() && !s.busy(); }, 3.0));
    // Stopped, the destination gone again: nothing to start for.
    h.sim.midi->alive = false;
    h.sim.midi->openFailure = errnoError("Create MIDI client", ENODEV);
    ASSERT_TRUE(h.runUntil([&] { return !s.portReady(); }, 3.0));
    EXPECT_EQ(s.log().count(AppState::kPortLostMessage), 2);
    // The button needs a reason to be there: a running output to stop, or a ready destination to
    // start for. Here both are missing, while earlier in the test the running output alone kept it
    // enabled.
    EXPECT_FALSE(s.startStopEnabled());
}

// ---- Start, stop and their refusals -----------------------------------------

TEST(AppStateLifecycle, StartAndStopWalkThroughTheStates) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();

    s.start();
    EXPECT_FALSE(s.running());
    EXPECT_TRUE(s.busy());
    EXPECT_EQ(s.status(), "Starting output…");
    EXPECT_EQ(h.count("open"), 0);  // the engine starts on the transport queue

    // Carries out the work that is already queued without moving the clock.
    h.runReady();
    EXPECT_TRUE(s.running());
    EXPECT_FALSE(s.busy());
    EXPECT_TRUE(h.takesInput());

    s.stop();
    // While stopping, running() stays true beside busy(). While starting, only busy() is true. The
    // two transitions can be told apart by that pair.
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(s.busy());
    EXPECT_EQ(s.status(), "Sending Panic, then stopping…");

    ASSERT_TRUE(h.runUntil([&] { return !s.busy(); }, 2.0));
    EXPECT_FALSE(s.running());
    EXPECT_EQ(s.status(), "Output stopped");
    EXPECT_EQ(h.lastLog(), "Panic sent; output stopped.");
    EXPECT_EQ(h.count("close"), 1);
    EXPECT_FALSE(h.takesInput());

    // The user may start again.
    s.start();
    ASSERT_TRUE(h.runUntil([&] { return s.running(); }, 1.0));
    EXPECT_EQ(h.count("open"), 2);
}

TEST(AppStateLifecycle, StartReportsRateAndDevice) {
    // The status gives the rate in kHz and the log line gives it in Hz with the device id, so
    // 192000 appears as "192 kHz" in one and in full in the other.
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
        s.setSampleRate(c.rate);
        s.start();
        h.runReady();
        EXPECT_TRUE(s.running());
        EXPECT_EQ(s.status(), c.status);
        EXPECT_EQ(s.log().back(), c.line);
        // The rate is checked on the simulated device too, to show that the device was really
        // switched and the text does not merely repeat the setting.
        EXPECT_EQ(h.sim.audio->device(c.device)->rate, static_cast<uint32_t>(c.rate));
    }
}

TEST(AppStateLifecycle, FailingStartReportsAndLeavesStopped) {
    struct Case {
        const char* name;
        std::function<void(AppStateHarness&)> breakIt;
        QString text;
    };
    // With heldAtRate the device exists but refuses to change its rate. The message then has a
    // second sentence with the rate at which it is held.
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
        // Applied after make(), so the adapter has come up normally and the fault meets only the
        // start.
        c.breakIt(h);
        s.start();
        ASSERT_TRUE(h.runUntil([&] { return !s.busy(); }, 1.0));
        EXPECT_EQ(s.status(), c.text);
        EXPECT_FALSE(s.busy());
        EXPECT_FALSE(s.running());
        EXPECT_EQ(s.log().back(), c.text);
        EXPECT_EQ(s.statusHelp(), AppState::kStartHelp);
        EXPECT_FALSE(h.takesInput());
    }
}

// A refused call changes nothing, signals nothing and logs nothing.
TEST(AppStateLifecycle, RefusedCallsChangeNothing) {
    // reach brings the adapter into a state and call is the request that must be refused.
    // runningAfterwards and engineStarts describe where the earlier, accepted requests lead once
    // time runs.
    struct Case {
        const char* name;
        std::function<void(AppStateHarness&, AppState&)> reach;  // brings the adapter into the state
        std::function<void(AppState&)> call;
        bool runningAfterwards;
        int engineStarts;
        bool noPort = false;
    };
    // No time is run after start(), which leaves the adapter in the starting state. The stopping
    // state below is held in the same way.
    const auto start = [](AppStateHarness&, AppState& s) { s.start(); };
    const auto running = [](AppStateHarness& h, AppState& s) {
        s.start();
        h.runReady();
    };
    const auto stopping = [](AppStateHarness& h, AppState& s) {
        s.start();
        h.runReady();
        s.stop();
    };
    const auto doStart = [](AppState& s) { s.start(); };
    const auto doStop = [](AppState& s) { s.stop(); };
    // Traced for "stop while starting": the stop is refused, the start asked for before it still
    // completes, and the output ends up running after one open.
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
        const QString status = s.status();
        const QStringList log = s.log();
        // The spies are attached after the state has been reached, so the signals on the way there
        // do not count.
        AllSignals spies(s);
        c.call(s);
        EXPECT_EQ(spies.total(), 0);
        EXPECT_EQ(s.status(), status);
        EXPECT_EQ(s.log(), log);

        h.run(1.0);
        EXPECT_EQ(s.running(), c.runningAfterwards);
        EXPECT_FALSE(s.busy());
        EXPECT_EQ(h.count("open"), c.engineStarts);
        // None where the output was not stopped, one where a stop was already under way. Two would
        // mean that the refused stop had been carried out as well.
        EXPECT_LE(s.log().count("Panic sent; output stopped."), 1);
    }
}

TEST(AppStateLifecycle, StopLogsOnlyAfterThePanicWasTransmitted) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    h.sendMIDI({0x90, 0x3C, 0x64});
    h.run(0.05);

    s.stop();
    size_t loggedAt = 0;
    // The condition also notes how much had been rendered when the line was first seen, for the
    // comparison with the last byte below.
    ASSERT_TRUE(h.runUntil(
        [&] {
            if (h.lastLog() != "Panic sent; output stopped.")
                return false;
            loggedAt = h.rendered();
            return true;
        },
        2.0));
    EXPECT_EQ(s.status(), "Output stopped");
    EXPECT_FALSE(s.running());
    EXPECT_FALSE(s.busy());

    const DecodedLine decoded = h.decode();
    const std::vector<uint8_t> panic = panicSequence();
    // Three bytes of the note and then the Panic, with nothing else on the line. The positions 0
    // and 3 below settle the order.
    ASSERT_EQ(decoded.bytes.size(), 3 + panic.size());
    EXPECT_EQ(findBytes(decoded, {0x90, 0x3C, 0x64}), 0u);
    EXPECT_EQ(findBytes(decoded, panic), 3u);
    EXPECT_TRUE(decoded.warnings.empty());
    // The whole last frame (ten bits) was on the line before the line was logged.
    const double samplesPerBit = h.outRate / 31250.0;
    // At 96 kHz one bit lasts 96000 / 31250 = 3.072 samples, so a frame of ten bits needs about 31
    // samples after its start.
    EXPECT_LE(static_cast<double>(decoded.bytes.back().startSample) + 10 * samplesPerBit,
              static_cast<double>(loggedAt));
}

TEST(AppStateLifecycle, ShutdownWhileRunningCompletesAfterThePanicDrained) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    h.run(0.05);
    // Kept for comparison: the shutdown changes the status but must add nothing to the log.
    const QStringList log = s.log();
    const qint64 polls = s.polls();

    bool done = false;
    bool onMain = false;
    bool drawn = false;
    size_t doneAt = 0;
    // The completion is told whether the Panic was drawn by the line. It also notes the queue it
    // runs on and how much had been rendered by then.
    s.shutdown([&](bool panicDrawn) {
        done = true;
        drawn = panicDrawn;
        onMain = h.main->isCurrent();
        doneAt = h.rendered();
    });
    EXPECT_TRUE(s.busy());
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(s.portReady());
    EXPECT_EQ(s.status(), "Sending Panic before quitting…");
    // The destination is withdrawn first, on the transport's queue.
    h.runReady();
    EXPECT_FALSE(h.sim.midi->hasInput(AppStateHarness::kDestination));

    // Nothing renders, so the Panic cannot leave and the completion waits.
    h.sim.scheduler.advanceSeconds(1.0);
    EXPECT_FALSE(done);

    ASSERT_TRUE(h.runUntil([&] { return done; }, 2.0));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(drawn);
    const DecodedLine decoded = h.decode();
    EXPECT_EQ(decoded.values(), panicSequence());
    EXPECT_LE(static_cast<double>(decoded.bytes.back().startSample) + 10 * h.outRate / 31250.0,
              static_cast<double>(doneAt));
    EXPECT_EQ(h.count("close"), 1);
    // Left as they were; no poll runs any more.
    EXPECT_TRUE(s.running());
    EXPECT_EQ(s.log(), log);
    h.run(1.0);
    // The count is the one taken before shutdown(), so the poll has to stop with the request
    // itself and not with its completion.
    EXPECT_EQ(s.polls(), polls);
}

// A stalled graph may run again within the quit's limit: the quit waits for
// it. A line whose output is gone cannot draw the Panic: the quit says so at once.
TEST(AppStateLifecycle, ShutdownWaitsOutAStallAndSaysWhenThePanicCouldNotBeDrawn) {
    {
        SCOPED_TRACE("stalled, then running again");
        AppStateHarness h;
        SimulatedDevice& device = h.sim.addHeadphones();
        AppState& s = makeRunning(h);
        // The line is connected but no longer drawn. The adapter cannot know yet whether it will
        // run again.
        device.lineDisconnected = true;
        std::optional<bool> drawn;
        s.shutdown([&](bool panicDrawn) { drawn = panicDrawn; });
        // Nothing renders meanwhile, as in a stalled graph.
        h.sim.scheduler.advanceSeconds(3.0);
        // Three seconds without drawing are still within the time that the shutdown is ready to
        // wait.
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
        AppState& s = makeRunning(h);
        // Here the device itself is gone, so waiting could not help. The answer has to come within
        // the 0.2 s below and has to be false.
        device.present = false;
        std::optional<bool> drawn;
        s.shutdown([&](bool panicDrawn) { drawn = panicDrawn; });
        h.sim.scheduler.advanceSeconds(0.2);
        // ASSERT guards the line below, which reads the optional.
        ASSERT_TRUE(drawn.has_value());
        EXPECT_FALSE(*drawn);
    }
}

TEST(AppStateLifecycle, ShutdownWhileStoppedCompletesPromptlyOnTheMainQueue) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    h.run(0.25);
    const qint64 polls = s.polls();

    bool done = false;
    bool onMain = false;
    s.shutdown([&](bool) {
        done = true;
        onMain = h.main->isCurrent();
    });
    // The completion is not called from inside shutdown(): it is queued and arrives only when the
    // main queue runs.
    EXPECT_FALSE(done);
    const uint64_t at = h.sim.clock->now();
    h.runReady();
    EXPECT_TRUE(done);
    EXPECT_TRUE(onMain);
    // The clock has not moved, so with the output stopped the shutdown is finished without waiting
    // for any timer.
    EXPECT_EQ(h.sim.clock->now(), at);
    EXPECT_FALSE(h.sim.midi->hasInput(AppStateHarness::kDestination));
    h.run(1.0);
    EXPECT_EQ(s.polls(), polls);
}

// ---- Polls --------------------------------------------------------------------

TEST(AppStatePolls, IdlePollsAssignNothing) {
    AppStateHarness h;
    addDevice(h, 2, "Headphones", 0.5f);
    AppState& s = h.make();
    // Puts the test half a period away from the polls, which come every 100 ms. The 5 s below then
    // end at 5.05 s, after the poll at 5.0 s, and the count is exactly 50.
    h.run(0.05);
    AllSignals spies(s);
    h.run(5.0);  // two device checks included
    EXPECT_EQ(s.polls(), 50);
    // An empty map means that no property signalled a change. A poll that assigned equal values
    // and signalled anyway would wake the window ten times a second.
    EXPECT_EQ(spies.counts(), (std::map<std::string, int>{}));
    EXPECT_FALSE(s.activity());
}

TEST(AppStatePolls, ActivityRisesWithInputAndFallsAtTheNextPoll) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    h.run(0.05);
    QSignalSpy activity(&s, &AppState::activityChanged);
    QSignalSpy received(&s, &AppState::receivedChanged);

    h.sendMIDI({0x90, 0x3C, 0x64});  // counted although output is stopped
    // From 0.05 to 0.15 s: the poll at 0.1 s finds three new bytes and raises activity. The poll
    // at 0.2 s finds none and lowers it again.
    h.run(0.1);
    EXPECT_TRUE(s.activity());
    EXPECT_EQ(s.received(), 3u);
    h.run(0.1);
    EXPECT_FALSE(s.activity());
    h.run(1.0);
    // One rise and one fall. The ten quiet polls after that must not signal again, and received
    // changes just once although it is read at each poll.
    EXPECT_EQ(activity.count(), 2);
    EXPECT_EQ(received.count(), 1);
    EXPECT_EQ(s.received(), 3u);
    EXPECT_EQ(s.log().back(), "IN   90 3C 64");
}

TEST(AppStatePolls, MonitorLinesKeepTheNewest200) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    h.run(0.05);
    // Monitor line for message number n, sent as two bytes with the high one first: 249 gives "IN
    // 00 F9". Each message has its own text, so a lost or swapped line shows up in the comparison.
    const auto line = [](int n) {
        char text[16];
        std::snprintf(text, sizeof text, "IN   %02X %02X", n >> 8, n & 0xFF);
        return QString(text);
    };
    QSignalSpy logSpy(&s, &AppState::logChanged);
    // Ten rounds of 25 messages, each sent between two polls, make 250 lines. The log keeps the
    // newest 200, which are numbers 50 to 249, and the ready line has been pushed out as well.
    for (int poll = 0; poll < 10; ++poll) {
        for (int i = 0; i < 25; ++i) {
            const int n = poll * 25 + i;
            h.sendMIDI({static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)});
        }
        h.run(0.1);
    }
    // Further polls without input: they must add no line and no signal to the ten counted below.
    h.run(0.3);
    QStringList expected;
    for (int n = 50; n < 250; ++n)
        expected.append(line(n));
    EXPECT_EQ(s.log(), expected);
    EXPECT_EQ(logSpy.count(), 10);  // one assignment per poll that brought lines
}

TEST(AppStatePolls, OverflowIsShownOnceAndEndsTheDiagnosticLoop) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    s.toggleDiagnostic();
    ASSERT_TRUE(s.repeating());
    h.run(0.1);

    // Either batch fits the FIFO alone, but not beside the other. Sent together, the first is
    // taken and the second is refused as a whole, which gives exactly 40000 dropped bytes.
    const std::vector<uint8_t> batch(40000, 0xF8);
    h.sim.midi->send(AppStateHarness::kDestination, {{0, batch}, {0, batch}});
    h.run(0.15);
    EXPECT_EQ(s.status(), kOverflow);
    EXPECT_EQ(h.lastLog(), kOverflow);
    // The overflow ends the loop but not the output: running() stays true and busy() false, so no
    // restart is needed.
    EXPECT_FALSE(s.repeating());
    EXPECT_TRUE(s.running());
    EXPECT_FALSE(s.busy());
    EXPECT_EQ(s.dropped(), 40000u);
    h.run(1.0);
    // Ten more polls go by after the overflow. Each sees the same past event, and it must not be
    // reported again.
    EXPECT_EQ(s.log().count(kOverflow), 1);
    EXPECT_TRUE(s.running());
}

// Each way of losing the line stops the output at once without a Panic (none
// could reach the instrument), and says what happened and what to do.
TEST(AppStatePolls, LineLossStopsOutputWithinTwoSecondsWithoutPanic) {
    // The four faults are all made on the running device. status says what happened, and help,
    // which goes into the log right after it, says what to do.
    struct Case {
        const char* name;
        std::function<void(AppStateHarness&)> lose;
        QString status;
        QString help;
    };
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
        AppState& s = makeRunning(h);
        // The loop gives the line something to play, so the test can show both that it did sound
        // and that it is ended by the loss.
        s.toggleDiagnostic();
        h.run(0.3);
        c.lose(h);
        // The loss is found by a periodic check, and two seconds is the longest it may take.
        ASSERT_TRUE(h.runUntil([&] { return !s.running(); }, 2.0));
        EXPECT_FALSE(s.busy());
        EXPECT_FALSE(s.repeating());
        EXPECT_EQ(s.status(), c.status);
        EXPECT_TRUE(s.statusIsError());
        EXPECT_EQ(s.statusHelp(), c.help);
        EXPECT_EQ(s.helpLine(), c.help);
        EXPECT_EQ(s.log().mid(s.log().size() - 2), (QStringList{c.status, c.help}));
        EXPECT_EQ(h.count("close"), 1);
        EXPECT_FALSE(h.takesInput());
        const DecodedLine decoded = h.decode();
        EXPECT_EQ(findBytes(decoded, {0x90, 0x3C, 0x64}), 0u);  // the loop did play
        // 0x7B is controller 123 and 0x78 is controller 120, the first two parts of a Panic.
        // Neither may be on the line.
        EXPECT_EQ(findBytes(decoded, {0xB0, 0x7B, 0x00}), std::string::npos);
        EXPECT_EQ(findBytes(decoded, {0xB0, 0x78, 0x00}), std::string::npos);
        // Stays stopped.
        h.run(3.0);
        EXPECT_FALSE(s.running());
        // Still the one open from the beginning: the adapter does not try to start again by
        // itself.
        EXPECT_EQ(h.count("open"), 1);
    }
}

// What the MIDI system or the line lost is said in the log at the next check,
// once per loss, with the number.
TEST(AppStatePolls, LossesBeforeTheAdapterAreLoggedOnce) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    // Lets a check go by with nothing lost, so the lines found later must come from the losses
    // made below.
    h.run(2.1);
    for (const QString& line : s.log())
        EXPECT_FALSE(line.contains("lost")) << line.toStdString();
    EXPECT_EQ(s.lossText(), "");

    // A running total and not an increment: set to 8 further down, it means one more lost event.
    // miss() adds to its count instead, so 2 and then 1 are shown as 3.
    h.sim.midi->lost = 7;
    h.sim.audio->line()->miss(2);
    h.run(2.0);
    QStringList lines = s.log();
    EXPECT_EQ(lines.filter("7 MIDI events were lost before the adapter could take them").size(), 1);
    EXPECT_EQ(lines.filter("The audio server missed 2 cycles").size(), 1);
    EXPECT_TRUE(s.lossText().startsWith("7 MIDI events lost before the adapter · 2 audio dropouts since "))
        << s.lossText().toStdString();
    // Takes the part after " since " and checks it as a time of day. It is kept because later
    // losses must raise the numbers without moving this moment.
    const QString since = s.lossText().section(" since ", 1);
    EXPECT_TRUE(QTime::fromString(since, "HH:mm:ss").isValid()) << since.toStdString();
    h.sim.midi->lost = 8;
    h.sim.audio->line()->miss(1);
    h.run(2.0);
    EXPECT_EQ(s.lossText(), "8 MIDI events lost before the adapter · 3 audio dropouts since " + since)
        << "since the first loss";
    // Taken again here: the second loss may have added lines, and only the quiet two seconds that
    // follow have to leave the log alone.
    lines = s.log();
    h.run(2.0);
    EXPECT_EQ(s.log().size(), lines.size()) << "nothing new was lost";
}

TEST(AppStatePolls, WhileTheLineRunsTheListFollowsButTheChoiceHolds) {
    AppStateHarness h;
    addDevice(h, 2, "Built-in Speakers", 1.0f);
    h.sim.audio->defaultId = 2;
    AppState& s = makeRunning(h);

    // Running: the volume and the list follow; headphones plugged in do not move a running line.
    addDevice(h, 9, "USB Headphones");
    h.sim.audio->device(2)->volume = 0.5f;
    ASSERT_TRUE(h.runUntil([&] { return s.outputVolume().volume == 0.5f; }, 2.5));
    ASSERT_TRUE(h.runUntil([&] { return s.devices().size() == 2; }, 2.5));
    // With the output stopped, headphones plugged in beside built-in speakers can take over the
    // selection, as HeadphonesRule shows. A running line must stay where it is.
    EXPECT_EQ(s.selectedDevice(), 2u);

    // Stopping, held up because nothing renders: the choice still holds.
    s.stop();
    h.sim.audio->device(2)->volume = 0.25f;
    // Only the timers move and nothing is rendered, so the Panic cannot leave and the adapter
    // stays in its stopping state, while the device checks go on.
    h.sim.scheduler.advanceSeconds(2.5);
    // Without this state the check of the selection below would prove nothing, hence the ASSERT.
    ASSERT_TRUE(s.busy());
    EXPECT_EQ(s.outputVolume().volume, 0.25f);
    EXPECT_EQ(s.selectedDevice(), 2u);
}

// The device list is read off the window's thread: a sound server that does
// not answer holds up only the listing, never the window.
TEST(AppStateDevices, TheListIsReadOnItsOwnQueueAndTheWindowShowsTheLastAnswer) {
    AppStateHarness h;
    addDevice(h, 2, "Headphones");
    // Built directly instead of through make(), so the moment between construction and the first
    // answer can be looked at.
    h.app = std::make_unique<AppState>(h.store, h.sim.platform(), h.main);
    EXPECT_FALSE(h.app->devicesKnown()) << "nothing is asked on the window's thread";
    EXPECT_TRUE(h.app->devices().empty());
    // The constructor has not asked for the list even once; the question is only queued. An empty
    // list therefore means "not known yet" here, which is what devicesKnown() tells apart from "no
    // device".
    EXPECT_EQ(h.sim.audio->listings, 0);
    h.runReady();
    EXPECT_TRUE(h.app->devicesKnown());
    EXPECT_EQ(h.app->devices().size(), 1u);
    EXPECT_EQ(h.app->selectedDevice(), 2u);
}

// What came in adds up with what became of it, across an overflow, the stop
// and input while stopped; the window keeps the totals after the stop.
TEST(AppStatePolls, CountersAddUpAndKeepTheirTotalsAfterStop) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    // What came in, together with what was restored, has to be found again as sent, queued,
    // dropped or flushed. It is checked after the overflow, after the stop and after input on the
    // stopped adapter.
    auto addsUp = [&] { return s.received() + s.restored() == s.sent() + s.queued() + s.dropped() + s.flushed(); };
    h.sendMIDI({0x90, 0x3C, 0x64});
    const std::vector<uint8_t> batch(40000, 0xF8);
    h.sim.midi->send(AppStateHarness::kDestination, {{0, batch}, {0, batch}});
    h.run(0.3);
    // 3 + 2 * 40000: refused bytes count as received too, or the sum could not include them as
    // dropped.
    EXPECT_EQ(s.received(), 80003u);
    // The second batch does not fit beside the first: refused whole, and the
    // overflow's Panic flushes what was still queued.
    EXPECT_EQ(s.dropped(), 40000u);
    EXPECT_GT(s.flushed(), 0u);
    EXPECT_TRUE(addsUp());

    s.stop();
    ASSERT_TRUE(h.runUntil([&] { return !s.running(); }, 2.0));
    // One more poll, so that the counters show the final state after the stop and not the one
    // before it.
    h.run(0.1);
    const quint64 sent = s.sent();
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.received(), 80003u);
    EXPECT_TRUE(addsUp());

    // Input goes on being counted while stopped, as dropped.
    h.sendMIDI({0xF8});
    h.run(0.1);
    // One byte more on both sides: received goes from 80003 to 80004 and dropped from 40000 to
    // 40001. sent must not move.
    EXPECT_EQ(s.received(), 80004u);
    EXPECT_EQ(s.dropped(), 40001u);
    EXPECT_EQ(s.sent(), sent);
    EXPECT_TRUE(addsUp());
}

// ---- Log ----------------------------------------------------------------------

TEST(AppStateLog, AppendKeeps200LinesDroppingTheOldest) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    for (int i = 0; i < 199; ++i)
        s.append(QString("line %1").arg(i));
    ASSERT_EQ(s.log().size(), 200);
    EXPECT_EQ(s.log().front(), kReady);
    s.append("line 199");
    EXPECT_EQ(s.log().size(), 200);
    EXPECT_EQ(s.log().front(), "line 0");
    EXPECT_EQ(s.log().back(), "line 199");
    s.clearLog();
    EXPECT_TRUE(s.log().isEmpty());
}

// ---- Devices and volume ---------------------------------------------------------

TEST(AppStateDevices, StartupSelection) {
    struct Case {
        const char* name;
        std::optional<Value> storedName;
        std::optional<DeviceId> defaultDevice;
        DeviceId selected;
        bool storedStays = false;
    };
    // Names are compared with upper and lower case kept apart, so "usb audio" does not find device
    // 7. A stored value that is not text counts as no choice at all: the default is taken and its
    // name replaces the value.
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
        addDevice(h, 2, "Headphones");
        addDevice(h, 5, "Built-in Audio Analog Stereo");
        addDevice(h, 7, "USB Audio");
        h.sim.audio->defaultId = c.defaultDevice;
        // Before make(), because the selection is made from the stored name while the adapter is
        // being set up.
        if (c.storedName)
            h.store->setValue("settings.deviceName", *c.storedName);
        AppState& s = h.make();
        EXPECT_EQ(s.devices().size(), 3u);
        EXPECT_EQ(s.selectedDevice(), c.selected);
        // A stored choice that is not listed stays the user's choice.
        EXPECT_EQ(h.store->value("settings.deviceName"),
                  c.storedStays ? *c.storedName : Value{selectedName(s)});
    }
}

TEST(AppStateDevices, NoDeviceLeavesNothingSelectedAndTheNameUntouched) {
    AppStateHarness h;
    h.store->setValue("settings.deviceName", std::string("Headphones"));
    AppState& s = h.make();
    EXPECT_TRUE(s.devices().empty());
    EXPECT_EQ(s.selectedDevice(), 0u);
    EXPECT_EQ(s.outputVolume(), OutputVolumeStatus{});
    EXPECT_TRUE(s.supportedRates().empty());
    EXPECT_FALSE(s.outputVolumePercent().has_value());
    EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Headphones")});
    // Comparing the value alone would miss a write of the same name, so the number of writes is
    // checked too.
    EXPECT_EQ(h.store->writes("settings.deviceName"), 0);

    // The destination is ready here, so the start is tried and then fails for want of a device.
    // The reason has to be in the status and be the last line of the log.
    s.start();
    h.run(0.5);
    EXPECT_FALSE(s.running());
    EXPECT_FALSE(s.busy());
    EXPECT_EQ(s.log().back(), s.status());
}

TEST(AppStateDevices, HeadphonesRule) {
    struct Case {
        // Device 5 is selected at launch as the default; the headphones are device 7, either
        // listed from the beginning or plugged in later.
        const char* selected;
        const char* headphones;
        bool listedAtLaunch;
        bool switches;
        // What the platform says each plays through, where it says.
        OutputForm selectedForm = OutputForm::unknown;
        OutputForm headphonesForm = OutputForm::unknown;
    };
    // A switch needs speakers that are known to be built in and a newcomer known to be headphones
    // or a headset. "Speakers" alone and "USB Speakers" fail the first, "USB Audio CODEC" the
    // second. The last two rows have the same names and differ only in the reported form, which
    // then decides.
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
        addDevice(h, 5, c.selected).form = c.selectedForm;
        h.sim.audio->defaultId = 5;
        if (c.listedAtLaunch)
            addDevice(h, 7, c.headphones, 0.75f).form = c.headphonesForm;
        AppState& s = h.make();
        ASSERT_EQ(s.selectedDevice(), 5u);
        // The list without the headphones has been seen by now, so device 7 counts as plugged in
        // and not as present at launch.
        h.run(0.5);
        if (!c.listedAtLaunch)
            addDevice(h, 7, c.headphones, 0.75f).form = c.headphonesForm;
        if (c.switches) {
            ASSERT_TRUE(h.runUntil([&] { return s.selectedDevice() == 7; }, 2.0));
            EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string(c.headphones)});
            EXPECT_EQ(s.outputVolume().volume, 0.75f);
            const QString said = QString("Headphones were plugged in: the adapter now uses %1.").arg(c.headphones);
            EXPECT_EQ(s.status(), said);
            EXPECT_EQ(s.log().count(said), 1) << "said once";
        } else {
            // More than twice the time allowed for a switch, so a late one would still be caught.
            h.run(4.5);
            EXPECT_EQ(s.devices().size(), 2u);
            EXPECT_EQ(s.selectedDevice(), 5u);
            // The refused newcomer is listed, but neither the selection nor the stored name has
            // moved.
            EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string(c.selected)});
        }
    }
}

// The stored output is the user's choice: a stand-in while it is gone is not
// stored, and the adapter goes back to it when it returns.
TEST(AppStateDevices, UnpluggedSelectionStandsInWithTheDefaultElseTheFirstAndComesBack) {
    struct Case {
        std::optional<DeviceId> defaultDevice;
        DeviceId movesTo;
        const char* name;
    };
    const Case cases[] = {
        {5, 5, "Built-in Audio Analog Stereo"},
        {std::nullopt, 7, "USB Audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        addDevice(h, 2, "Headphones");
        addDevice(h, 7, "USB Audio");
        addDevice(h, 5, "Built-in Audio Analog Stereo");
        h.sim.audio->defaultId = c.defaultDevice;
        h.store->setValue("settings.deviceName", std::string("Headphones"));
        AppState& s = h.make();
        ASSERT_EQ(s.selectedDevice(), 2u);
        h.run(0.3);
        // The output is stopped at this point, so the selection is free to move. While a line
        // runs, it holds.
        h.sim.audio->unplug(2);
        ASSERT_TRUE(h.runUntil([&] { return s.selectedDevice() == c.movesTo; }, 2.5));
        EXPECT_EQ(s.devices().size(), 2u);
        EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Headphones")});
        const QString said = QString("Headphones was removed: the adapter uses %1 until it is back.").arg(c.name);
        EXPECT_EQ(s.status(), said);
        EXPECT_EQ(s.log().count(said), 1);

        // Back under a new id, as a sound server gives a re-created sink.
        addDevice(h, 11, "Headphones");
        // The id changed from 2 to 11, so the device can only have been found again by its name.
        ASSERT_TRUE(h.runUntil([&] { return s.selectedDevice() == 11; }, 2.5));
        EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Headphones")});
        EXPECT_EQ(s.log().count("Headphones is back: the adapter uses it again."), 1);
    }
}

// A choice made by hand while the stored one is gone becomes the stored one.
TEST(AppStateDevices, ChoosingAnotherOutputWhileTheStoredOneIsGoneReplacesIt) {
    AppStateHarness h;
    addDevice(h, 7, "USB Audio");
    addDevice(h, 5, "Built-in Audio Analog Stereo");
    h.store->setValue("settings.deviceName", std::string("Headphones"));
    AppState& s = h.make();
    s.setSelectedDevice(5);
    addDevice(h, 2, "Headphones");
    // Long enough for the returned headphones to be noticed. As they are no longer the stored
    // choice, they do not take the selection back.
    h.run(2.5);
    EXPECT_EQ(s.selectedDevice(), 5u);
    EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Built-in Audio Analog Stereo")});
}

TEST(AppStateDevices, PickerStoresTheNameAndRefreshesVolume) {
    AppStateHarness h;
    SimulatedDevice& headphones = addDevice(h, 2, "Headphones", 0.25f);
    headphones.rates = {{44100, 96000}};
    headphones.muted = true;
    addDevice(h, 5, "Built-in Audio Analog Stereo");
    h.sim.audio->defaultId = 5;
    AppState& s = h.make();
    ASSERT_EQ(s.selectedDevice(), 5u);
    // Device 5 reports no volume, so the status equals an empty one. The signal counted below
    // therefore comes from the change to device 2.
    EXPECT_EQ(s.outputVolume(), OutputVolumeStatus{});
    QSignalSpy volume(&s, &AppState::outputVolumeChanged);

    s.setSelectedDevice(2);
    EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Headphones")});
    EXPECT_EQ(s.outputVolume(), (OutputVolumeStatus{0.25f, true}));
    EXPECT_EQ(s.outputVolumePercent(), 25);
    EXPECT_TRUE(s.outputMuted());
    // The 44100 in the device's rates is not passed on: of what it offers, only 96000 is reported
    // as supported.
    EXPECT_EQ(s.supportedRates(), std::vector<int64_t>{96000});
    // Volume and mute change together and are announced once, not once each.
    EXPECT_EQ(volume.count(), 1);

    // Used at the next start.
    s.start();
    h.runReady();
    EXPECT_EQ(h.lastLog(), "Output started at 96000 Hz on Headphones (id 2).");
}

TEST(AppStateDevices, VolumePercentRoundsHalvesAway) {
    // An absent volume has to give an absent percentage and not 0, which would look like a device
    // turned all the way down.
    struct Case {
        std::optional<float> volume;
        std::optional<int> percent;
    };
    // 0.125 is 12.5 percent and becomes 13; rounding halves to the even number would give 12.
    // 0.004 is 0.4 percent and becomes 0.
    const Case cases[] = {
        {0.125f, 13}, {0.5f, 50}, {1.0f, 100}, {0.995f, 100}, {0.0f, 0}, {0.004f, 0}, {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume ? std::to_string(*c.volume) : "absent");
        AppStateHarness h;
        addDevice(h, 2, "Headphones", c.volume);
        AppState& s = h.make();
        EXPECT_EQ(s.outputVolume().volume, c.volume);
        EXPECT_EQ(s.outputVolumePercent(), c.percent);
    }
}

// ---- Starting without a click ---------------------------------------------------

struct StartByItselfCase {
    const char* name;
    // Runs on the harness before the adapter is made, so devices and faults are in place when it
    // comes up.
    std::function<void(AppStateHarness&)> setUp;
    // Before the start is asked for; the port's MIDI service comes back (if it
    // was away) only after the request.
    bool serviceAwayAtFirst;
    bool runs;
    // Expected final status. Where the output does not run, the same text must also be the last
    // line of the log.
    std::string status;
};

TEST(AppStateStartByItself, StartsAsAClickWouldOrSaysWhyNot) {
    const StartByItselfCase cases[] = {
        {"ready", [](AppStateHarness& h) { addDevice(h, 2, "Headphones"); }, false, true, "Running 96 kHz stereo"},
        // At login, before the sound server: the start waits for the port.
        {"port later", [](AppStateHarness& h) { addDevice(h, 2, "Headphones"); }, true, true,
         "Running 96 kHz stereo"},
        {"no device", [](AppStateHarness&) {}, false, false,
         "The adapter did not start by itself: no stereo output device is listed."},
        {"rate missing",
         [](AppStateHarness& h) {
             // The only device offers 48 kHz alone, so the start is given up before the device is
             // opened, with a reason of its own.
             addDevice(h, 2, "Headphones").rates = {{48000, 48000}};
         },
         false, false, "The adapter did not start by itself: the selected output does not offer 96 kHz."},
        {"output fails",
         [](AppStateHarness& h) {
             addDevice(h, 2, "Headphones");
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
        s.startWhenReady();
        // With the MIDI service away, the request has to wait through this half second without
        // being given up. The destination is published once the failure is cleared, and only then
        // can the start go ahead.
        h.run(0.5);
        if (c.serviceAwayAtFirst) {
            EXPECT_FALSE(s.running());
            h.sim.midi->openFailure.reset();
        }
        // The result is not checked here: in the cases that must not run, the wait simply lasts
        // its three seconds, and running() is compared on the next line.
        h.runUntil([&] { return s.running(); }, 3.0);
        EXPECT_EQ(s.running(), c.runs);
        EXPECT_EQ(s.status().toStdString(), c.status);
        EXPECT_EQ(s.statusIsError(), !c.runs);
        EXPECT_EQ(h.lastLog(), c.runs ? "Output started at 96000 Hz on Headphones (id 2)." : c.status);
        // Asked once: nothing starts later by itself.
        if (!c.runs) {
            // The cause of the "output fails" case is taken away. A request that was still
            // pending, or tried again, would now succeed and show as a running output.
            h.sim.audio->openFailure.reset();
            h.run(2.5);
            EXPECT_FALSE(s.running());
        }
    }
}

// --start --device NAME: the output by the name the desktop shows or its system name.
TEST(AppStateStartByItself, OnTheOutputTheCommandLineNames) {
    struct Case {
        const char* name;
        DeviceId runsOn;  // 0: does not start
    };
    // The first two names lead to the same device, once by its displayed name and once by its
    // system name. Device 2 is there so that a start on the wrong output can be noticed.
    const Case cases[] = {{"USB Audio CODEC", 7}, {"alsa_output.usb-codec", 7}, {"Nothing Like It", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        addDevice(h, 2, "Headphones");
        addDevice(h, 7, "USB Audio CODEC").systemName = "alsa_output.usb-codec";
        AppState& s = h.make();
        // Named before the start is asked for, so the request already knows which output it is
        // meant for.
        s.setStartDevice(c.name);
        s.startWhenReady();
        h.runUntil([&] { return s.running(); }, 1.0);
        EXPECT_EQ(s.running(), c.runsOn != 0);
        if (c.runsOn != 0) {
            EXPECT_EQ(s.selectedDevice(), c.runsOn);
            // The displayed name is stored even when the device was given by its system name, so
            // the next launch finds it in the usual way.
            EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("USB Audio CODEC")});
        } else {
            EXPECT_EQ(s.status().toStdString(), "The adapter did not start by itself: no output called Nothing Like "
                                                 "It is listed. kelvane-midi --list-devices shows the outputs.");
            // An unknown name does not fall back to another output: nothing starts, and the
            // selection stays on the first device.
            EXPECT_EQ(s.selectedDevice(), 2u);
        }
    }
}

TEST(AppStateStartByItself, TheSettingIsKept) {
    AppStateHarness h;
    AppState& s = h.make();
    EXPECT_FALSE(s.startOnLaunch());
    s.setStartOnLaunch(true);
    EXPECT_EQ(h.store->boolean("settings.startOnLaunch"), true);
    // A second Settings object reads from the same store, which shows that the value was written
    // there and is not only held by the adapter.
    EXPECT_TRUE(Settings(h.store).startOnLaunch());
}

}  // namespace

namespace {

// ---- Other sound on the line's output ----------------------------------------------

int linesWith(const AppState& s, const char* text) {
    // Number of log lines that contain the text anywhere, for messages whose full wording depends
    // on the stream names.
    return static_cast<int>(s.log().filter(text).size());
}

TEST(AppStateOtherSound, IsSaidWithinTwoSecondsNamingTheProgramAndGoesWhenItStops) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    EXPECT_EQ(s.otherSoundText(), "");

    // The first entry is the program and the second the title of what it plays, which the warning
    // puts in brackets.
    h.sim.audio->device(2)->otherStreams = {{"Firefox", "YouTube"}};
    ASSERT_TRUE(h.runUntil([&] { return !s.otherSoundText().isEmpty(); }, 2.0));
    const QString warning = "Other sound is playing into Headphones: Firefox (YouTube). It mixes into the MIDI "
                            "signal and can play wrong notes on the instrument. Choose an output only the adapter "
                            "uses, or stop that program.";
    EXPECT_EQ(s.otherSoundText(), warning);
    EXPECT_EQ(s.log().count(warning), 1);
    EXPECT_TRUE(s.running()) << "the line goes on: the user decides";

    h.sim.audio->device(2)->otherStreams.clear();
    // The warning outlives the sound by more than this second, and must be gone within two more. A
    // short pause between two sounds then does not take it down.
    h.run(1.0);
    EXPECT_EQ(s.otherSoundText(), warning) << "held for a moment";
    ASSERT_TRUE(h.runUntil([&] { return s.otherSoundText().isEmpty(); }, 2.0));
    EXPECT_EQ(s.log().count("No other program plays into Headphones any longer."), 1);
}

// A stream that comes and goes every 100 ms for 30 s, then fifty at once: one
// warning stays up, the log gets a bounded number of lines, the line's own
// bytes go on.
TEST(AppStateOtherSound, AFlappingStreamAndFiftyStreamsStayBounded) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    bool shown = false;
    // 300 rounds of 0.1 s make 30 s. The stream is there in the even rounds and gone in the odd
    // ones, so each gap is much shorter than the time the warning is held.
    for (int i = 0; i < 300; ++i) {
        h.sim.audio->device(2)->otherStreams =
            i % 2 == 0 ? std::vector<OtherStream>{{"paplay", "bell"}} : std::vector<OtherStream>{};
        h.run(0.1);
        // shown holds the result of the round before. The rounds until the warning first appears
        // are let through; after that it may not be missing once.
        if (shown) {
            ASSERT_FALSE(s.otherSoundText().isEmpty()) << "the warning does not flicker, at " << i;
        }
        shown = !s.otherSoundText().isEmpty();
    }
    EXPECT_TRUE(shown);
    // Over 30 s, one line at the beginning and one for each further ten seconds give four at the
    // most.
    EXPECT_LE(linesWith(s, "Other sound is playing"), 4) << "at most one line in ten seconds";
    // The gaps are too short to count as an end, so the line saying that the other sound has
    // stopped must not appear at all.
    EXPECT_EQ(linesWith(s, "any longer"), 0);

    std::vector<OtherStream> fifty;
    for (int i = 0; i < 50; ++i)
        fifty.push_back({"tone " + std::to_string(i), {}});
    h.sim.audio->device(2)->otherStreams = fifty;
    h.run(0.5);
    // The first three names are written out and the rest are counted: 50 - 3 = 47. Streams without
    // a title have no brackets.
    EXPECT_TRUE(s.otherSoundText().contains("tone 0, tone 1, tone 2 and 47 more")) << s.otherSoundText().toStdString();

    const size_t from = h.rendered();
    // A note is sent while all fifty streams are still there. It must reach the line complete and
    // with nothing else around it.
    h.sendMIDI({0x90, 0x3C, 0x64});
    h.run(0.3);
    EXPECT_EQ(h.decode(from).values(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
}

// The picker says which outputs other programs play to, before the user chooses one.
TEST(AppStateOtherSound, TheDeviceListNamesWhoPlaysWhere) {
    AppStateHarness h;
    h.sim.addHeadphones(2, "Built-in Audio Analog Stereo").otherStreams = {{"Firefox", "YouTube"}, {"Spotify", {}}};
    h.sim.addHeadphones(5, "USB Audio CODEC");
    AppState& s = h.make();
    // Read through the Qt property, as a list of maps, because that is the form in which a view
    // gets it. devices() would return the C++ structures instead.
    const QVariantList devices = s.property("devices").toList();
    ASSERT_EQ(devices.size(), 2);
    // Two programs are joined by "and", and the one without a title stands without brackets. An
    // output nobody else plays to gets an empty string.
    EXPECT_EQ(devices[0].toMap()["others"].toString(), "Firefox (YouTube) and Spotify");
    EXPECT_EQ(devices[1].toMap()["others"].toString(), "");
}

}  // namespace
