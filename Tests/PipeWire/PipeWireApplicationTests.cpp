// The application over a private PipeWire session: the sink as the desktop
// shows it, the line recorded off the sink's monitor and decoded, and every
// way the graph can fail under a running adapter.
#include "AppState.h"
#include "KVEngineRecord.h"
#include "LiveApplication.h"
#include "MIDISerializer.h"
#include "PipeWireBackend.h"
#include "PipeWireHarness.h"
#include "SigrokDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> serialized(const std::vector<TestEvent>& events) {
    std::vector<uint8_t> bytes;
    MIDISerializer serializer;
    for (const TestEvent& event : events)
        for (const KVByte& record : serializer.process(event.bytes, 1))
            bytes.push_back(record.byte);
    return bytes;
}

void appendPanic(std::vector<uint8_t>& bytes) {
    for (uint32_t w = 0; w < KV_PANIC_BYTES; ++w)
        bytes.push_back(kv::panicByte(w).byte);
}

// Every sample is silence or the drawn level, and the right channel mirrors the left.
void expectCleanPulses(const SinkRecorder& recorder, float amplitude) {
    size_t on = 0;
    for (size_t i = 0; i < recorder.left().size(); ++i) {
        const float l = recorder.left()[i];
        const float r = recorder.right()[i];
        ASSERT_EQ(l, -r) << "sample " << i;
        ASSERT_TRUE(l == 0.0f || std::fabs(l) == amplitude) << "sample " << i << " is " << l;
        on += l != 0.0f ? 1 : 0;
    }
    EXPECT_GT(on, 0u) << "nothing was drawn";
}

// The graph runs at `rate` now: a recorder at that rate gets samples.
bool graphRunsAt(uint32_t rate) {
    SinkRecorder probe(PipeWireSession::kSinkName, rate, 4096);
    return probe.ok() && waitUntil([&] { return probe.full(); }, 3s);
}

TEST(PipeWireDevices, TheSinkIsListedUnderItsDescriptionAsTheDefault) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const auto hardware = makePipeWireAudioHardware(0x20000, 0x7FFFFFFF);

    const std::vector<AudioDevice> devices = AudioOutputEngine::devices(*hardware);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, PipeWireSession::kSinkDescription);
    EXPECT_EQ(devices[0].rates, (std::vector<int64_t>{96000, 192000}));
    AudioDeviceID defaultDevice = 0;
    ASSERT_EQ(hardware->defaultOutputDevice(defaultDevice), kNoErr);
    EXPECT_EQ(defaultDevice, devices[0].id);
    EXPECT_EQ(AudioOutputEngine::outputVolumeStatus(*hardware, devices[0].id), (OutputVolumeStatus{1.0f, false}));

    // The application picks it, and finds it again by its stored name after a restart.
    auto store = std::make_shared<InMemoryPreferencesStore>();
    {
        LiveApplication first(pipeWirePlatform(), 96000, store);
        EXPECT_EQ(first.ask([&] { return first.app->selectedDevice(); }), devices[0].id);
        EXPECT_TRUE(first.ask([&] { return first.app->portReady(); }));
    }
    EXPECT_EQ(store->string("settings.deviceName"), PipeWireSession::kSinkDescription);
    LiveApplication second(pipeWirePlatform(), 96000, store);
    const auto selected = second.ask([&] { return second.app->devices(); });
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(second.ask([&] { return second.app->selectedDevice(); }), selected[0].id);
}

// The platform the application itself runs on: where a PipeWire daemon
// answers, its sink is the default device, and without an ALSA sequencer the
// virtual destination is a port of the graph that other programs can link to.
TEST(PipeWireDevices, TheApplicationsOwnPlatformPrefersTheGraph) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const Platform platform = Platform::system();
    // As the application does: the list first, which connects.
    const std::vector<AudioDevice> devices = AudioOutputEngine::devices(*platform.audio);
    const auto sink = std::find_if(devices.begin(), devices.end(),
                                   [](const AudioDevice& d) { return d.name == PipeWireSession::kSinkDescription; });
    ASSERT_NE(sink, devices.end());
    AudioDeviceID defaultDevice = 0;
    ASSERT_EQ(platform.audio->defaultOutputDevice(defaultDevice), kNoErr);
    EXPECT_EQ(defaultDevice, sink->id);

    if (access("/dev/snd/seq", F_OK) == 0)
        GTEST_SKIP() << "this machine has an ALSA sequencer, which takes the virtual destination";
    MIDIClientRef client = 0;
    MIDIEndpointRef endpoint = 0;
    ASSERT_EQ(platform.midi->clientCreate("Kelvane MIDI", client), kNoErr);
    ASSERT_EQ(platform.midi->destinationCreate(client, "Kelvane MIDI Out", [](const MIDIPacketList&) {}, endpoint),
              kNoErr);
    GraphMIDISender sender({});
    EXPECT_TRUE(waitUntil([&] { return session.link("kelvane-test-sender:out", "Kelvane MIDI:Kelvane MIDI Out"); }, 3s));
    platform.midi->endpointDispose(endpoint);
    platform.midi->clientDispose(client);
}

// A laptop's one sink moves between its speakers and its headphone jack; a
// USB headset is a sink of its own that says so only in its form factor. The
// list tells what each plays through; the application stays on the laptop's
// sink when its jack is used and follows a headset plugged in while the
// speakers play.
TEST(PipeWireDevices, TheHeadphonesAreToldByTheCardsPortAndTheSinksFormFactor) {
    constexpr const char* kLaptop = "Built-in Audio Analog Stereo";
    constexpr const char* kHeadset = "Jabra EVOLVE 20 Mono";
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    GraphCard laptop(kLaptop, "analog-output-speaker", "speaker");
    ASSERT_TRUE(laptop.ok());

    auto store = std::make_shared<InMemoryPreferencesStore>();
    store->setString("settings.deviceName", kLaptop);
    LiveApplication live(pipeWirePlatform(), 96000, store);
    const auto listed = [&](const char* name) -> std::optional<AudioDevice> {
        for (const AudioDevice& d : live.ask([&] { return live.app->devices(); })) {
            if (d.name == name)
                return d;
        }
        return std::nullopt;
    };
    const auto plays = [&](const char* name, OutputForm form) {
        return waitUntil([&] { return listed(name) && listed(name)->output == form; }, 3s);
    };
    ASSERT_TRUE(plays(kLaptop, OutputForm::speakers));
    EXPECT_EQ(listed(PipeWireSession::kSinkDescription)->output, OutputForm::unknown);
    const AudioDeviceID laptopId = listed(kLaptop)->id;
    ASSERT_TRUE(waitUntil([&] { return live.ask([&] { return live.app->selectedDevice(); }) == laptopId; }, 3s));

    // The list and the choice change in the same poll: once the jack shows, the choice was made.
    laptop.setPort("analog-output-headphones", "headphones");
    ASSERT_TRUE(plays(kLaptop, OutputForm::headphones));
    EXPECT_EQ(live.ask([&] { return live.app->selectedDevice(); }), laptopId);

    laptop.setPort("analog-output-speaker", "speaker");
    ASSERT_TRUE(plays(kLaptop, OutputForm::speakers));
    ASSERT_TRUE(session
                    .run({"pw-cli", "create-node", "adapter",
                          std::string("{ factory.name = support.null-audio-sink node.name = kelvane-test-headset "
                                      "node.description = \"") +
                              kHeadset +
                              "\" media.class = Audio/Sink audio.position = [ FL FR ] "
                              "device.form-factor = headset object.linger = true }"})
                    .has_value());
    ASSERT_TRUE(plays(kHeadset, OutputForm::headset));
    const AudioDeviceID headsetId = listed(kHeadset)->id;
    EXPECT_EQ(live.ask([&] { return live.app->selectedDevice(); }), headsetId);
    EXPECT_EQ(store->string("settings.deviceName"), kHeadset);
}

class PipeWireLine : public testing::TestWithParam<uint32_t> {};

// A test pattern, bytes from a MIDI client of the graph, the Panic, and the
// Panic of the stop: all of it decodes from the sink's monitor.
TEST_P(PipeWireLine, StartsAtTheRateAndTheSinkCarriesExactlyTheBytes) {
    const uint32_t rate = GetParam();
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const auto settingsBefore = session.settings();

    LiveApplication application(pipeWirePlatform(), rate);
    ASSERT_TRUE(application.ask([&] { return application.app->portReady(); }));
    ASSERT_TRUE(application.start()) << application.status();
    EXPECT_EQ(application.status(), "Running " + std::to_string(rate / 1000) + " kHz stereo");

    auto recording = std::make_unique<SinkRecorder>(PipeWireSession::kSinkName, rate, 3 * rate);
    const SinkRecorder& recorder = *recording;
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(waitUntil([&] { return recorder.recorded() > 0; }, 5s)) << "the graph does not run at " << rate;

    std::vector<uint8_t> expected = serialized(TestPattern(TestPattern::chord).events(0));
    runOn(*application.main, [&] { application.app->run(TestPattern::chord); });
    ASSERT_TRUE(waitUntil([&] { return application.line().first >= expected.size(); }, 5s));

    // A Note On and Off from another program of the graph, through the MIDI port.
    const std::vector<uint8_t> played = {0x91, 64, 100, 0x81, 64, 0};
    GraphMIDISender sender({{0, {0x91, 64, 100}}, {rate / 10, {0x81, 64, 0}}});
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(waitUntil([&] { return session.link("kelvane-test-sender:out", "Kelvane MIDI:Kelvane MIDI Out"); },
                        3s));
    sender.start(0);
    ASSERT_TRUE(waitUntil([&] { return sender.finished(); }, 5s));
    expected.insert(expected.end(), played.begin(), played.end());
    ASSERT_TRUE(waitUntil([&] { return application.line().first >= expected.size(); }, 5s));

    runOn(*application.main, [&] { application.app->panic(); });
    appendPanic(expected);
    ASSERT_TRUE(waitUntil([&] { return !application.line().second; }, 5s));
    ASSERT_TRUE(application.stop());
    EXPECT_EQ(application.status(), "Output stopped");
    appendPanic(expected);

    ASSERT_TRUE(waitUntil([&] { return recorder.full(); }, 10s));
    expectCleanPulses(recorder, 0.5f);
    const DecodedLine decoded = decodeLine(lineLevels(recorder.left(), recorder.right()), rate);
    EXPECT_EQ(decoded.values(), expected);
    EXPECT_TRUE(decoded.warnings.empty());

    // The desktop's graph is as it was, once the test's own recorder has gone
    // too: the same settings, its own rate.
    recording.reset();
    EXPECT_EQ(session.settings(), settingsBefore);
    EXPECT_TRUE(graphRunsAt(48000));
}

INSTANTIATE_TEST_SUITE_P(Rates, PipeWireLine, testing::Values(96000u, 192000u),
                         [](const testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param); });

TEST(PipeWireLineVolume, AStoredStreamVolumeDoesNotShrinkThePulses) {
    // What WirePlumber restores after a user turned the line down to 50 % once.
    PipeWireSession session({.storedStreamVolume = 0.125f});
    ASSERT_TRUE(session.ok()) << session.error();
    LiveApplication application(pipeWirePlatform(), 96000);
    ASSERT_TRUE(application.start()) << application.status();
    SinkRecorder recorder(PipeWireSession::kSinkName, 96000, 96000);
    ASSERT_TRUE(waitUntil([&] { return recorder.recorded() > 0; }, 5s));
    runOn(*application.main, [&] { application.app->run(TestPattern::chord); });
    ASSERT_TRUE(waitUntil([&] { return recorder.full(); }, 5s));
    expectCleanPulses(recorder, 0.5f);
}

TEST(PipeWireDevices, TheSinksVolumeAndMuteShowInTheWarning) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    LiveApplication application(pipeWirePlatform(), 96000);
    ASSERT_TRUE(session.setSinkVolume(0.5, true));
    // Read on the device check, every two seconds.
    EXPECT_TRUE(waitUntil(
        [&] {
            return application.ask([&] {
                return application.app->outputVolumePercent() == std::optional<int>(50) &&
                       application.app->outputMuted();
            });
        },
        5s));
}

// Each way the graph can fail under a running adapter stops the output with
// the device message within the device check's two seconds.
TEST(PipeWireFaults, EachFailureUnderTheRunningAdapterStopsTheOutput) {
    const std::pair<const char*, std::function<void(PipeWireSession&)>> faults[] = {
        {"another program forces the graph to 48000 Hz",
         [](PipeWireSession& s) { ASSERT_TRUE(s.setSetting("clock.force-rate", "48000")); }},
        {"the sink is removed", [](PipeWireSession& s) { ASSERT_TRUE(s.destroySink()); }},
        {"the daemon dies", [](PipeWireSession& s) { s.killDaemon(); }},
    };
    for (const auto& [what, fault] : faults) {
        SCOPED_TRACE(what);
        PipeWireSession session;
        ASSERT_TRUE(session.ok()) << session.error();
        LiveApplication application(pipeWirePlatform(), 96000);
        ASSERT_TRUE(application.start()) << application.status();

        fault(session);

        EXPECT_TRUE(waitUntil([&] { return !application.running(); }, 4s));
        EXPECT_EQ(application.status(), Transport::kDeviceLostMessage);
        EXPECT_FALSE(application.ask([&] { return application.app->busy(); }));
    }
}

// The graph's rate comes back by itself however the application ends.
TEST(PipeWireFaults, AKilledApplicationLeavesTheGraphAsItWas) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const auto settingsBefore = session.settings();

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t parent = getpid();
    const pid_t holder = fork();
    if (holder == 0) {
        // It holds the graph's rate: it must not outlive a test process that aborts.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(KELVANE_LINE_HOLDER, KELVANE_LINE_HOLDER, "96000", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* output = fdopen(out[0], "r");
    char line[64] = {};
    const bool running = std::fgets(line, sizeof line, output) != nullptr && std::string(line) == "running\n";
    EXPECT_TRUE(running) << "the holder did not start its line";
    if (running) {
        EXPECT_TRUE(graphRunsAt(96000));
    }

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    std::fclose(output);

    EXPECT_TRUE(graphRunsAt(48000));
    EXPECT_EQ(session.settings(), settingsBefore);
}

}  // namespace
