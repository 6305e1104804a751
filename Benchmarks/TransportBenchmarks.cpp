// The byte path on the real transport queue: three-byte batches submitted as
// the MIDI thread submits them, with a render thread draining the engine.
#include "DispatchQueue.h"
#include "ForbiddenCalls.h"
#include "SimulatedAudioHardware.h"
#include "SimulatedOutputUnit.h"
#include "Transport.h"
#include "VirtualClock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace {

void BM_TransportReceive(benchmark::State& state) {
    auto clock = std::make_shared<VirtualClock>();
    auto audio = std::make_shared<SimulatedAudioHardware>(clock);
    SimulatedDevice headphones;
    headphones.id = 2;
    audio->addDevice(headphones);
    Platform platform;
    platform.clock = clock;
    platform.audio = audio;
    platform.makeQueue = [](const std::string& label) { return std::make_shared<DispatchQueue>(label); };
    auto transport = std::make_shared<Transport>(platform);
    const SystemHostClock wall;

    std::promise<void> started;
    transport->queue->async([&] {
        transport->startOutput(2, 96000, 0.9f, true, 0.0, 0);
        started.set_value();
    });
    started.get_future().wait();
    SimulatedOutputUnit* unit = audio->unit();

    std::atomic<bool> rendering{true};
    std::thread render([&] {
        std::vector<float> left, right;
        while (rendering.load()) {
            left.clear();
            right.clear();
            unit->pull(4096, left, right);
        }
    });

    const int batches = static_cast<int>(state.range(0));
    std::vector<uint64_t> latencies;
    latencies.reserve(static_cast<size_t>(batches) * 64);
    std::weak_ptr<Transport> weak = transport;
    for (auto _ : state) {
        for (int i = 0; i < batches; ++i) {
            const uint64_t submitted = wall.now();
            const uint8_t note = static_cast<uint8_t>(i % 128);
            transport->queue->async([weak, submitted, note, &latencies, &wall] {
                const auto t = weak.lock();
                if (!t)
                    return;
                const uint8_t bytes[3] = {0x90, note, 0x64};
                t->receive(bytes, 0, false);
                latencies.push_back(wall.now() - submitted);
            });
        }
        std::promise<void> drained;
        transport->queue->async([&] { drained.set_value(); });
        drained.get_future().wait();
    }
    rendering.store(false);
    render.join();

    std::sort(latencies.begin(), latencies.end());
    state.SetItemsProcessed(state.iterations() * batches);
    if (!latencies.empty()) {
        state.counters["median_us"] = static_cast<double>(latencies[latencies.size() / 2]) / 1000.0;
        state.counters["p99_us"] = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1000.0;
    }
    std::promise<void> stopped;
    transport->queue->async([&] {
        transport->engine.stop();
        stopped.set_value();
    });
    stopped.get_future().wait();
}
// One batch at a time (the hop's own latency) and bursts of 100 (throughput,
// latency including the wait behind the burst).
BENCHMARK(BM_TransportReceive)->Arg(1)->Arg(100)->UseRealTime();

// From the virtual port's callback to the engine's ring: the time per packet
// on the MIDI thread, and the allocations, frees, mutex locks and sleeps per
// packet on the MIDI thread and the transport queue's worker (interposed).
void BM_BytePathPerPacket(benchmark::State& state) {
    auto clock = std::make_shared<VirtualClock>();
    auto audio = std::make_shared<SimulatedAudioHardware>(clock);
    SimulatedDevice headphones;
    headphones.id = 2;
    audio->addDevice(headphones);
    Platform platform;
    platform.clock = clock;
    platform.audio = audio;
    platform.makeQueue = [](const std::string& label) { return std::make_shared<DispatchQueue>(label); };
    auto transport = std::make_shared<Transport>(platform);
    const MIDIVirtualPort::Receive receive = Transport::forwarder(transport);

    std::promise<void> started;
    transport->queue->async([&] {
        transport->startOutput(2, 96000, 0.9f, true, 0.0, 0);
        forbidden::markThisThread(true);
        started.set_value();
    });
    started.get_future().wait();
    SimulatedOutputUnit* unit = audio->unit();
    KVEngine* engine = transport->engine.renderer;
    std::atomic<bool> rendering{true};
    std::thread render([&] {
        std::vector<float> left, right;
        while (rendering.load()) {
            left.clear();
            right.clear();
            unit->pull(4096, left, right);
        }
    });

    const uint8_t note[3] = {0x90, 60, 100};
    MIDIPacket packet;
    packet.length = 3;
    packet.data = note;
    const MIDIPacketList list{1, &packet};
    // Warm up the reused storage and fill this collection's monitor lines.
    for (int i = 0; i < 64; ++i)
        MIDIVirtualPort::deliver(list, receive);

    uint64_t packets = 0;
    forbidden::reset();
    forbidden::arm(true);
    for (auto _ : state) {
        forbidden::markThisThread(true);
        MIDIVirtualPort::deliver(list, receive);
        forbidden::markThisThread(false);
        ++packets;
        // Keep the line's queue short: wait (uncounted) until the engine has caught up.
        while (kv_pending(engine) > 3000)
            std::this_thread::yield();
    }
    // Let the worker take the last packets before counting stops.
    std::promise<void> drained;
    transport->queue->async([&] { drained.set_value(); });
    drained.get_future().wait();
    forbidden::arm(false);
    rendering.store(false);
    render.join();

    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["forbidden_per_packet"] =
        packets > 0 ? static_cast<double>(forbidden::count()) / static_cast<double>(packets) : 0.0;
    std::promise<void> stopped;
    transport->queue->async([&] {
        forbidden::markThisThread(false);
        transport->engine.stop();
        stopped.set_value();
    });
    stopped.get_future().wait();
}
BENCHMARK(BM_BytePathPerPacket)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
