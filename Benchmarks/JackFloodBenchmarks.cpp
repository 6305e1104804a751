// Resident memory of the application under input far beyond the line's
// capacity on a private JACK server: idle, the peak during the flood and
// after it. The hand-off, the engine's ring and the queue's storage are all
// bounded, so the peak stays within a few MB of idle whatever the rate.
#include "ThreadQueue.h"
#include "JackBackend.h"
#include "JackHarness.h"
#include "LiveApplication.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRate = 96000;
constexpr double kFloodSeconds = 10.0;
constexpr uint64_t kAllowedGrowthBytes = 8ull << 20;

double megabytes(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void flood(benchmark::State& state, std::vector<MIDISender::Event> events) {
    JackServer server(kRate);
    if (!server.ok()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    LiveApplication application(jackPlatform(), kRate);
    // The first listing of the outputs comes back after the application was made.
    waitUntil([&] { return application.ask([&] { return application.app->devices()->known(); }); }, std::chrono::seconds(5));
    if (!application.start()) {
        state.SkipWithError("the output did not start");
        return;
    }
    MIDISender sender("kelvane-flood", std::move(events));
    if (!sender.connectTo("Kelvane MIDI:Kelvane MIDI Out")) {
        state.SkipWithError("the flood could not be connected");
        return;
    }
    std::this_thread::sleep_for(1s);
    const uint64_t idle = residentBytes();
    uint64_t peak = idle;
    for (auto _ : state) {
        sender.start(256);
        while (!sender.finished()) {
            std::this_thread::sleep_for(50ms);
            peak = std::max(peak, residentBytes());
        }
    }
    std::this_thread::sleep_for(2s);
    const uint64_t after = residentBytes();
    const quint64 received = application.ask([&] { return application.app->traffic()->received(); });
    application.stop();

    state.counters["idle_MB"] = megabytes(idle);
    state.counters["peak_MB"] = megabytes(peak);
    state.counters["after_MB"] = megabytes(after);
    state.counters["received_MB"] = megabytes(received);
    if (peak > idle + kAllowedGrowthBytes)
        state.SkipWithError("resident memory grew by more than 8 MB under the flood");
}

void BM_FloodOfOneByteEvents(benchmark::State& state) {
    flood(state, floodOfClocks(kRate, kFloodSeconds));
}
void BM_FloodOfLargeBatches(benchmark::State& state) {
    flood(state, floodOfBatches(kRate, kFloodSeconds, 900, 256));
}

BENCHMARK(BM_FloodOfOneByteEvents)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FloodOfLargeBatches)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
