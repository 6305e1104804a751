// Latency from a MIDI event's graph position to the first sample of its start
// bit, through the PipeWire backend (the node's MIDI port, taken by the line's
// own callback), against a private PipeWire session with a null sink; and its
// spread over 1000 messages 5 ms apart, on an idle machine and with two
// busy-looping processes beside it. The application runs as the window
// drives it; a recorder linked to the line's own ports sees each sample at the
// position of the cycle that drew it.
//
// Target: less than one quantum, and a spread of at most 1 sample, as on JACK
// (JackLatencyBenchmarks).
#include "BusyLoops.h"
#include "LiveApplication.h"
#include "PipeWireHarness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 1000;

void BM_PipeWireEventToStartBit(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const BusyLoops load(static_cast<int>(state.range(1)));
    PipeWireSession session;
    if (!session.ok()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    const uint32_t spacing = rate / 200;  // 5 ms
    std::vector<GraphMIDISender::Event> events;
    for (int i = 0; i < kMessages; ++i)
        events.push_back({static_cast<uint64_t>(i) * spacing,
                          {static_cast<uint8_t>(i % 2 ? 0x80 : 0x90), static_cast<uint8_t>(36 + i % 48), 100}});

    LiveApplication application(pipeWirePlatform(), rate);
    // The first listing of the outputs comes back after the application was made.
    waitUntil([&] { return application.ask([&] { return application.app->devices()->known(); }); }, 5s);
    const bool started = application.start();

    int64_t earliest = std::numeric_limits<int64_t>::max();
    int64_t latest = std::numeric_limits<int64_t>::min();
    double sum = 0.0;
    int measured = 0;
    uint32_t late = 0;
    uint32_t gaps = 0;
    const char* failure = nullptr;
    if (!started)
        failure = "the adapter did not start";
    for (auto _ : state) {
        if (failure != nullptr)
            break;
        GraphRecorder recorder(static_cast<size_t>(kMessages) * spacing + rate);
        GraphMIDISender sender(events);
        const uint32_t sink = session.nodeId(PipeWireSession::kSinkName);
        const auto linked = [&](const char* output, const char* input) {
            return waitUntil([&] { return session.link(output, input); }, 3s);
        };
        if (!recorder.ok() || !sender.ok() || !linked("kelvane-test-sender:out", "Kelvane MIDI:Kelvane MIDI Out") ||
            !linked("Kelvane MIDI:Left", "kelvane-test-ports:left") ||
            !linked("Kelvane MIDI:Right", "kelvane-test-ports:right") ||
            !waitUntil([&] { return sender.driver() == sink; }, 3s)) {
            failure = "cannot wire the sender and the recorder to the graph";
            break;
        }
        recorder.start();
        sender.start(rate / 4);
        if (!waitUntil([&] { return sender.finished() && recorder.full(); }, 30s)) {
            failure = "the messages did not finish in time";
            break;
        }
        late += sender.late();
        gaps += recorder.gaps();
        const std::vector<float>& left = recorder.left();
        const std::vector<float>& right = recorder.right();
        // Each message is found as the next burst on the line: a start bit
        // after more idle than a message holds inside it (at most nine bits
        // of a 0xFF byte and its stop).
        const int64_t idleBetweenMessages = 12 * static_cast<int64_t>(rate) / 31250;
        const auto origin =
            static_cast<int64_t>(sender.startPosition()) - static_cast<int64_t>(recorder.firstPosition());
        size_t s = static_cast<size_t>(std::max<int64_t>(origin, 0));
        int64_t idle = idleBetweenMessages;
        for (int i = 0; i < kMessages; ++i) {
            while (s < left.size() && (left[s] == right[s] || idle < idleBetweenMessages)) {
                idle = left[s] == right[s] ? idle + 1 : 0;
                ++s;
            }
            if (s >= left.size())
                break;
            idle = 0;
            const int64_t latency =
                static_cast<int64_t>(s) - origin - static_cast<int64_t>(events[static_cast<size_t>(i)].frame);
            ++s;
            // A message the sender itself wrote late says nothing of the adapter.
            if (sender.wasLate(static_cast<size_t>(i)))
                continue;
            earliest = std::min(earliest, latency);
            latest = std::max(latest, latency);
            sum += static_cast<double>(latency);
            ++measured;
        }
    }
    if (failure != nullptr || measured == 0) {
        state.SkipWithError(failure != nullptr ? failure : "no start bit found");
        return;
    }
    const double usPerSample = 1e6 / rate;
    const double mean = sum / measured;
    state.counters["latency_samples"] = mean;
    state.counters["latency_us"] = mean * usPerSample;
    state.counters["latency_min_samples"] = static_cast<double>(earliest);
    state.counters["latency_max_samples"] = static_cast<double>(latest);
    state.counters["spread_samples"] = static_cast<double>(latest - earliest);
    state.counters["spread_us"] = static_cast<double>(latest - earliest) * usPerSample;
    state.counters["quantum_samples"] = 1024.0 * rate / 96000.0;
    state.counters["messages"] = measured;
    state.counters["sender_late"] = late;
    state.counters["recording_gaps"] = gaps;
}

BENCHMARK(BM_PipeWireEventToStartBit)
    ->ArgNames({"rate", "busy_loops"})
    ->ArgsProduct({{96000, 192000}, {0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
