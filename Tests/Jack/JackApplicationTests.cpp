// The application state over the real JACK platform: the window's operations
// end to end, with a recorder on the output ports as the instrument.
#include "AppState.h"
#include "ThreadQueue.h"
#include "JackBackend.h"
#include "JackHarness.h"
#include "KVEngineRecord.h"
#include "LiveApplication.h"
#include "MIDISerializer.h"
#include "SigrokDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRate = 96000;

// The first listing of the outputs comes back from the devices queue after
// the application was made; a start before it has no device to start on.
bool devicesKnown(LiveApplication& application) {
    return waitUntil([&] { return application.ask([&] { return application.app->devices()->known(); }); }, 5s);
}

// One run of the window's operations on a fresh server: the line as
// recorded, and how many cycles of the recorder the server skipped.
struct PatternRun {
    std::vector<uint8_t> line;
    uint32_t skipped = 0;
};

void playAPatternPanicAndStop(size_t patternBytes, PatternRun& run) {
    JackServer server(kRate);
    ASSERT_TRUE(server.ok()) << server.error();

    LiveApplication application(jackPlatform(), kRate);
    ASSERT_TRUE(devicesKnown(application));
    auto& app = application.app;
    const auto ask = [&](auto question) { return application.ask(question); };
    ASSERT_TRUE(ask([&] { return app->adapter()->portReady(); }));
    ASSERT_EQ(ask([&] { return app->devices()->selectedDevice(); }), kJackDevice);

    PortRecorder recorder("kelvane-recorder", 4 * kRate);
    ASSERT_TRUE(recorder.connectFrom("Kelvane MIDI:Left", "Kelvane MIDI:Right"));
    recorder.start();
    ASSERT_TRUE(application.start()) << ask([&] { return app->adapter()->status().toStdString(); });

    const auto onLine = [&] { return application.line(); };
    runOn(*application.main, [&] { app->tests()->run(TestPattern::chord); });
    ASSERT_TRUE(waitUntil([&] { return onLine().first >= patternBytes; }, 5s));
    runOn(*application.main, [&] { app->tests()->panic(); });
    ASSERT_TRUE(waitUntil([&] { return !onLine().second; }, 5s));
    runOn(*application.main, [&] { app->adapter()->stop(); });
    ASSERT_TRUE(waitUntil([&] { return !ask([&] { return app->adapter()->running() || app->adapter()->busy(); }); }, 5s));
    EXPECT_EQ(ask([&] { return app->adapter()->status().toStdString(); }), "Output stopped");

    ASSERT_TRUE(waitUntil([&] { return recorder.full(); }, 10s));
    run.line = decodeLine(lineLevels(recorder.left(), recorder.right()), kRate).values();
    // Only the recorder's own missing cycles: the server reports other
    // clients' late cycles too (a client closing), which leave the line whole.
    run.skipped = recorder.gaps();
}

TEST(JackApplication, StartPlayAPatternPanicAndStop) {
    std::vector<uint8_t> expected;
    MIDISerializer serializer;
    for (const TestEvent& event : TestPattern(TestPattern::chord).events(0))
        for (const KVByte& record : serializer.process(event.bytes, 1))
            expected.push_back(record.byte);
    const size_t patternBytes = expected.size();
    // The Panic, then the one that stopping sends before the output closes.
    for (int panic = 0; panic < 2; ++panic)
        for (uint32_t w = 0; w < KV_PANIC_BYTES; ++w)
            expected.push_back(kv::panicByte(w).byte);

    // A cycle the server skips of the recorder (a loaded machine, a sanitizer
    // build) loses what was drawn in it: such a recording proves nothing, and
    // the run is repeated.
    uint32_t skipped = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        PatternRun run;
        playAPatternPanicAndStop(patternBytes, run);
        if (HasFatalFailure())
            return;
        if (run.skipped == 0) {
            EXPECT_EQ(run.line, expected);
            return;
        }
        skipped += run.skipped;
    }
    FAIL() << "the server skipped " << skipped << " cycles of the recorder in three runs";
}

// A server that dies under the running output: the poll's device check stops
// the output with its message and the device leaves the list, until it restarts.
TEST(JackApplication, AServerThatDiesStopsTheOutputAndReturnsWhenItRestarts) {
    JackServer server(kRate);
    ASSERT_TRUE(server.ok()) << server.error();
    LiveApplication application(jackPlatform(), kRate);
    ASSERT_TRUE(devicesKnown(application));
    auto& app = application.app;
    ASSERT_TRUE(application.start());

    server.kill();

    // The check runs on every twentieth poll: two seconds apart.
    EXPECT_TRUE(waitUntil([&] { return !application.ask([&] { return app->adapter()->running(); }); }, 5s));
    EXPECT_EQ(application.ask([&] { return app->adapter()->status().toStdString(); }), Transport::kDeviceLostMessage);
    // The help under it names the cause: the server, not the device, went away.
    EXPECT_EQ(application.ask([&] { return app->adapter()->statusHelp().toStdString(); }),
              "The JACK server stopped; the adapter will be ready again when it is back.");
    EXPECT_TRUE(waitUntil([&] { return application.ask([&] { return app->devices()->devices().empty(); }); }, 5s));
    EXPECT_FALSE(application.ask([&] { return app->adapter()->portReady(); }));

    // The server comes back: its device and the MIDI port return by themselves,
    // and a new start works without restarting the application.
    ASSERT_TRUE(server.restart()) << server.error();
    EXPECT_TRUE(waitUntil([&] { return application.ask([&] { return !app->devices()->devices().empty() && app->adapter()->portReady(); }); },
                          5s));
    EXPECT_EQ(application.ask([&] { return app->devices()->selectedDevice(); }), kJackDevice);
    ASSERT_TRUE(application.start()) << application.ask([&] { return app->adapter()->status().toStdString(); });
    EXPECT_EQ(jackPorts("Kelvane MIDI:.*").size(), 3u);
}

// Input far beyond the line's capacity, in one-byte events and in large
// batches: what cannot go out is refused and counted, and every byte that
// arrived adds up in the window's counters once the output has stopped.
struct Flood {
    const char* name;
    std::vector<MIDISender::Event> (*events)();
};

class JackFlood : public testing::TestWithParam<Flood> {};

TEST_P(JackFlood, IsRefusedAndEveryByteCounted) {
    JackServer server(kRate);
    ASSERT_TRUE(server.ok()) << server.error();
    LiveApplication application(jackPlatform(), kRate);
    ASSERT_TRUE(devicesKnown(application));
    auto& app = application.app;
    ASSERT_TRUE(application.start());

    // The log is bounded and the flood's monitor lines may push the message
    // out of it: what counts is that the status line said it.
    const auto statuses = std::make_shared<std::vector<QString>>();
    runOn(*application.main, [&] {
        QObject::connect(app->adapter(), &Adapter::statusChanged, app->adapter(),
                         [statuses, adapter = app->adapter()] { statuses->push_back(adapter->status()); });
    });

    MIDISender sender("kelvane-flood", GetParam().events());
    ASSERT_TRUE(sender.connectTo("Kelvane MIDI:Kelvane MIDI Out"));
    sender.start(256);
    ASSERT_TRUE(waitUntil([&] { return sender.finished(); }, 10s));
    runOn(*application.main, [&] { app->adapter()->stop(); });
    ASSERT_TRUE(waitUntil([&] { return !application.ask([&] { return app->adapter()->running() || app->adapter()->busy(); }); }, 10s));

    struct Counts {
        quint64 received, restored, sent, queued, dropped, flushed;
    };
    const auto counts = [&] {
        return application.ask([&] {
            return Counts{app->traffic()->received(), app->traffic()->restored(), app->traffic()->sent(), app->traffic()->queued(), app->traffic()->dropped(), app->traffic()->flushed()};
        });
    };
    // The last poll has published what the transport saw.
    Counts c{};
    ASSERT_TRUE(waitUntil(
        [&] {
            const Counts before = counts();
            std::this_thread::sleep_for(300ms);
            c = counts();
            return c.received == before.received && c.sent == before.sent && c.dropped == before.dropped;
        },
        5s));
    EXPECT_GT(c.received, 3u * 3125u) << "the flood reached the adapter";
    EXPECT_GT(c.dropped, 0u) << "more than the line carries was refused";
    EXPECT_EQ(c.queued, 0u);
    EXPECT_EQ(c.received + c.restored, c.sent + c.queued + c.dropped + c.flushed)
        << "in " << c.received << " restored " << c.restored << " sent " << c.sent << " dropped " << c.dropped
        << " flushed " << c.flushed;
    const bool told = application.ask(
        [&] { return std::ranges::count(*statuses, QString::fromUtf8(Transport::kOverflowMessage)) > 0; });
    EXPECT_TRUE(told) << "the status line reported the overflow";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, JackFlood,
    testing::Values(Flood{"OneByteEvents", [] { return floodOfClocks(kRate, 2.0); }},
                    Flood{"LargeBatches", [] { return floodOfBatches(kRate, 2.0, 900, 256); }}),
    [](const testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

}  // namespace
