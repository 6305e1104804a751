// The byte path on the real transport queue, with a render thread draining
// the engine: the hop from a submission to the engine's ring, and what the
// path from the virtual port's callback costs per packet.
#include "ThreadQueue.h"
#include "ForbiddenCalls.h"
#include "Waiting.h"
#include "SimulatedAudioBackend.h"
#include "SimulatedLine.h"
#include "Transport.h"
#include "TransportCommands.h"
#include "VirtualClock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// A transport on the real queue with its output started on simulated
// headphones, and a thread pulling buffers from the line until destroyed.
class RunningTransport {
public:
    RunningTransport() {
        auto clock = std::make_shared<VirtualClock>();
        audio_ = std::make_shared<SimulatedAudioBackend>(clock);
        SimulatedDevice headphones;
        headphones.id = 2;
        audio_->addDevice(headphones);
        Platform platform;
        platform.clock = clock;
        platform.audio = audio_;
        platform.makeQueue = [](const std::string& label) { return std::make_shared<ThreadQueue>(label); };
        transport = std::make_shared<Transport>(platform);
        startAndWait(*transport, 2, 96000, {0.9f, true, false, 0.0, 0});
        SimulatedLine* line = audio_->line();
        render_ = std::thread([this, line] {
            std::vector<float> left, right;
            while (rendering_.load()) {
                left.clear();
                right.clear();
                line->pull(4096, left, right);
            }
        });
    }
    ~RunningTransport() {
        rendering_.store(false);
        render_.join();
        haltAndWait(*transport);
    }
    RunningTransport(const RunningTransport&) = delete;
    RunningTransport& operator=(const RunningTransport&) = delete;

    std::shared_ptr<Transport> transport;
    SimulatedLine* line() const { return audio_->line(); }

private:
    std::shared_ptr<SimulatedAudioBackend> audio_;
    std::atomic<bool> rendering_{true};
    std::thread render_;
};

void BM_TransportReceive(benchmark::State& state) {
    RunningTransport running;
    const std::shared_ptr<Transport>& transport = running.transport;
    const MIDIVirtualPort::Receive receive = transport->input();
    const SystemHostClock wall;
    const int batches = static_cast<int>(state.range(0));
    std::vector<uint64_t> latencies;
    for (auto _ : state) {
        const uint64_t submitted = wall.now();
        for (int i = 0; i < batches; ++i) {
            const uint8_t bytes[3] = {0x90, static_cast<uint8_t>(i % 128), 0x64};
            receive(bytes, 0);
        }
        // Until the queue has taken the last of them.
        runOn(transport->queue(), [] {});
        latencies.push_back(wall.now() - submitted);
    }

    std::sort(latencies.begin(), latencies.end());
    state.SetItemsProcessed(state.iterations() * batches);
    if (!latencies.empty()) {
        state.counters["median_us"] = static_cast<double>(latencies[latencies.size() / 2]) / 1000.0;
        state.counters["p99_us"] = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1000.0;
    }
}
// One batch at a time (the hop's own latency) and bursts of 100 (throughput,
// latency including the wait behind the burst).
BENCHMARK(BM_TransportReceive)->Arg(1)->Arg(100)->UseRealTime();

// From the virtual port's callback to the engine's ring: the time per packet
// on the MIDI thread, and the allocations, frees, mutex locks and sleeps per
// packet on the MIDI thread and the transport queue's worker (interposed).
void BM_BytePathPerPacket(benchmark::State& state) {
    RunningTransport running;
    const std::shared_ptr<Transport>& transport = running.transport;
    const MIDIVirtualPort::Receive receive = transport->input();
    // What the line draws from.
    auto* engine = static_cast<LineFeed*>(running.line()->reference())->engine();
    runOn(transport->queue(), [] { forbidden::markThisThread(true); });

    const uint8_t note[3] = {0x90, 60, 100};
    // Warm up the reused storage and fill this collection's monitor lines.
    for (int i = 0; i < 64; ++i)
        receive(note, 0);

    uint64_t packets = 0;
    forbidden::reset();
    forbidden::arm(true);
    for (auto _ : state) {
        forbidden::markThisThread(true);
        receive(note, 0);
        forbidden::markThisThread(false);
        ++packets;
        // Keep the line's queue short: wait (uncounted) until the engine has caught up.
        while (kv_pending(engine) > 3000)
            std::this_thread::yield();
    }
    // Let the worker take the last packets before counting stops.
    runOn(transport->queue(), [] {});
    forbidden::arm(false);
    runOn(transport->queue(), [] { forbidden::markThisThread(false); });

    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["forbidden_per_packet"] =
        packets > 0 ? static_cast<double>(forbidden::count()) / static_cast<double>(packets) : 0.0;
}
BENCHMARK(BM_BytePathPerPacket)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
