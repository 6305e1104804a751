// The byte path from the virtual port's callback to the engine's ring, on the
// real transport queue: in steady state neither the MIDI thread nor the
// queue's worker allocates, frees, locks a mutex or sleeps.
#include "ThreadQueue.h"
#include "ForbiddenCalls.h"
#include "Waiting.h"
#include "SimulatedPlatform.h"
#include "Transport.h"
#include "TransportCommands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

// Waits, uncounted, until the engine holds `records` records.
bool waitForPending(KVEngine* engine, uint32_t records) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kv_pending(engine) < records) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

struct Packet {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t records;  // what the serializer makes of it
};

void PrintTo(const Packet& p, std::ostream* os) {
    *os << p.name;
}

class BytePath : public testing::TestWithParam<Packet> {};

TEST_P(BytePath, NeitherAllocatesLocksNorSleepsPerPacket) {
    ASSERT_TRUE(forbidden::ready());
    SimulatedPlatform sim;
    const auto transport = startedOnRealQueues(sim);
    ASSERT_NE(transport, nullptr);
    // What the line draws from.
    auto* engine = static_cast<KVEngine*>(sim.audio->line()->reference());
    ASSERT_NE(engine, nullptr);
    const MIDIVirtualPort::Receive receive = transport->input();
    runOn(transport->queue(), [] { forbidden::markThisThread(true); });

    const Packet& p = GetParam();

    // Warm up: the first packets size the reused storage; the monitor's
    // lines for this collection are all taken.
    constexpr uint32_t kWarmUp = 64;
    for (uint32_t i = 0; i < kWarmUp; ++i)
        receive(p.bytes, 0);
    ASSERT_TRUE(waitForPending(engine, kWarmUp * p.records));

    constexpr uint32_t kPackets = 500;
    forbidden::reset();
    forbidden::arm(true);
    for (uint32_t i = 0; i < kPackets; ++i) {
        {
            forbidden::Scope counted;
            receive(p.bytes, 0);
        }
        // Every few packets the worker goes back to sleep between them.
        if (i % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const bool arrived = waitForPending(engine, (kWarmUp + kPackets) * p.records);
    forbidden::arm(false);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(forbidden::count(), 0) << p.name;

    runOn(transport->queue(), [] { forbidden::markThisThread(false); });
    const Transport::Snapshot c = snapshotNow(*transport);
    EXPECT_EQ(c.received, (kWarmUp + kPackets) * p.bytes.size());
    EXPECT_EQ(c.dropped, 0u);
    haltAndWait(*transport);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, BytePath,
    testing::Values(Packet{"NoteOn", {0x90, 60, 100}, 3}, Packet{"RunningStatus", {0x90, 60, 100, 64, 100}, 6},
                    Packet{"Clock", {0xF8}, 1},
                    Packet{"SysEx", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0x10, 0x20, 0x30, 0xF7}, 9}),
    [](const testing::TestParamInfo<Packet>& info) { return std::string(info.param.name); });

}  // namespace
