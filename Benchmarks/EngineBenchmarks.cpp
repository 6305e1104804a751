// Speed of the signal engine: the renderer with traffic and while it waits,
// each beside a memset of the same two buffers, the output callback with the
// line view's tap absent, hidden and shown, and the producer side.
//
// Targets: at least 100 million samples/s with traffic; every waiting render
// within 3x the memset of its buffers.
#include "AudioOutputEngine.h"
#include "KVEngineRecord.h"
#include "LineTap.h"
#include "MIDISerializer.h"
#include "RenderSlot.h"
#include "TransportCore.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr double kTicksPerSecond = 1e9;
constexpr uint64_t kHostTime = 1'000'000'000'000;

struct EngineDeleter {
    void operator()(KVEngine* e) const { kv_destroy(e); }
};
using EnginePtr = std::unique_ptr<KVEngine, EngineDeleter>;

EnginePtr makeEngine(uint32_t rate, uint32_t strategy = 0, double intervalMS = 0.0) {
    EnginePtr engine(kv_create(rate, kTicksPerSecond));
    kv_configure(engine.get(), 0.9f, true, 0);
    kv_set_pulse_strategy(engine.get(), strategy);
    kv_set_message_interval(engine.get(), intervalMS);
    return engine;
}

// Three-byte messages with random data, due at once: a line that never rests.
std::vector<KVByte> traffic() {
    std::mt19937 rng(7);
    std::vector<KVByte> out(KV_RING_SIZE - KV_RING_SIZE % 3);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<uint8_t>(i % 3 == 0 ? 0x90 | (rng() & 0x0F) : rng() & 0x7F);
        out[i] = KVByte{b, i % 3 == 2, 0};
    }
    return out;
}

// Whole messages, as many as fit.
void topUp(KVEngine* engine, const std::vector<KVByte>& records) {
    uint32_t room = KV_RING_SIZE - kv_pending(engine);
    room -= room % 3;
    kv_enqueue(engine, records.data(), room);
}

void render(benchmark::State& state, KVEngine* engine, uint32_t frames) {
    std::vector<float> left(frames), right(frames);
    for (auto _ : state) {
        kv_render(engine, left.data(), right.data(), frames, kHostTime);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

// Args: rate, frames, pulse strategy code.
// Times `render(left, right)` on buffers of `frames` while the line never rests.
template <typename Render>
void timeTraffic(benchmark::State& state, KVEngine* engine, uint32_t frames, Render render) {
    const std::vector<KVByte> records = traffic();
    topUp(engine, records);
    std::vector<float> left(frames), right(frames);
    for (auto _ : state) {
        render(left.data(), right.data());
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
        // A full queue lasts thousands of buffers; refilling is not timed.
        if (kv_pending(engine) < 4096) {
            state.PauseTiming();
            topUp(engine, records);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

void BM_RenderTraffic(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto frames = static_cast<uint32_t>(state.range(1));
    auto engine = makeEngine(rate, static_cast<uint32_t>(state.range(2)));
    timeTraffic(state, engine.get(), frames, [&](float* left, float* right) {
        kv_render(engine.get(), left, right, frames, kHostTime);
    });
    // About frames / 31 at 96000 Hz when the line never rests.
    state.counters["bytes/buffer"] =
        benchmark::Counter(static_cast<double>(kv_transmitted(engine.get())), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderTraffic)
    ->ArgNames({"rate", "frames", "code"})
    ->Args({96000, 256, 0})
    ->Args({96000, 512, 0})
    ->Args({96000, 512, 2})
    ->Args({192000, 256, 0})
    ->Args({192000, 512, 0});

// The line's callback with traffic. Args: frames, tap (0: none, as
// before the line view; 1: installed, view hidden; 2: view shown).
void BM_CallbackTap(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    auto engine = makeEngine(96000);
    LineTap tap;
    if (state.range(1) > 0)
        kv_set_tap(engine.get(), tap.engineTap());
    tap.setEnabled(state.range(1) == 2);
    timeTraffic(state, engine.get(), frames, [&](float* left, float* right) {
        renderStereo(drawing(engine.get()), kHostTime, frames, 96000, left, right);
    });
}
BENCHMARK(BM_CallbackTap)
    ->ArgNames({"frames", "tap"})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Args({256, 2})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Args({1024, 2});

// The baseline for the waiting renders: clearing the same two buffers.
void BM_Memset(benchmark::State& state) {
    const auto frames = static_cast<size_t>(state.range(0));
    std::vector<float> left(frames), right(frames);
    for (auto _ : state) {
        std::memset(left.data(), 0, frames * sizeof(float));
        std::memset(right.data(), 0, frames * sizeof(float));
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
}
BENCHMARK(BM_Memset)->ArgName("frames")->Arg(256)->Arg(512);

void BM_RenderEmptyQueue(benchmark::State& state) {
    auto engine = makeEngine(96000);
    render(state, engine.get(), static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_RenderEmptyQueue)->ArgName("frames")->Arg(256)->Arg(512);

// The head byte is stamped far beyond every buffer's host time.
void BM_RenderWaitingForDueTime(benchmark::State& state) {
    auto engine = makeEngine(96000);
    const KVByte late{0x90, false, std::numeric_limits<uint64_t>::max() / 2};
    kv_enqueue(engine.get(), &late, 1);
    render(state, engine.get(), static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_RenderWaitingForDueTime)->ArgName("frames")->Arg(256)->Arg(512);

// One message sent, a full queue held back by the longest spacing (60 s).
void BM_RenderWaitingForSpacing(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    auto engine = makeEngine(96000, 0, 60000.0);
    const std::vector<KVByte> records = traffic();
    topUp(engine.get(), records);
    std::vector<float> left(frames), right(frames);
    kv_render(engine.get(), left.data(), right.data(), frames, kHostTime);
    kv_render(engine.get(), left.data(), right.data(), frames, kHostTime);
    render(state, engine.get(), frames);
}
BENCHMARK(BM_RenderWaitingForSpacing)->ArgName("frames")->Arg(256)->Arg(512);

// Arg: batch size (3: a Note On; 256: a long system exclusive).
void BM_Enqueue(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    auto engine = makeEngine(96000);
    const std::vector<KVByte> batch(count, KVByte{0x40, false, 12345});
    uint32_t queued = 0;
    for (auto _ : state) {
        if (queued + count > KV_RING_SIZE) {
            // Stand in for the renderer: take everything at once.
            engine->readIndex.store(engine->writeIndex.load());
            queued = 0;
        }
        benchmark::DoNotOptimize(kv_enqueue(engine.get(), batch.data(), count));
        queued += count;
    }
    state.SetBytesProcessed(state.iterations() * count);
}
BENCHMARK(BM_Enqueue)->ArgName("batch")->Arg(3)->Arg(256);

// Channel messages, a third of them under running status, real-time bytes
// and short system exclusive messages.
std::vector<uint8_t> midiInput(size_t size) {
    std::mt19937 rng(11);
    std::vector<uint8_t> out;
    uint8_t running = 0;
    while (out.size() < size) {
        const unsigned kind = rng() % 20;
        if (kind < 16) {
            const auto status = static_cast<uint8_t>(0x80 + 16 * (rng() % 7) + rng() % 16);
            if (status != running || rng() % 3 == 0)
                out.push_back(status);
            running = status;
            const int length = (status & 0xE0) == 0xC0 ? 1 : 2;
            for (int i = 0; i < length; ++i)
                out.push_back(static_cast<uint8_t>(rng() & 0x7F));
        } else if (kind < 19) {
            out.push_back(0xF8);
        } else {
            out.push_back(0xF0);
            for (int i = 0; i < 8; ++i)
                out.push_back(static_cast<uint8_t>(rng() & 0x7F));
            out.push_back(0xF7);
            running = 0;
        }
    }
    return out;
}

// A long stream into a reused output vector.
void BM_SerializerStream(benchmark::State& state) {
    const std::vector<uint8_t> input = midiInput(static_cast<size_t>(state.range(0)));
    MIDISerializer serializer;
    std::vector<KVByte> out;
    out.reserve(input.size() * 2);
    for (auto _ : state) {
        out.clear();
        serializer.process(input, 42, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_SerializerStream)->ArgName("bytes")->Arg(4096);

// One Note On per call, with its own result vector, as packets arrive.
void BM_SerializerPacket(benchmark::State& state) {
    const uint8_t packet[3] = {0x90, 0x3C, 0x64};
    MIDISerializer serializer;
    for (auto _ : state) {
        std::vector<KVByte> out = serializer.process(packet, 42);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * 3);
}
BENCHMARK(BM_SerializerPacket);

}  // namespace

BENCHMARK_MAIN();
