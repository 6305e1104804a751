// Latency from a MIDI event's frame to the first sample of its start bit on
// the line, through the application as the window runs it (the JACK
// backend, the virtual destination and the transport) against a private
// `jackd -d dummy`; and its spread over 1000 messages 5 ms apart, on an idle
// machine and with two busy-looping processes at normal priority beside it.
//
// Target: a spread of at most 1 sample (10.4 us at 96 kHz), where a USB-MIDI
// interface's 1 ms frame is the usual jitter.
#include "BusyLoops.h"
#include "ThreadQueue.h"
#include "JackBackend.h"
#include "JackHarness.h"
#include "LiveApplication.h"

#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr int kMessages = 1000;

void BM_JackEventFrameToStartBit(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    JackServer server(rate);
    if (!server.ok()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    const uint32_t spacing = rate / 200;  // 5 ms
    std::vector<MIDISender::Event> events;
    for (int i = 0; i < kMessages; ++i)
        events.push_back({static_cast<uint32_t>(i) * spacing,
                          {static_cast<uint8_t>(i % 2 ? 0x80 : 0x90), static_cast<uint8_t>(36 + i % 48), 100}});

    const BusyLoops load(static_cast<int>(state.range(1)));
    int64_t earliest = std::numeric_limits<int64_t>::max();
    int64_t latest = std::numeric_limits<int64_t>::min();
    double sum = 0.0;
    int measured = 0;
    uint32_t xruns = 0;
    for (auto _ : state) {
        LiveApplication application(jackPlatform(), rate);
        // The first listing of the outputs comes back after the application was made.
        waitUntil([&] { return application.ask([&] { return application.app->devices()->known(); }); },
                  std::chrono::seconds(5));
        MIDISender sender("kelvane-sender", events);
        PortRecorder recorder("kelvane-recorder", static_cast<size_t>(kMessages) * spacing + rate / 2);
        if (!application.start() || !sender.ok() || !recorder.ok() ||
            !sender.connectTo("Kelvane MIDI:Kelvane MIDI Out") ||
            !recorder.connectFrom("Kelvane MIDI:Left", "Kelvane MIDI:Right")) {
            state.SkipWithError("cannot wire the product to the server");
            return;
        }
        recorder.start();
        sender.start(rate / 4);
        if (!waitUntil([&] { return sender.finished() && recorder.full(); }, std::chrono::seconds(30))) {
            state.SkipWithError("the messages did not finish in time");
            return;
        }
        xruns += recorder.xruns();
        const std::vector<float>& left = recorder.left();
        const std::vector<float>& right = recorder.right();
        for (int i = 0; i < kMessages; ++i) {
            // The line is idle between messages: the first sample on at or
            // after the event's frame begins its start bit.
            const int64_t frame = static_cast<int64_t>(sender.startFrame()) + events[static_cast<size_t>(i)].frame -
                                  static_cast<int64_t>(recorder.firstFrame());
            size_t s = static_cast<size_t>(std::max<int64_t>(frame, 0));
            while (s < left.size() && left[s] == right[s])
                ++s;
            if (s == left.size())
                continue;
            const int64_t latency = static_cast<int64_t>(s) - frame;
            earliest = std::min(earliest, latency);
            latest = std::max(latest, latency);
            sum += static_cast<double>(latency);
            ++measured;
        }
    }
    if (measured == 0) {
        state.SkipWithError("no start bit found");
        return;
    }
    const double usPerSample = 1e6 / rate;
    const double mean = sum / measured;
    state.counters["period_samples"] = server.period();
    state.counters["latency_samples"] = mean;
    state.counters["latency_us"] = mean * usPerSample;
    state.counters["latency_min_samples"] = static_cast<double>(earliest);
    state.counters["latency_max_samples"] = static_cast<double>(latest);
    state.counters["spread_samples"] = static_cast<double>(latest - earliest);
    state.counters["spread_us"] = static_cast<double>(latest - earliest) * usPerSample;
    state.counters["messages"] = measured;
    state.counters["server_xruns"] = xruns;
}

BENCHMARK(BM_JackEventFrameToStartBit)
    ->ArgNames({"rate", "busy_loops"})
    ->ArgsProduct({{96000, 192000}, {0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
