#include "KVEngineRecord.h"
#include "TransportHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

void receive(TransportHarness& h, const Bytes& bytes, bool test = false, uint64_t time = 0) {
    if (test)
        h.sendTest(bytes);
    else
        h.send(bytes, time);
}

std::vector<std::string> monitorLines(TransportHarness& h) {
    return h.snapshot().monitor;
}

// Position of `needle` as a contiguous run in the decoded bytes, or npos.
size_t find(const std::vector<DecodedByte>& decoded, const Bytes& needle, size_t from = 0) {
    for (size_t i = from; i + needle.size() <= decoded.size(); ++i) {
        bool match = true;
        for (size_t j = 0; j < needle.size() && match; ++j)
            match = decoded[i + j].byte == needle[j];
        if (match)
            return i;
    }
    return std::string::npos;
}

Bytes panicBytes() {
    Bytes b;
    for (uint32_t w = 0; w < KV_PANIC_BYTES; ++w)
        b.push_back(kv::panicByte(w).byte);
    return b;
}

TEST(TransportReceive, MonitorLines) {
    struct Case {
        Bytes bytes;
        bool test;
        std::string line;
    };
    Bytes fortyNine(49, 0xAB);
    std::string pairs48;
    for (int i = 0; i < 48; ++i)
        pairs48 += i == 0 ? "AB" : " AB";
    const std::vector<Case> cases = {
        {{0x90, 0x3C, 0x64}, false, "IN   90 3C 64"},
        {{0x90, 0x3C, 0x64}, true, "TEST 90 3C 64"},
        {{}, false, "IN   "},
        {Bytes(48, 0xAB), false, "IN   " + pairs48},
        {fortyNine, false, "IN   " + pairs48 + " \u2026"},
    };
    TransportHarness h;
    h.start();
    for (const auto& c : cases) {
        receive(h, c.bytes, c.test);
        EXPECT_EQ(monitorLines(h), std::vector<std::string>{c.line});
    }
}

TEST(TransportReceive, FortyLinesBetweenCollectionsButEveryByteCounted) {
    TransportHarness h;
    h.start();
    for (int i = 0; i < 41; ++i)
        receive(h, {0xF8});
    const Transport::Snapshot c = h.snapshot();
    EXPECT_EQ(c.monitor.size(), 40u);
    EXPECT_EQ(c.received, 41u);
    EXPECT_EQ(c.queued, 41u);
}

TEST(TransportReceive, BeforeStartAndAfterStopCountedButNotForwarded) {
    TransportHarness h;
    receive(h, {0x90, 0x3C, 0x64});
    h.start();
    h.transport->halt();
    receive(h, {0x90, 0x3C, 0x64});
    const Transport::Snapshot c = h.snapshot();
    EXPECT_EQ(c.received, 6u);
    EXPECT_EQ(c.monitor.size(), 2u);
    EXPECT_EQ(c.queued, 0u);
    EXPECT_EQ(c.dropped, 6u);
    EXPECT_FALSE(c.running);
}

TEST(TransportReceive, TimeZeroIsStampedNowAndOtherTimesKept) {
    TransportHarness h;
    h.start();
    const double now = h.seconds();
    receive(h, {0xF8}, false, 0);
    receive(h, {0xF8}, false, h.sim.clock->now() + hostTicks(0.010));
    h.run(0.02);
    const std::vector<uint8_t> levels = lineLevels(h.out.left, h.out.right);
    const std::vector<DecodedByte> decoded = h.decode().bytes;
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_NEAR(static_cast<double>(frameStart(levels, decoded[0].startSample)),
                static_cast<double>(h.sampleAt(now)), 1.0);
    EXPECT_NEAR(static_cast<double>(frameStart(levels, decoded[1].startSample)),
                static_cast<double>(h.sampleAt(now + 0.010)), 1.0);
}

// A packet without a time stamp, as the ALSA sequencer delivers them, is drawn
// at its arrival plus the latency the output states, wherever in the period
// it arrived: the spacing of what a player sent survives to the sample.
struct ArrivalCase {
    double latencyPeriods;
    uint64_t marginTicks;
};

class ArrivalTiming : public testing::TestWithParam<ArrivalCase> {};

TEST_P(ArrivalTiming, UnstampedPacketsLandAtTheirArrivalPlusTheStatedLatency) {
    TransportHarness h;
    constexpr uint32_t kFrames = 64;
    const double ticksPerFrame = 1e9 / static_cast<double>(h.rate);
    const uint64_t period = static_cast<uint64_t>(kFrames * ticksPerFrame);
    const uint64_t latency = static_cast<uint64_t>(GetParam().latencyPeriods * static_cast<double>(period)) +
                             GetParam().marginTicks;
    h.sim.audio->eventLatency = latency;
    h.start();
    const MIDIVirtualPort::Receive& forward = h.input;
    SimulatedLine* unit = h.sim.audio->line();
    const uint64_t origin = h.outputOrigin;
    auto bufferTime = [&](uint64_t k) { return origin + static_cast<uint64_t>(std::llround(k * kFrames * ticksPerFrame)); };

    // One Note On every 32 buffers, each arriving a seventh of a period further into its buffer.
    constexpr int kArrivals = 14;
    std::vector<uint64_t> arrivals;
    for (uint64_t k = 0; k < 32 * kArrivals + 64; ++k) {
        h.sim.clock->set(bufferTime(k));
        h.sim.scheduler.runReady();
        unit->pull(kFrames, h.out.left, h.out.right, false);
        if (k % 32 == 0 && arrivals.size() < kArrivals) {
            const uint64_t at = bufferTime(k) + period * arrivals.size() / 7 % period;
            h.sim.clock->set(at);
            forward(Bytes{0x90, static_cast<uint8_t>(60 + arrivals.size()), 100}, 0);
            h.sim.scheduler.runReady();
            arrivals.push_back(at);
        }
    }

    const std::vector<uint8_t> levels = lineLevels(h.out.left, h.out.right);
    const std::vector<DecodedByte> decoded = h.decode().bytes;
    std::vector<uint64_t> starts;
    for (const DecodedByte& b : decoded) {
        if (b.byte == 0x90)
            starts.push_back(frameStart(levels, b.startSample));
    }
    ASSERT_EQ(starts.size(), arrivals.size());
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const double expected = static_cast<double>(arrivals[i] + latency - origin) / ticksPerFrame;
        EXPECT_NEAR(static_cast<double>(starts[i]), expected, 1.0) << "arrival " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Latencies, ArrivalTiming,
                         testing::Values(ArrivalCase{1.0, 0}, ArrivalCase{1.0, 1'000'000}, ArrivalCase{4.0, 1'000'000}));

TEST(TransportReceive, RunningStatusSurvivesTestBatchesInBetween) {
    TransportHarness h;
    h.start();
    receive(h, {0x90, 0x3C, 0x64});
    receive(h, {0x91, 0x40, 0x64}, true);
    receive(h, {0x3E, 0x64});  // running status of the application stream
    h.run(0.02);
    EXPECT_EQ(h.decode().values(), (Bytes{0x90, 0x3C, 0x64, 0x91, 0x40, 0x64, 0x90, 0x3E, 0x64}));
}

TEST(TransportReceive, OverflowDropsTheBatchAndSendsPanic) {
    TransportHarness h;
    h.start();
    // A scale under way, whose later notes must lapse.
    h.transport->playTest(TestPattern(TestPattern::scale).events(0), false, 0);
    h.run(0.01);
    h.fillLine();
    receive(h, {0x90});  // leaves the application parser mid-message
    const uint64_t droppedBefore = h.snapshot().dropped;
    receive(h, {0x3C, 0x64, 0x90, 0x3E, 0x64});
    const Transport::Snapshot c = h.snapshot();
    EXPECT_EQ(c.dropped - droppedBefore, 5u);
    EXPECT_EQ(c.error, std::string(Transport::kOverflowMessage));
    EXPECT_TRUE(c.panicking);
    EXPECT_TRUE(c.running);

    // The Panic flushes the line; then nothing half-received completes a
    // message and no later scale note plays.
    h.run(3.0);
    const size_t before = h.decode().bytes.size();
    receive(h, {0x3C, 0x64});
    receive(h, {0x90, 0x40, 0x64});
    h.run(0.02);
    const std::vector<DecodedByte> decoded = h.decode().bytes;
    ASSERT_GE(before, KV_PANIC_BYTES);
    EXPECT_EQ(find(decoded, panicBytes()), before - KV_PANIC_BYTES);
    ASSERT_EQ(decoded.size(), before + 3);
    EXPECT_EQ(decoded[before].byte, 0x90);
    EXPECT_EQ(decoded[before + 1].byte, 0x40);
}

// Under a sustained flood every refused batch would restart the Panic at
// channel 1: each one that starts runs to channel 16 instead, and one more
// follows it for what got through meanwhile.
TEST(TransportReceive, UnderASustainedFloodEveryPanicReachesChannel16) {
    TransportHarness h;
    h.start();
    const auto overflow = [&] {
        h.fillLine();
        const uint64_t dropped = h.snapshot().dropped;
        receive(h, {0x90, 0x3C, 0x64});
        EXPECT_EQ(h.snapshot().dropped, dropped + 3);
    };
    // A refused batch every 5 ms for longer than a Panic takes.
    for (int i = 0; i < 40; ++i) {
        overflow();
        h.run(0.005);
    }
    const Bytes panic = panicBytes();
    const std::vector<DecodedByte> during = h.decode().bytes;
    const size_t first = find(during, panic);
    ASSERT_NE(first, std::string::npos) << "no Panic reached channel 16 during the flood";
    // The owed one started after it, while the flood went on.
    EXPECT_NE(find(during, Bytes(panic.begin(), panic.begin() + 9), first + panic.size()), std::string::npos);
}

// A flood faster than the transport takes it: what waits for the queue stays
// bounded, the rest is refused at the door, counted and answered like an
// overflow of the line.
TEST(TransportReceive, AFloodIsRefusedAtTheHandOffAndCounted) {
    TransportHarness h;
    h.start();
    const MIDIVirtualPort::Receive& forward = h.input;
    constexpr size_t kPacket = 1024;
    constexpr size_t kPackets = 2 * Transport::kHandOffLimitBytes / kPacket;
    for (size_t i = 0; i < kPackets; ++i)
        forward(std::vector<uint8_t>(kPacket, 0xFE), 0);
    EXPECT_LE(h.sim.scheduler.pendingCount(), Transport::kHandOffLimitBytes / kPacket);
    // The line's next cycle answers the refusal.
    h.takeNow();

    const Transport::Snapshot counters = h.snapshot();
    EXPECT_EQ(counters.received, kPackets * kPacket) << "every byte that arrived is counted";
    EXPECT_GE(counters.dropped, Transport::kHandOffLimitBytes);
    EXPECT_EQ(counters.error, std::string(Transport::kOverflowMessage));
    EXPECT_TRUE(counters.panicking);
}

// Whatever happens to them, the bytes that arrived add up: before the start,
// through running status and stray data, refused at the hand-off or by a full
// line, flushed by Panics, cut off by the stop, and after it.
TEST(TransportReceive, EveryByteThatArrivesIsAccountedFor) {
    TransportHarness h;
    const MIDIVirtualPort::Receive& forward = h.input;
    auto addsUp = [&](const char* when) {
        const Transport::Snapshot c = h.snapshot();
        EXPECT_EQ(c.received + c.restored, c.sent + c.queued + c.dropped + c.flushed)
            << when << ": in " << c.received << " restored " << c.restored << " sent " << c.sent << " queued "
            << c.queued << " dropped " << c.dropped << " flushed " << c.flushed;
        return c;
    };

    forward(Bytes{0x90, 60, 100}, 0);
    addsUp("before the start");
    h.start();
    // Running status, a stray data byte and a stray end of system exclusive.
    forward(Bytes{0x90, 60, 100, 62, 100, 64, 100}, 0);
    forward(Bytes{0x80, 60, 0, 0xF7}, 0);
    forward(Bytes{0x40}, 0);
    h.run(0.002);
    Transport::Snapshot c = addsUp("while sending");
    EXPECT_EQ(c.restored, 2u);
    EXPECT_EQ(c.dropped, 3u + 2u) << "the stray bytes, and the Note On before the start";

    // Far more than the line holds: whole batches are refused by the line and
    // at the hand-off, and each overflow's Panic flushes what was queued.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        Bytes batch(1 + rng() % 1200, 0);
        for (size_t j = 0; j < batch.size(); ++j)
            batch[j] = j % 3 == 0 ? static_cast<uint8_t>(0x90 | rng() % 16) : static_cast<uint8_t>(rng() % 128);
        forward(batch, 0);
        if (i % 100 == 0)
            h.run(0.001);
    }
    c = addsUp("during the flood");
    EXPECT_GT(c.flushed, 0u);
    EXPECT_GT(c.dropped, 0u);
    h.run(0.05);
    h.transport->panic();
    h.run(0.01);
    addsUp("after a Panic");

    bool stopped = false;
    h.transport->stop([&] { stopped = true; });
    h.run(1.0);
    ASSERT_TRUE(stopped);
    forward(Bytes{0xC0, 5}, 0);
    c = addsUp("after the stop");
    EXPECT_EQ(c.queued, 0u);
}

TEST(TransportTests, StartingScaleSilencesTheChordFirst) {
    TransportHarness h;
    h.start();
    h.transport->playTest(TestPattern(TestPattern::chord).events(0), false, 0);
    h.run(0.5);
    const double restartAt = h.seconds();
    h.transport->playTest(TestPattern(TestPattern::scale).events(0), false, 0);
    h.run(0.1);
    const auto decoded = h.decode().bytes;
    const Bytes offs = {0x80, 0x3C, 0x00, 0x80, 0x40, 0x00, 0x80, 0x43, 0x00};
    const size_t at = find(decoded, offs);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(find(decoded, {0x90, 0x3C, 0x64, 0x90, 0x40, 0x64, 0x90, 0x43, 0x64}), 0u);
    ASSERT_EQ(decoded.size(), at + offs.size() + 3);
    // The scale's first note follows about 5 ms after the restart.
    const DecodedByte first = decoded[at + offs.size()];
    EXPECT_EQ(first.byte, 0x90);
    EXPECT_NEAR(static_cast<double>(first.startSample), static_cast<double>(h.sampleAt(restartAt + 0.005)), 64.0);
}

TEST(TransportTests, RestartDuringBendResetsNoteAndBend) {
    TransportHarness h;
    h.start();
    h.transport->playTest(TestPattern(TestPattern::bend).events(2), false, 2);
    h.run(0.3);
    h.transport->playTest(TestPattern(TestPattern::single).events(2), false, 2);
    h.sim.scheduler.runReady();
    h.takeNow();
    const auto lines = monitorLines(h);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "TEST 82 3C 00 E2 00 40");
}

TEST(TransportTests, PanicDuringAPatternLetsItLapse) {
    TransportHarness h;
    h.start();
    h.transport->playTest(TestPattern::diagnostic(0), true, 0);
    h.run(0.1);
    monitorLines(h);
    h.transport->panic();
    h.run(5.0);
    EXPECT_TRUE(monitorLines(h).empty());  // no later event, no repeat
    const auto decoded = h.decode().bytes;
    // What was sent: the first Note On, then the complete Panic and nothing after.
    const size_t at = find(decoded, panicBytes());
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(decoded.size(), at + KV_PANIC_BYTES);
    EXPECT_EQ(find(decoded, {0x90, 0x3C, 0x64}), 0u);
}

TEST(TransportTests, PanicWithOutputStoppedIsHarmlessAndLeavesNothingBehind) {
    TransportHarness h;
    receive(h, {0x90, 0x3C});
    h.transport->panic();
    h.run(0.01);
    h.start();
    receive(h, {0x64});  // would complete the Note On had it been kept
    receive(h, {0x90, 0x40, 0x64});
    h.run(0.02);
    EXPECT_EQ(h.decode().values(), (Bytes{0x90, 0x40, 0x64}));
}

// Each round follows the one before after two seconds and the test's lead,
// and is drawn at its own time to the sample.
TEST(TransportTests, DiagnosticLoopRepeatsEveryTwoSecondsAfterTheLead) {
    TransportHarness h(96000, 0.0, 256);
    h.start();
    h.transport->playTest(TestPattern::diagnostic(0), true, 0);
    const double t0 = h.seconds();
    h.run(6.5);
    const std::vector<uint8_t> levels = lineLevels(h.out.left, h.out.right);
    std::vector<double> noteOnTimes;
    const auto decoded = h.decode().bytes;
    for (size_t at = 0; (at = find(decoded, {0x90, 0x3C, 0x64}, at)) != std::string::npos; ++at)
        noteOnTimes.push_back(static_cast<double>(frameStart(levels, decoded[at].startSample)));
    ASSERT_GE(noteOnTimes.size(), 3u);
    // To within a bit: the engine starts a frame on its own bit grid.
    const double bit = 96000.0 / 31250.0;
    EXPECT_NEAR(noteOnTimes[0], static_cast<double>(h.sampleAt(t0 + 0.005)), bit);
    EXPECT_NEAR(noteOnTimes[1], static_cast<double>(h.sampleAt(t0 + 2.010)), bit);
    EXPECT_NEAR(noteOnTimes[2], static_cast<double>(h.sampleAt(t0 + 4.015)), bit);
    // Ends when input is no longer accepted.
    h.transport->halt();
    h.sim.scheduler.advanceSeconds(10.0);
    EXPECT_EQ(h.sim.scheduler.pendingCount(), 0u);
}

// A pattern still scheduled when the output stops must not play into the
// next start.
TEST(TransportTests, StartingOutputLetsAnEarlierPatternLapse) {
    TransportHarness h;
    h.start();
    h.transport->playTest(TestPattern(TestPattern::scale).events(0), false, 0);
    h.transport->halt();
    h.start();
    h.run(3.0);
    EXPECT_TRUE(h.decode().values().empty());
}

TEST(TransportTests, TestWhileNotAcceptingDoesNothing) {
    TransportHarness h;
    h.transport->playTest(TestPattern(TestPattern::single).events(0), false, 0);
    h.sim.scheduler.runReady();
    EXPECT_EQ(h.sim.scheduler.pendingCount(), 0u);
    h.start();
    h.run(1.0);
    EXPECT_TRUE(h.decode().values().empty());
    EXPECT_TRUE(monitorLines(h).empty());
}

struct StopRecord {
    int completions = 0;
    double completedAt = -1;
    double calledAt = -1;
};

// The application's stop sequence on the queue, then one second of virtual time.
StopRecord stopAndRun(TransportHarness& h) {
    StopRecord record;
    h.transport->stop([&] {
        record.completions += 1;
        record.completedAt = h.seconds();
    });
    record.calledAt = h.seconds();
    h.run(1.0);
    return record;
}

TEST(TransportStop, DrainsThePanicThenTearsDown) {
    TransportHarness h(96000, 5.0);
    h.start();
    receive(h, {0x90, 0x3C, 0x64});
    const StopRecord record = stopAndRun(h);
    EXPECT_EQ(record.completions, 1);
    // The Panic takes 47 * 480 + 93 samples after the Note On's spacing; the
    // first check that finds it done is the first 0.05 s step after that, and
    // teardown follows 0.1 s later.
    const double panicEnds = (480.0 + 47 * 480 + 93) / 96000.0;
    const double firstClearCheck = std::ceil(panicEnds / 0.05) * 0.05;
    EXPECT_NEAR(record.completedAt - record.calledAt, firstClearCheck + 0.1, 64.0 / 96000.0 + 1e-6);
    EXPECT_FALSE(h.snapshot().running);
    const auto decoded = h.decode().values();
    ASSERT_GE(decoded.size(), KV_PANIC_BYTES);
    EXPECT_EQ(Bytes(decoded.end() - KV_PANIC_BYTES, decoded.end()), panicBytes());
    EXPECT_EQ(h.sim.audio->events.back(), "close");
}

TEST(TransportStop, VanishedDeviceTearsDownAfterOneTenth) {
    TransportHarness h;
    h.start();
    h.sim.audio->unplug(2);
    const StopRecord record = stopAndRun(h);
    EXPECT_EQ(record.completions, 1);
    EXPECT_NEAR(record.completedAt - record.calledAt, 0.1, 64.0 / 96000.0 + 1e-6);
}

TEST(TransportStop, WithOutputStoppedCompletesAtOnce) {
    TransportHarness h;
    int completions = 0;
    h.transport->stop([&] { completions += 1; });
    // Without moving time: nothing to drain, nothing to tear down.
    h.sim.scheduler.runReady();
    EXPECT_EQ(completions, 1);
    h.run(1.0);
    EXPECT_EQ(completions, 1);
}

TEST(TransportStop, DrainStepsKeepTheTransportAlive) {
    TransportHarness h;
    h.start();
    int completions = 0;
    h.transport->stop([&] { completions += 1; });
    h.input = nullptr;
    std::weak_ptr<Transport> weak = h.transport;
    h.transport.reset();
    h.run(1.0);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(weak.expired());
}

// ---- The virtual destination --------------------------------------------------

constexpr const char* kDestination = "Kelvane MIDI Out";

std::optional<std::string> openPort(TransportHarness& h) {
    std::optional<std::string> result = "no answer";
    h.transport->openPort(kDestination, [&](std::optional<std::string> error) { result = std::move(error); });
    h.sim.scheduler.runReady();
    return result;
}

TEST(TransportPort, PublishedOnceAndItsBytesReachTheLine) {
    TransportHarness h;
    EXPECT_EQ(openPort(h), std::nullopt);
    EXPECT_EQ(openPort(h), std::nullopt);
    EXPECT_EQ(h.sim.midi->inputCount(), 1u);

    h.start();
    ASSERT_TRUE(h.sim.midi->send(kDestination, {{0, {0x90, 0x3C, 0x64}}}));
    h.run(0.05);
    EXPECT_EQ(h.decode().values(), (Bytes{0x90, 0x3C, 0x64}));

    h.transport->closePort();
    h.sim.scheduler.runReady();
    EXPECT_FALSE(h.sim.midi->hasInput(kDestination));
}

TEST(TransportPort, AFailureIsNamedAndTheNextTryCanSucceed) {
    TransportHarness h;
    h.sim.midi->openFailure = errnoError("Create virtual MIDI destination", EEXIST);
    EXPECT_EQ(openPort(h), "Create virtual MIDI destination failed: File exists (-17).");
    EXPECT_EQ(h.sim.midi->inputCount(), 0u) << "nothing is left behind";
    h.sim.midi->openFailure.reset();
    EXPECT_EQ(openPort(h), std::nullopt);
    EXPECT_TRUE(h.sim.midi->hasInput(kDestination));
}

TEST(TransportPort, LossesAreReadAtDeviceChecksOnly) {
    TransportHarness h;
    ASSERT_EQ(openPort(h), std::nullopt);
    h.start();
    h.sim.midi->lost = 5;
    h.sim.audio->line()->miss(2);
    const Transport::Snapshot between = h.snapshot(false);
    EXPECT_EQ(between.eventsLost, 0u);
    EXPECT_EQ(between.dropouts, 0u);
    const Transport::Snapshot checked = h.snapshot(true);
    EXPECT_EQ(checked.eventsLost, 5u);
    EXPECT_EQ(checked.dropouts, 2u);
    const Transport::Snapshot again = h.snapshot(true);
    EXPECT_EQ(again.eventsLost, 0u);
    EXPECT_EQ(again.dropouts, 0u);
    EXPECT_FALSE(again.portLost);
}

TEST(TransportPort, ReleasingTheTransportWithdrawsTheDestinationAndItsCallbackStaysHarmless) {
    TransportHarness h;
    ASSERT_EQ(openPort(h), std::nullopt);
    h.start();
    // What a MIDI thread may still hold when the transport goes.
    const MIDIVirtualPort::Receive late = h.transport->input();
    h.input = nullptr;
    h.transport.reset();
    h.run(0.2);
    EXPECT_FALSE(h.sim.midi->hasInput(kDestination));
    const Bytes bytes{0x90, 0x3C, 0x64};
    late(bytes, 0);
    h.sim.scheduler.runReady();
}

}  // namespace
