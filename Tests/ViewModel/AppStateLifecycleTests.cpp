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

const QString kReady = "Virtual destination ready: Kelvane MIDI Out";
const char* const kDeviceLost =
    "Output device disconnected or sample rate changed. Output stopped; reconnect and restart.";
const char* const kOverflow =
    "MIDI FIFO overflow: batch dropped; tests cancelled and Panic sent. Reduce the input rate.";

SimulatedDevice& addDevice(AppStateHarness& h, AudioDeviceID id, const char* name,
                           std::optional<float> volume = std::nullopt) {
    SimulatedDevice& d = h.sim.addHeadphones(id, name);
    d.volume[0] = volume;
    return d;
}

AppState& makeRunning(AppStateHarness& h) {
    AppState& s = h.make();
    s.start();
    EXPECT_TRUE(h.runUntil([&] { return s.running(); }, 1.0)) << s.status().toStdString();
    return s;
}

std::string selectedName(const AppState& s) {
    for (const auto& d : s.devices()) {
        if (d.id == s.selectedDevice())
            return d.name;
    }
    return {};
}

// ---- Construction and the virtual destination -------------------------------

TEST(AppStateLifecycle, DestinationFailureIsStatusAndLogAndBlocksStart) {
    struct Case {
        OSStatus client;
        OSStatus destination;
        QString text;
    };
    const Case cases[] = {
        {-19, kNoErr, "Create MIDI client failed: No such device (-19)."},
        {kNoErr, -10830, "Create virtual MIDI destination failed: error -10830."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        AppStateHarness h;
        h.sim.addHeadphones();
        h.sim.midi->clientCreateStatus = c.client;
        h.sim.midi->destinationCreateStatus = c.destination;
        AppState& s = h.make();
        EXPECT_EQ(s.status(), c.text);
        EXPECT_EQ(s.log(), QStringList{c.text});
        EXPECT_FALSE(s.portReady());
        EXPECT_FALSE(h.sim.midi->hasDestination(AppStateHarness::kDestination));

        s.start();
        h.run(1.0);
        EXPECT_FALSE(s.running());
        EXPECT_FALSE(s.busy());
        EXPECT_EQ(s.status(), c.text);
        EXPECT_EQ(h.count("create"), 0);
    }
}

TEST(AppStateLifecycle, DestinationInputReachesTheOutput) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    EXPECT_TRUE(s.portReady());
    EXPECT_EQ(s.log(), QStringList{kReady});
    EXPECT_TRUE(h.sim.midi->hasDestination(AppStateHarness::kDestination));

    s.start();
    ASSERT_TRUE(h.runUntil([&] { return s.running(); }, 1.0));
    EXPECT_TRUE(h.sendMIDI({0x90, 0x3C, 0x64}));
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
    h.sim.midi->clientCreateStatus = -19;
    ASSERT_TRUE(h.runUntil([&] { return !s.portReady(); }, 3.0));
    EXPECT_FALSE(h.sim.midi->hasDestination(AppStateHarness::kDestination));
    EXPECT_TRUE(s.log().contains(AppState::kPortLostMessage));
    EXPECT_TRUE(s.running()) << "the output does not depend on the destination";
    EXPECT_TRUE(s.startStopEnabled()) << "Stop stays available";
    h.run(6.0);
    EXPECT_EQ(s.log().count("Create MIDI client failed: No such device (-19)."), 1) << "one report per cause";

    h.sim.midi->alive = true;
    h.sim.midi->clientCreateStatus = kNoErr;
    ASSERT_TRUE(h.runUntil([&] { return s.portReady(); }, 3.0));
    EXPECT_EQ(s.log().count(kReady), 2);
    const size_t from = h.rendered();
    EXPECT_TRUE(h.sendMIDI({0x90, 0x3C, 0x64}));
    h.run(0.3);
    EXPECT_EQ(h.decode(from).values(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));

    s.stop();
    ASSERT_TRUE(h.runUntil([&] { return !s.running() && !s.busy(); }, 3.0));
    // Stopped, the destination gone again: nothing to start for.
    h.sim.midi->alive = false;
    h.sim.midi->clientCreateStatus = -19;
    ASSERT_TRUE(h.runUntil([&] { return !s.portReady(); }, 3.0));
    EXPECT_EQ(s.log().count(AppState::kPortLostMessage), 2);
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
    EXPECT_EQ(h.count("create"), 0);  // the engine starts on the transport queue

    h.runReady();
    EXPECT_TRUE(s.running());
    EXPECT_FALSE(s.busy());
    EXPECT_TRUE(h.takesInput());

    s.stop();
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(s.busy());
    EXPECT_EQ(s.status(), "Sending Panic, then stopping…");

    ASSERT_TRUE(h.runUntil([&] { return !s.busy(); }, 2.0));
    EXPECT_FALSE(s.running());
    EXPECT_EQ(s.status(), "Output stopped");
    EXPECT_EQ(h.lastLog(), "Panic sent; output stopped.");
    EXPECT_EQ(h.count("dispose"), 1);
    EXPECT_FALSE(h.takesInput());

    // The user may start again.
    s.start();
    ASSERT_TRUE(h.runUntil([&] { return s.running(); }, 1.0));
    EXPECT_EQ(h.count("create"), 2);
}

TEST(AppStateLifecycle, StartReportsRateAndDevice) {
    struct Case {
        int64_t rate;
        AudioDeviceID device;
        QString status;
        QString line;
    };
    const Case cases[] = {
        {96000, 2, "Running 96 kHz stereo", "Output started at 96000 Hz; device 2."},
        {192000, 2, "Running 192 kHz stereo", "Output started at 192000 Hz; device 2."},
        {96000, 73, "Running 96 kHz stereo", "Output started at 96000 Hz; device 73."},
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
        EXPECT_EQ(h.sim.audio->device(c.device)->nominalRate, static_cast<double>(c.rate));
    }
}

TEST(AppStateLifecycle, FailingStartReportsAndLeavesStopped) {
    struct Case {
        const char* name;
        std::function<void(AppStateHarness&)> breakIt;
        QString text;
    };
    const Case cases[] = {
        {"no output component", [](AppStateHarness& h) { h.sim.audio->outputComponentAvailable = false; },
         "No audio output is available: this build has no audio backend."},
        {"rate never switches", [](AppStateHarness& h) { h.sim.audio->device(2)->switchAfterReads = -1; },
         "The device did not switch to 96000 Hz. Pick a device and rate it supports, or end the program that holds "
              "it at another rate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = h.make();
        c.breakIt(h);
        s.start();
        ASSERT_TRUE(h.runUntil([&] { return !s.busy(); }, 1.0));
        EXPECT_EQ(s.status(), c.text);
        EXPECT_FALSE(s.busy());
        EXPECT_FALSE(s.running());
        EXPECT_EQ(s.log().back(), c.text);
        EXPECT_FALSE(h.takesInput());
    }
}

// A refused call changes nothing, signals nothing and logs nothing.
TEST(AppStateLifecycle, RefusedCallsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(AppStateHarness&, AppState&)> reach;  // brings the adapter into the state
        std::function<void(AppState&)> call;
        bool runningAfterwards;
        int engineStarts;
        bool noPort = false;
    };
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
            h.sim.midi->clientCreateStatus = -19;
        AppState& s = h.make();
        c.reach(h, s);
        const QString status = s.status();
        const QStringList log = s.log();
        AllSignals spies(s);
        c.call(s);
        EXPECT_EQ(spies.total(), 0);
        EXPECT_EQ(s.status(), status);
        EXPECT_EQ(s.log(), log);

        h.run(1.0);
        EXPECT_EQ(s.running(), c.runningAfterwards);
        EXPECT_FALSE(s.busy());
        EXPECT_EQ(h.count("create"), c.engineStarts);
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
    ASSERT_EQ(decoded.bytes.size(), 3 + panic.size());
    EXPECT_EQ(findBytes(decoded, {0x90, 0x3C, 0x64}), 0u);
    EXPECT_EQ(findBytes(decoded, panic), 3u);
    EXPECT_TRUE(decoded.warnings.empty());
    // The whole last frame (ten bits) was on the line before the line was logged.
    const double samplesPerBit = h.outRate / 31250.0;
    EXPECT_LE(static_cast<double>(decoded.bytes.back().startSample) + 10 * samplesPerBit,
              static_cast<double>(loggedAt));
}

TEST(AppStateLifecycle, ShutdownWhileRunningCompletesAfterThePanicDrained) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    h.run(0.05);
    const QStringList log = s.log();
    const qint64 polls = s.polls();

    bool done = false;
    bool onMain = false;
    size_t doneAt = 0;
    s.shutdown([&] {
        done = true;
        onMain = h.main->isCurrent();
        doneAt = h.rendered();
    });
    EXPECT_TRUE(s.busy());
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(s.portReady());
    EXPECT_EQ(s.status(), "Sending Panic before quitting…");
    // The destination is withdrawn first, on the transport's queue.
    h.runReady();
    EXPECT_FALSE(h.sim.midi->hasDestination(AppStateHarness::kDestination));

    // Nothing renders, so the Panic cannot leave and the completion waits.
    h.sim.scheduler.advanceSeconds(1.0);
    EXPECT_FALSE(done);

    ASSERT_TRUE(h.runUntil([&] { return done; }, 2.0));
    EXPECT_TRUE(onMain);
    const DecodedLine decoded = h.decode();
    EXPECT_EQ(decoded.values(), panicSequence());
    EXPECT_LE(static_cast<double>(decoded.bytes.back().startSample) + 10 * h.outRate / 31250.0,
              static_cast<double>(doneAt));
    EXPECT_EQ(h.count("dispose"), 1);
    // Left as they were; no poll runs any more.
    EXPECT_TRUE(s.running());
    EXPECT_EQ(s.log(), log);
    h.run(1.0);
    EXPECT_EQ(s.polls(), polls);
}

TEST(AppStateLifecycle, ShutdownWhileStoppedCompletesPromptlyOnTheMainQueue) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    h.run(0.25);
    const qint64 polls = s.polls();

    bool done = false;
    bool onMain = false;
    s.shutdown([&] {
        done = true;
        onMain = h.main->isCurrent();
    });
    EXPECT_FALSE(done);
    const uint64_t at = h.sim.clock->now();
    h.runReady();
    EXPECT_TRUE(done);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(h.sim.clock->now(), at);
    EXPECT_FALSE(h.sim.midi->hasDestination(AppStateHarness::kDestination));
    h.run(1.0);
    EXPECT_EQ(s.polls(), polls);
}

// ---- Polls --------------------------------------------------------------------

TEST(AppStatePolls, IdlePollsAssignNothing) {
    AppStateHarness h;
    addDevice(h, 2, "Headphones", 0.5f);
    AppState& s = h.make();
    h.run(0.05);
    AllSignals spies(s);
    h.run(5.0);  // two device checks included
    EXPECT_EQ(s.polls(), 50);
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
    h.run(0.1);
    EXPECT_TRUE(s.activity());
    EXPECT_EQ(s.received(), 3u);
    h.run(0.1);
    EXPECT_FALSE(s.activity());
    h.run(1.0);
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
    const auto line = [](int n) {
        char text[16];
        std::snprintf(text, sizeof text, "IN   %02X %02X", n >> 8, n & 0xFF);
        return QString(text);
    };
    QSignalSpy logSpy(&s, &AppState::logChanged);
    for (int poll = 0; poll < 10; ++poll) {
        for (int i = 0; i < 25; ++i) {
            const int n = poll * 25 + i;
            h.sendMIDI({static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)});
        }
        h.run(0.1);
    }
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

    const std::vector<uint8_t> batch(40000, 0xF8);
    h.sim.midi->send(AppStateHarness::kDestination, {{0, batch}, {0, batch}});
    h.run(0.15);
    EXPECT_EQ(s.status(), kOverflow);
    EXPECT_EQ(h.lastLog(), kOverflow);
    EXPECT_FALSE(s.repeating());
    EXPECT_TRUE(s.running());
    EXPECT_FALSE(s.busy());
    EXPECT_EQ(s.dropped(), 40000u);
    h.run(1.0);
    EXPECT_EQ(s.log().count(kOverflow), 1);
    EXPECT_TRUE(s.running());
}

TEST(AppStatePolls, DeviceLossStopsOutputWithinTwoSecondsWithoutPanic) {
    struct Case {
        const char* name;
        std::function<void(AppStateHarness&)> lose;
    };
    const Case cases[] = {
        {"unplugged", [](AppStateHarness& h) { h.sim.audio->unplug(2); }},
        {"rate changed", [](AppStateHarness& h) { h.sim.audio->device(2)->nominalRate = 44100.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        h.sim.addHeadphones();
        AppState& s = makeRunning(h);
        s.toggleDiagnostic();
        h.run(0.3);
        c.lose(h);
        ASSERT_TRUE(h.runUntil([&] { return !s.running(); }, 2.0));
        EXPECT_FALSE(s.busy());
        EXPECT_FALSE(s.repeating());
        EXPECT_EQ(s.status(), kDeviceLost);
        EXPECT_EQ(h.lastLog(), kDeviceLost);
        EXPECT_EQ(h.count("dispose"), 1);
        EXPECT_FALSE(h.takesInput());
        const DecodedLine decoded = h.decode();
        EXPECT_EQ(findBytes(decoded, {0x90, 0x3C, 0x64}), 0u);  // the loop did play
        EXPECT_EQ(findBytes(decoded, {0xB0, 0x7B, 0x00}), std::string::npos);
        EXPECT_EQ(findBytes(decoded, {0xB0, 0x78, 0x00}), std::string::npos);
        // Stays stopped.
        h.run(3.0);
        EXPECT_FALSE(s.running());
        EXPECT_EQ(h.count("create"), 1);
    }
}

// What the MIDI service or the audio server lost before the adapter saw it is
// said in the log at the next check, once per loss, with the number.
TEST(AppStatePolls, LossesBeforeTheAdapterAreLoggedOnce) {
    AppStateHarness h;
    h.sim.addHeadphones();
    h.sim.audio->device(2)->dropouts = 4;  // before the start: not this run's
    AppState& s = makeRunning(h);
    h.run(2.1);
    for (const QString& line : s.log())
        EXPECT_FALSE(line.contains("lost")) << line.toStdString();
    EXPECT_EQ(s.lossText(), "");

    h.sim.midi->dropped = 7;
    h.sim.audio->device(2)->dropouts = 6;
    h.run(2.0);
    QStringList lines = s.log();
    EXPECT_EQ(lines.filter("7 MIDI events were lost before the adapter could take them").size(), 1);
    EXPECT_EQ(lines.filter("The audio server missed 2 cycles").size(), 1);
    EXPECT_EQ(s.lossText(), "7 MIDI events lost before the adapter · 2 audio dropouts");
    h.sim.midi->dropped = 8;
    h.sim.audio->device(2)->dropouts = 7;
    h.run(2.0);
    EXPECT_EQ(s.lossText(), "8 MIDI events lost before the adapter · 3 audio dropouts");
    lines = s.log();
    h.run(2.0);
    EXPECT_EQ(s.log().size(), lines.size()) << "nothing new was lost";
}

TEST(AppStatePolls, DevicesAreRelistedOnlyWhileStoppedAndIdle) {
    AppStateHarness h;
    addDevice(h, 2, "Headphones", 1.0f);
    AppState& s = makeRunning(h);
    QSignalSpy devices(&s, &AppState::devicesChanged);

    // Running: the volume follows, the list does not.
    addDevice(h, 9, "USB Audio");
    h.sim.audio->device(2)->volume[0] = 0.5f;
    ASSERT_TRUE(h.runUntil([&] { return s.outputVolume().volume == 0.5f; }, 2.0));
    h.run(2.5);
    EXPECT_EQ(s.devices().size(), 1u);

    // Stopping, held up because nothing renders: still no re-listing.
    s.stop();
    h.sim.audio->device(2)->volume[0] = 0.25f;
    h.sim.scheduler.advanceSeconds(2.5);
    ASSERT_TRUE(s.busy());
    EXPECT_EQ(s.outputVolume().volume, 0.25f);
    EXPECT_EQ(s.devices().size(), 1u);
    EXPECT_EQ(devices.count(), 0);

    ASSERT_TRUE(h.runUntil([&] { return !s.busy(); }, 1.0));
    ASSERT_TRUE(h.runUntil([&] { return s.devices().size() == 2; }, 2.0));
    EXPECT_EQ(devices.count(), 1);
}

// What came in adds up with what became of it, across an overflow, the stop
// and input while stopped; the window keeps the totals after the stop.
TEST(AppStatePolls, CountersAddUpAndKeepTheirTotalsAfterStop) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = makeRunning(h);
    auto addsUp = [&] { return s.received() + s.restored() == s.sent() + s.queued() + s.dropped() + s.flushed(); };
    h.sendMIDI({0x90, 0x3C, 0x64});
    const std::vector<uint8_t> batch(40000, 0xF8);
    h.sim.midi->send(AppStateHarness::kDestination, {{0, batch}, {0, batch}});
    h.run(0.3);
    EXPECT_EQ(s.received(), 80003u);
    // The second batch does not fit beside the first: refused whole, and the
    // overflow's Panic flushes what was still queued.
    EXPECT_EQ(s.dropped(), 40000u);
    EXPECT_GT(s.flushed(), 0u);
    EXPECT_TRUE(addsUp());

    s.stop();
    ASSERT_TRUE(h.runUntil([&] { return !s.running(); }, 2.0));
    h.run(0.1);
    const quint64 sent = s.sent();
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.received(), 80003u);
    EXPECT_TRUE(addsUp());

    // Input goes on being counted while stopped, as dropped.
    h.sendMIDI({0xF8});
    h.run(0.1);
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
        std::optional<AudioDeviceID> defaultDevice;
        AudioDeviceID selected;
    };
    const Case cases[] = {
        {"stored name, not the default", Value{std::string("USB Audio")}, 5, 7},
        {"name compared exactly", Value{std::string("usb audio")}, 5, 5},
        {"stored name not listed", Value{std::string("Gone")}, 5, 5},
        {"not listed, no default", Value{std::string("Gone")}, std::nullopt, 2},
        {"not listed, default not listed", Value{std::string("Gone")}, 99, 2},
        {"no stored name", std::nullopt, 7, 7},
        {"stored name not text", Value{int64_t{7}}, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        addDevice(h, 2, "Headphones");
        addDevice(h, 5, "MacBook Pro Speakers");
        addDevice(h, 7, "USB Audio");
        h.sim.audio->defaultDevice = c.defaultDevice;
        if (c.storedName)
            h.store->setValue("settings.deviceName", *c.storedName);
        AppState& s = h.make();
        EXPECT_EQ(s.devices().size(), 3u);
        EXPECT_EQ(s.selectedDevice(), c.selected);
        EXPECT_EQ(h.store->value("settings.deviceName"), Value{selectedName(s)});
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
    EXPECT_EQ(h.store->writes("settings.deviceName"), 0);

    s.start();
    h.run(0.5);
    EXPECT_FALSE(s.running());
    EXPECT_FALSE(s.busy());
    EXPECT_EQ(s.log().back(), s.status());
}

TEST(AppStateDevices, HeadphonesRule) {
    struct Case {
        const char* selected;
        const char* headphones;
        bool listedAtLaunch;
        bool switches;
        // What the platform says each plays through, where it says.
        OutputForm selectedForm = OutputForm::unknown;
        OutputForm headphonesForm = OutputForm::unknown;
    };
    const Case cases[] = {
        {"MacBook Pro Speakers", "External Headphones", false, true},
        {"Built-in Speakers", "external headphones", false, true},
        {"Internal Speakers", "EXTERNAL HEADPHONES", false, true},
        {"MacBook Pro Speakers", "External Headphones", true, false},
        {"Speakers", "External Headphones", false, false},
        {"USB Speakers", "External Headphones", false, false},
        {"MacBook Pro Speakers", "USB Headset", false, true},
        {"MacBook Pro Speakers", "USB Audio", false, false},
        {"Built-in Audio Analog Stereo", "Jabra EVOLVE 20 Mono", false, true, OutputForm::speakers,
         OutputForm::headset},
        {"Built-in Audio Analog Stereo", "Jabra EVOLVE 20 Mono", false, false, OutputForm::headphones,
         OutputForm::headset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selected) + " / " + c.headphones + (c.listedAtLaunch ? " at launch" : ""));
        AppStateHarness h;
        addDevice(h, 5, c.selected).form = c.selectedForm;
        h.sim.audio->defaultDevice = 5;
        if (c.listedAtLaunch)
            addDevice(h, 7, c.headphones, 0.75f).form = c.headphonesForm;
        AppState& s = h.make();
        ASSERT_EQ(s.selectedDevice(), 5u);
        h.run(0.5);
        if (!c.listedAtLaunch)
            addDevice(h, 7, c.headphones, 0.75f).form = c.headphonesForm;
        if (c.switches) {
            ASSERT_TRUE(h.runUntil([&] { return s.selectedDevice() == 7; }, 2.0));
            EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string(c.headphones)});
            EXPECT_EQ(s.outputVolume().volume, 0.75f);
        } else {
            h.run(4.5);
            EXPECT_EQ(s.devices().size(), 2u);
            EXPECT_EQ(s.selectedDevice(), 5u);
            EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string(c.selected)});
        }
    }
}

TEST(AppStateDevices, UnpluggedSelectionMovesToTheDefaultElseTheFirst) {
    struct Case {
        std::optional<AudioDeviceID> defaultDevice;
        AudioDeviceID movesTo;
        const char* name;
    };
    const Case cases[] = {
        {5, 5, "MacBook Pro Speakers"},
        {std::nullopt, 7, "USB Audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        addDevice(h, 2, "Headphones");
        addDevice(h, 7, "USB Audio");
        addDevice(h, 5, "MacBook Pro Speakers");
        h.sim.audio->defaultDevice = c.defaultDevice;
        h.store->setValue("settings.deviceName", std::string("Headphones"));
        AppState& s = h.make();
        ASSERT_EQ(s.selectedDevice(), 2u);
        h.run(0.3);
        h.sim.audio->unplug(2);
        ASSERT_TRUE(h.runUntil([&] { return s.selectedDevice() == c.movesTo; }, 2.0));
        EXPECT_EQ(s.devices().size(), 2u);
        EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string(c.name)});
    }
}

TEST(AppStateDevices, PickerStoresTheNameAndRefreshesVolume) {
    AppStateHarness h;
    SimulatedDevice& headphones = addDevice(h, 2, "Headphones", 0.25f);
    headphones.rateRanges = {{44100.0, 96000.0}};
    headphones.mute[0] = true;
    addDevice(h, 5, "MacBook Pro Speakers");
    h.sim.audio->defaultDevice = 5;
    AppState& s = h.make();
    ASSERT_EQ(s.selectedDevice(), 5u);
    EXPECT_EQ(s.outputVolume(), OutputVolumeStatus{});
    QSignalSpy volume(&s, &AppState::outputVolumeChanged);

    s.setSelectedDevice(2);
    EXPECT_EQ(h.store->value("settings.deviceName"), Value{std::string("Headphones")});
    EXPECT_EQ(s.outputVolume(), (OutputVolumeStatus{0.25f, true}));
    EXPECT_EQ(s.outputVolumePercent(), 25);
    EXPECT_TRUE(s.outputMuted());
    EXPECT_EQ(s.supportedRates(), std::vector<int64_t>{96000});
    EXPECT_EQ(volume.count(), 1);

    // Used at the next start.
    s.start();
    h.runReady();
    EXPECT_EQ(h.lastLog(), "Output started at 96000 Hz; device 2.");
}

TEST(AppStateDevices, VolumePercentRoundsHalvesAway) {
    struct Case {
        std::optional<float> volume;
        std::optional<int> percent;
    };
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
    std::function<void(AppStateHarness&)> setUp;
    // Before the start is asked for; the port's MIDI service comes back (if it
    // was away) only after the request.
    bool serviceAwayAtFirst;
    bool runs;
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
             addDevice(h, 2, "Headphones").rateRanges = {{48000, 48000}};
         },
         false, false, "The adapter did not start by itself: the selected output does not offer 96 kHz."},
        {"output fails",
         [](AppStateHarness& h) {
             addDevice(h, 2, "Headphones");
             h.sim.audio->failures[OutputStep::start] = -16;
         },
         false, false, "Start audio failed: Device or resource busy (-16)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness h;
        c.setUp(h);
        if (c.serviceAwayAtFirst)
            h.sim.midi->clientCreateStatus = -111;
        AppState& s = h.make();
        s.startWhenReady();
        h.run(0.5);
        if (c.serviceAwayAtFirst) {
            EXPECT_FALSE(s.running());
            h.sim.midi->clientCreateStatus = kNoErr;
        }
        h.runUntil([&] { return s.running(); }, 3.0);
        EXPECT_EQ(s.running(), c.runs);
        EXPECT_EQ(s.status().toStdString(), c.status);
        EXPECT_EQ(s.statusIsError(), !c.runs);
        EXPECT_EQ(h.lastLog(), c.runs ? "Output started at 96000 Hz; device 2." : c.status);
        // Asked once: nothing starts later by itself.
        if (!c.runs) {
            h.sim.audio->failures.clear();
            h.run(2.5);
            EXPECT_FALSE(s.running());
        }
    }
}

TEST(AppStateStartByItself, TheSettingIsKept) {
    AppStateHarness h;
    AppState& s = h.make();
    EXPECT_FALSE(s.startOnLaunch());
    s.setStartOnLaunch(true);
    EXPECT_EQ(h.store->boolean("settings.startOnLaunch"), true);
    EXPECT_TRUE(Settings(h.store).startOnLaunch());
}

}  // namespace
