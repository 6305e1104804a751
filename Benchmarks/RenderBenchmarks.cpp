// Speed of `kelvane-midi render`: a dense three-minute file drawn as the line,
// reported as the ratio of the line's duration to the wall time taken
// ("x realtime"), once for the drawing alone and once for the whole command.
//
// Target: drawing at least 1000x real time at both rates. The whole command
// writes 0.77 MB (96 kHz) or 1.5 MB (192 kHz) of float WAV per second of line;
// most of its time is the kernel's, writing the file.
#include "LineRenderer.h"
#include "MIDIFile.h"
#include "RenderCommand.h"
#include "SMFWriter.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

constexpr uint16_t kDivision = 480;
constexpr int kBars = 90;  // three minutes at 120 quarter notes a minute

// Four busy parts (running status throughout) under a tempo that moves every
// bar: about 70 messages a second, a third of the line's time at 5 ms spacing.
smf::Bytes denseFile() {
    smf::Track tempo;
    for (int bar = 0; bar < kBars; ++bar)
        tempo.tempo(bar == 0 ? 0 : 4 * kDivision, bar % 2 == 0 ? 500000 : 480000);
    tempo.end();
    smf::Track lead;  // sixteenth notes
    smf::Track chords;  // three-note chords on eighths
    smf::Track bend;  // a pitch bend sweep on thirty-seconds
    smf::Track drums;  // sixteenths on channel 10
    const int sixteenth = kDivision / 4;
    lead.event(0, {0x90, 60, 100});
    for (int i = 0; i < kBars * 16; ++i) {
        const auto note = static_cast<uint8_t>(48 + i % 24);
        lead.event(i == 0 ? 0 : sixteenth / 2, {note, 100}).event(sixteenth / 2, {note, 0});
    }
    lead.end();
    chords.event(0, {0x91, 48, 80});
    for (int i = 0; i < kBars * 8; ++i) {
        const auto root = static_cast<uint8_t>(48 + i % 12);
        chords.event(i == 0 ? 0 : kDivision / 4, {root, 80})
            .event(0, {static_cast<uint8_t>(root + 4), 80})
            .event(0, {static_cast<uint8_t>(root + 7), 80})
            .event(kDivision / 4, {root, 0})
            .event(0, {static_cast<uint8_t>(root + 4), 0})
            .event(0, {static_cast<uint8_t>(root + 7), 0});
    }
    chords.end();
    bend.event(0, {0xE2, 0, 64});
    for (int i = 0; i < kBars * 32; ++i)
        bend.event(kDivision / 8, {static_cast<uint8_t>(i % 128), static_cast<uint8_t>(32 + i % 64)});
    bend.end();
    drums.event(0, {0x99, 36, 127});
    for (int i = 0; i < kBars * 16; ++i) {
        const auto drum = static_cast<uint8_t>(i % 4 == 0 ? 36 : 42);
        drums.event(i == 0 ? 0 : sixteenth / 2, {drum, 127}).event(sixteenth / 2, {drum, 0});
    }
    drums.end();
    return smf::file(1, kDivision, {tempo, lead, chords, bend, drums});
}

const MIDIFile& dense() {
    static const MIDIFile file = MIDIFile::parse(denseFile());
    return file;
}

void BM_RenderLine(benchmark::State& state) {
    LineOptions options;
    options.rate = static_cast<uint32_t>(state.range(0));
    double seconds = 0.0;
    for (auto _ : state) {
        LineRenderer renderer(dense(), options);
        while (renderer.next())
            benchmark::DoNotOptimize(renderer.left().data());
        seconds += static_cast<double>(renderer.framesDone()) / options.rate;
    }
    state.counters["x realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    state.counters["line s"] = seconds / static_cast<double>(state.iterations());
    state.counters["messages"] = static_cast<double>(dense().messages().size());
}
BENCHMARK(BM_RenderLine)->ArgName("rate")->Arg(96000)->Arg(192000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole command: reading the file, rendering, and writing a float WAV to the temporary folder.
void BM_RenderCommand(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path();
    const std::string input = (folder / ("kelvane-bench-" + std::to_string(getpid()) + ".mid")).string();
    const std::string output = (folder / ("kelvane-bench-" + std::to_string(getpid()) + ".wav")).string();
    const smf::Bytes bytes = denseFile();
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    const uint32_t rate = static_cast<uint32_t>(state.range(0));
    double seconds = 0.0;
    for (auto _ : state) {
        std::ostringstream out;
        std::ostringstream err;
        if (runRenderCommand({input, output, "--rate", std::to_string(rate)}, out, err, false) != 0) {
            state.SkipWithError(err.str().c_str());
            break;
        }
        seconds += static_cast<double>(std::filesystem::file_size(output)) / (rate * 2 * 4);
    }
    std::filesystem::remove(input);
    std::filesystem::remove(output);
    state.counters["x realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderCommand)->ArgName("rate")->Arg(96000)->Arg(192000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
