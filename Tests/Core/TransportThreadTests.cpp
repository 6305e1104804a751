// The transport with real threads: a MIDI thread delivering packets through
// the virtual port's callback to the real transport queue while a render
// thread pulls from the line, and the window's thread giving commands.
#include "ThreadQueue.h"
#include "Waiting.h"
#include "SigrokDecoder.h"
#include "SimulatedPlatform.h"
#include "Transport.h"
#include "TransportCommands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> randomBatches(std::mt19937& rng, int count) {
    std::vector<Bytes> batches;
    std::uniform_int_distribution<int> kind(0, 5), data(0, 127), channel(0, 15);
    for (int i = 0; i < count; ++i) {
        const uint8_t ch = static_cast<uint8_t>(channel(rng));
        switch (kind(rng)) {
        case 0: batches.push_back({uint8_t(0x90 | ch), uint8_t(data(rng)), uint8_t(data(rng))}); break;
        case 1: batches.push_back({uint8_t(0x80 | ch), uint8_t(data(rng)), uint8_t(data(rng))}); break;
        case 2: batches.push_back({uint8_t(0xC0 | ch), uint8_t(data(rng))}); break;
        case 3: batches.push_back({0xF8}); break;
        case 4: batches.push_back({uint8_t(0xB0 | ch), uint8_t(data(rng)), uint8_t(data(rng)), uint8_t(data(rng)), uint8_t(data(rng))}); break;
        default: batches.push_back({0xF0, uint8_t(data(rng)), uint8_t(data(rng)), 0xF7}); break;
        }
    }
    return batches;
}

TEST(TransportThreads, EveryByteArrivesInOrder) {
    SimulatedPlatform sim;
    const auto transport = startedOnRealQueues(sim);
    ASSERT_NE(transport, nullptr);
    SimulatedLine* unit = sim.audio->line();
    // What the line draws from.
    auto* renderer = static_cast<LineFeed*>(unit->reference())->engine();

    std::mt19937 rng(20261215);
    const auto batches = randomBatches(rng, 600);
    MIDISerializer reference;
    Bytes expected;
    for (const auto& b : batches) {
        for (const KVByte& r : reference.process(b, 0))
            expected.push_back(r.byte);
    }

    std::atomic<bool> allSent{false};
    std::vector<float> left, right;
    std::thread render([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const bool finished = allSent.load() && kv_pending(renderer) == 0 && kv_transmitted(renderer) == expected.size();
            if (finished)
                break;
            if (kv_pending(renderer) > 0 || kv_transmitted(renderer) < expected.size())
                unit->pull(128, left, right);
            else
                std::this_thread::yield();
        }
        // Let the last stop bit finish.
        unit->pull(128, left, right);
    });
    const MIDIVirtualPort::Receive receive = transport->input();
    std::thread midi([&] {
        for (size_t i = 0; i < batches.size(); ++i) {
            receive(batches[i], 0);
            // Now and then the queue catches up and sleeps, as between real messages.
            if (i % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        runOn(transport->queue(), [] {});
        allSent.store(true);
    });
    midi.join();
    render.join();

    EXPECT_EQ(snapshotNow(*transport).dropped, 0u);
    const DecodedLine decoded = decodeLine(lineLevels(left, right), 96000);
    EXPECT_TRUE(decoded.warnings.empty());
    EXPECT_EQ(decoded.values(), expected);

    haltAndWait(*transport);
}

// What the window does while music plays: settings, tests, Panics and polls
// with the device check, from a thread of its own. Under
// ThreadSanitizer this is the proof that the transport's state stays on its
// queue; here it also shows that every byte is accounted for.
TEST(TransportThreads, CommandsFromTheWindowWhileBytesFlow) {
    SimulatedPlatform sim;
    const auto transport = startedOnRealQueues(sim);
    ASSERT_NE(transport, nullptr);
    SimulatedLine* unit = sim.audio->line();

    std::atomic<bool> rendering{true};
    std::thread render([&] {
        std::vector<float> left, right;
        while (rendering.load()) {
            left.clear();
            right.clear();
            unit->pull(256, left, right);
        }
    });

    std::mt19937 rng(20261216);
    const auto batches = randomBatches(rng, 2000);
    const MIDIVirtualPort::Receive receive = transport->input();
    std::thread midi([&] {
        for (size_t i = 0; i < batches.size(); ++i) {
            receive(batches[i], 0);
            if (i % 32 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::atomic<int> polls{0};
    std::thread window([&] {
        for (int i = 0; i < 200; ++i) {
            transport->configure({0.5f + 0.0025f * static_cast<float>(i), i % 2 == 0, i % 3 == 0,
                                  static_cast<double>(i % 4), static_cast<uint32_t>(i % 3)});
            if (i % 10 == 0)
                transport->playTest(TestPattern(TestPattern::chord).events(0), i % 20 == 0, 0);
            if (i % 50 == 25)
                transport->panic();
            transport->poll(true, [&](Transport::Snapshot) { polls.fetch_add(1); });
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    midi.join();
    window.join();

    // The render thread stands for the hardware, which stops before the
    // output is released; the Panic-first stop is proven in virtual time.
    rendering.store(false);
    render.join();
    haltAndWait(*transport);

    const Transport::Snapshot c = snapshotNow(*transport);
    EXPECT_EQ(polls.load(), 200);
    EXPECT_FALSE(c.running);
    EXPECT_EQ(c.queued, 0u);
    EXPECT_EQ(c.received + c.restored, c.sent + c.queued + c.dropped + c.flushed)
        << "in " << c.received << " restored " << c.restored << " sent " << c.sent << " dropped " << c.dropped
        << " flushed " << c.flushed;
}

}  // namespace
