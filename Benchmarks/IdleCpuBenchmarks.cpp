// What the application costs while its adapter runs and no MIDI comes in,
// against the least any PipeWire client playing into the same sink costs: a
// bare `pw-cat` playing silence, on the same private session at the same rate
// and quantum, measured over the same seconds. The application runs as a user
// starts it (`kelvane-midi --start`), its window on Qt's offscreen platform.
//
// Target: the application at most 1.2 times the bare client.
#include "ChildProcess.h"
#include "PipeWireHarness.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// CPU time a process (all its threads) has used, in clock ticks.
uint64_t cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // After the command's closing parenthesis: state, then fields 4..; utime and stime are 14 and 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return utime + stime;
}

// A 16-bit stereo WAV file of `seconds` of silence at `rate`.
void writeSilence(const std::filesystem::path& path, uint32_t rate, uint32_t seconds) {
    const uint32_t bytes = rate * seconds * 4;
    std::ofstream file(path, std::ios::binary);
    const auto put32 = [&](uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    file.write("RIFF", 4);
    put32(36 + bytes);
    file.write("WAVEfmt ", 8);
    put32(16);
    put16(1);  // PCM
    put16(2);
    put32(rate);
    put32(rate * 4);
    put16(4);
    put16(16);
    file.write("data", 4);
    put32(bytes);
    const std::vector<char> zeros(65536, 0);
    for (uint32_t left = bytes; left > 0;) {
        const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(zeros.size()));
        file.write(zeros.data(), n);
        left -= n;
    }
}

void BM_IdleCpuBesideABarePipeWireClient(benchmark::State& state) {
    constexpr uint32_t rate = 96000;
    const uint32_t quantum = 1024 * rate / 96000;
    PipeWireSession session;
    if (!session.ok()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("kelvane-cpu-" + std::to_string(getpid()));
    // Fresh settings: the adapter starts at its default rate, 96000 Hz.
    std::filesystem::create_directories(folder / "config");
    std::vector<std::string> environment = environmentWithoutSession();
    // The private session's own runtime folder, where its daemon listens.
    for (const char* name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    environment.push_back("PIPEWIRE_LATENCY=" + std::to_string(quantum) + "/" + std::to_string(rate));

    const pid_t application = spawn({KELVANE_APPLICATION, "--start"}, environment, folder / "application.log");
    // The adapter forces the graph to its rate once it runs.
    const bool running = waitUntil(
        [&] {
            SinkRecorder probe(PipeWireSession::kSinkName, rate, 4096);
            return probe.ok() && waitUntil([&] { return probe.full(); }, 1s);
        },
        15s);
    const std::filesystem::path silence = folder / "silence.wav";
    writeSilence(silence, rate, 30);
    const pid_t bare = spawn({"pw-cat", "-p", "--target", PipeWireSession::kSinkName, "--latency",
                              std::to_string(quantum), silence.string()},
                             environment, folder / "pw-cat.log");
    std::this_thread::sleep_for(2s);  // both settled

    double applicationPercent = 0.0;
    double barePercent = 0.0;
    for (auto _ : state) {
        if (!running)
            break;
        const uint64_t applicationBefore = cpuTicks(application);
        const uint64_t bareBefore = cpuTicks(bare);
        const auto begun = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(20s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        applicationPercent = 100.0 * static_cast<double>(cpuTicks(application) - applicationBefore) * tick / seconds;
        barePercent = 100.0 * static_cast<double>(cpuTicks(bare) - bareBefore) * tick / seconds;
    }
    for (const pid_t pid : {bare, application}) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    const std::string log = slurp(folder / "application.log");
    const std::string bareLog = slurp(folder / "pw-cat.log");
    std::filesystem::remove_all(folder);
    if (!running) {
        state.SkipWithError(("the adapter did not start: " + log).c_str());
        return;
    }
    if (barePercent == 0.0) {
        state.SkipWithError(("pw-cat did not play: " + bareLog).c_str());
        return;
    }
    state.counters["application_cpu_percent"] = applicationPercent;
    state.counters["pw_cat_cpu_percent"] = barePercent;
    state.counters["ratio"] = barePercent > 0.0 ? applicationPercent / barePercent : 0.0;
    state.counters["quantum_samples"] = quantum;
}

BENCHMARK(BM_IdleCpuBesideABarePipeWireClient)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
