// What the polls count: the counters and their line, the activity lights,
// losses before the adapter, the monitor's lines and the log's limit.
#include "AppStateHarness.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

const QString kReady = "Virtual destination ready: Kelvane MIDI Out";

// The window's counter line adds up as the counters do.
TEST(Traffic, CounterTextAddsUp) {
    AppStateHarness h;
    h.sim.addHeadphones();
    h.store->setValue("settings.messageIntervalMS", 0.0);
    AppState& s = h.make();
    EXPECT_EQ(s.traffic()->counterText(), "0 bytes in · 0 sent · 0 queued · 0 dropped · 0 flushed by Panic");
    s.adapter()->start();
    h.runReady();
    // Running status, then a stray end of system exclusive.
    h.sendMIDI({0x90, 0x3C, 0x64, 0x3E, 0x64});
    h.sendMIDI({0xF7});
    h.run(0.3);
    EXPECT_EQ(s.traffic()->counterText(), "6 bytes in (+1 running status) · 6 sent · 0 queued · 1 dropped · 0 flushed by Panic");
}

TEST(Traffic, ActivityRisesWithInputAndFallsAtTheNextPoll) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    h.run(0.05);
    QSignalSpy in(s.traffic(), &Traffic::midiInChanged);
    QSignalSpy out(s.traffic(), &Traffic::midiOutChanged);
    QSignalSpy counters(s.traffic(), &Traffic::countersChanged);

    h.sendMIDI({0x90, 0x3C, 0x64});  // counted although output is stopped
    h.run(0.1);
    EXPECT_TRUE(s.traffic()->midiIn());
    EXPECT_FALSE(s.traffic()->midiOut()) << "nothing goes out while stopped";
    EXPECT_EQ(s.traffic()->received(), 3u);
    h.run(0.1);
    EXPECT_FALSE(s.traffic()->midiIn());
    h.run(1.0);
    EXPECT_EQ(in.count(), 2);
    EXPECT_EQ(out.count(), 0);
    EXPECT_EQ(counters.count(), 1);
    EXPECT_EQ(s.traffic()->received(), 3u);
    EXPECT_EQ(s.log()->lines().back(), "IN   90 3C 64");

    // Running: what comes in goes out, and both lights show it.
    s.adapter()->start();
    h.run(0.2);
    h.sendMIDI({0x90, 0x3C, 0x64});
    h.run(0.1);
    EXPECT_TRUE(s.traffic()->midiIn());
    ASSERT_TRUE(h.runUntil([&] { return s.traffic()->midiOut(); }, 0.2));
    h.run(0.3);
    EXPECT_FALSE(s.traffic()->midiIn());
    EXPECT_FALSE(s.traffic()->midiOut());
}

TEST(Traffic, MonitorLinesKeepTheNewest200) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    h.run(0.05);
    const auto line = [](int n) {
        char text[16];
        std::snprintf(text, sizeof text, "IN   %02X %02X", n >> 8, n & 0xFF);
        return QString(text);
    };
    QSignalSpy logSpy(s.log(), &LogModel::rowsInserted);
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
    EXPECT_EQ(s.log()->lines(), expected);
    EXPECT_EQ(logSpy.count(), 10);  // one insertion per poll that brought lines
}

// What the MIDI system or the line lost is said in the log at the next check,
// once per loss, with the number.
TEST(Traffic, LossesBeforeTheAdapterAreLoggedOnce) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    h.run(2.1);
    for (const QString& line : s.log()->lines())
        EXPECT_FALSE(line.contains("lost")) << line.toStdString();
    EXPECT_EQ(s.traffic()->lossText(), "");

    h.sim.midi->lost = 7;
    h.sim.audio->line()->miss(2);
    h.run(2.0);
    QStringList lines = s.log()->lines();
    EXPECT_EQ(lines.filter("7 MIDI events were lost before the adapter could take them").size(), 1);
    EXPECT_EQ(lines.filter("The audio server missed 2 cycles").size(), 1);
    EXPECT_TRUE(s.traffic()->lossText().startsWith("7 MIDI events lost before the adapter · 2 audio dropouts since "))
        << s.traffic()->lossText().toStdString();
    const QString since = s.traffic()->lossText().section(" since ", 1);
    EXPECT_TRUE(QTime::fromString(since, "HH:mm:ss").isValid()) << since.toStdString();
    h.sim.midi->lost = 8;
    h.sim.audio->line()->miss(1);
    h.run(2.0);
    EXPECT_EQ(s.traffic()->lossText(), "8 MIDI events lost before the adapter · 3 audio dropouts since " + since)
        << "since the first loss";
    lines = s.log()->lines();
    h.run(2.0);
    EXPECT_EQ(s.log()->lines().size(), lines.size()) << "nothing new was lost";
}

// What came in adds up with what became of it, across an overflow, the stop
// and input while stopped; the window keeps the totals after the stop.
TEST(Traffic, CountersAddUpAndKeepTheirTotalsAfterStop) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    auto addsUp = [&] { return s.traffic()->received() + s.traffic()->restored() == s.traffic()->sent() + s.traffic()->queued() + s.traffic()->dropped() + s.traffic()->flushed(); };
    h.sendMIDI({0x90, 0x3C, 0x64});
    const std::vector<uint8_t> batch(40000, 0xF8);
    h.sim.midi->send(AppStateHarness::kDestination, {{0, batch}, {0, batch}});
    h.run(0.3);
    EXPECT_EQ(s.traffic()->received(), 80003u);
    // The second batch does not fit beside the first: refused whole, and the
    // overflow's Panic flushes what was still queued.
    EXPECT_EQ(s.traffic()->dropped(), 40000u);
    EXPECT_GT(s.traffic()->flushed(), 0u);
    EXPECT_TRUE(addsUp());

    s.adapter()->stop();
    ASSERT_TRUE(h.runUntil([&] { return !s.adapter()->running(); }, 2.0));
    h.run(0.1);
    const quint64 sent = s.traffic()->sent();
    EXPECT_EQ(s.traffic()->queued(), 0u);
    EXPECT_EQ(s.traffic()->received(), 80003u);
    EXPECT_TRUE(addsUp());

    // Input goes on being counted while stopped, as dropped.
    h.sendMIDI({0xF8});
    h.run(0.1);
    EXPECT_EQ(s.traffic()->received(), 80004u);
    EXPECT_EQ(s.traffic()->dropped(), 40001u);
    EXPECT_EQ(s.traffic()->sent(), sent);
    EXPECT_TRUE(addsUp());
}

TEST(Log, AppendKeeps200LinesDroppingTheOldest) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.make();
    for (int i = 0; i < 199; ++i)
        s.log()->append(QString("line %1").arg(i));
    ASSERT_EQ(s.log()->lines().size(), 200);
    EXPECT_EQ(s.log()->lines().front(), kReady);
    s.log()->append("line 199");
    EXPECT_EQ(s.log()->lines().size(), 200);
    EXPECT_EQ(s.log()->lines().front(), "line 0");
    EXPECT_EQ(s.log()->lines().back(), "line 199");
    s.log()->clear();
    EXPECT_TRUE(s.log()->lines().isEmpty());
}

}  // namespace
