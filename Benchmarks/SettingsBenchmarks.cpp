// The settings file at the window's start and at a change: opening the store
// beside a 100 MB file (refused, never read) and beside the largest file that
// is read (1 MiB of lines), and what a change costs the window's thread and
// the writing thread.
//
// Target: the store opens beside the 100 MB file in far under a millisecond,
// so that the window comes within a second of the start whatever lies there;
// a change returns in microseconds however large the file it goes to.
#include "SettingsPreferencesStore.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <string>

namespace {

// A settings file of about `bytes` (never more), of lines that look like settings.
QString settingsFile(const QTemporaryDir& dir, size_t bytes) {
    const QString path = dir.filePath(QStringLiteral("Kelvane MIDI.conf"));
    const std::string head = "[General]\nsettings.sampleRate=192000\n";
    std::string lines;
    for (long line = 0; lines.size() + 64 < std::min<size_t>(bytes - head.size(), 1'000'000); ++line)
        lines += "junk." + std::to_string(line) + "=a value nobody wrote\n";
    std::ofstream file(path.toStdString());
    file << head;
    while (static_cast<size_t>(file.tellp()) + lines.size() <= bytes)
        file << lines;
    return path;
}

void BM_OpenBesideAHundredMegabytes(benchmark::State& state) {
    const QTemporaryDir dir;
    const QString path = settingsFile(dir, 100'000'000);
    for (auto _ : state) {
        SettingsPreferencesStore store(path);
        benchmark::DoNotOptimize(store.contains("settings.sampleRate"));
    }
}
BENCHMARK(BM_OpenBesideAHundredMegabytes)->Unit(benchmark::kMicrosecond);

void BM_OpenTheLargestFileRead(benchmark::State& state) {
    const QTemporaryDir dir;
    const QString path = settingsFile(dir, SettingsPreferencesStore::kMaxFileBytes - 100);
    for (auto _ : state) {
        SettingsPreferencesStore store(path);
        benchmark::DoNotOptimize(store.contains("settings.sampleRate"));
    }
}
BENCHMARK(BM_OpenTheLargestFileRead)->Unit(benchmark::kMillisecond);

// The change on the window's thread, then separately the write that follows it.
void BM_ChangeToTheLargestFileRead(benchmark::State& state) {
    const QTemporaryDir dir;
    SettingsPreferencesStore store(settingsFile(dir, SettingsPreferencesStore::kMaxFileBytes - 100));
    double written = 0;
    int64_t value = 0;
    for (auto _ : state) {
        store.setInteger("settings.sampleRate", ++value % 2 == 0 ? 96000 : 192000);
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        store.sync();
        written += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
    }
    state.counters["written_ms"] = benchmark::Counter(written / static_cast<double>(state.iterations()));
}
// A fixed count: each change's write takes milliseconds outside the timing.
BENCHMARK(BM_ChangeToTheLargestFileRead)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The refusal is said at every opening.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
