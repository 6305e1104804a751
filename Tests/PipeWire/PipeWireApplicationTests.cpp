// The application over a private PipeWire session: the sink as the desktop
// shows it, the line recorded off the sink's monitor and decoded, and every
// way the graph can fail under a running adapter.
#include "AudioOutputEngine.h"
#include "../Render/SMFWriter.h"
#include "AppState.h"
#include "FaultText.h"
#include "KVEngineRecord.h"
#include "LiveApplication.h"
#include "MIDISerializer.h"
#include "PipeWireBackend.h"
#include "PipeWireHarness.h"
#include "Rendering.h"
#include "SigrokDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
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

// The first listing of the outputs comes back from the devices queue after
// the application was made; a start before it has no device to start on.
bool devicesKnown(LiveApplication& application) {
    return waitUntil([&] { return application.ask([&] { return application.app->devices()->known(); }); }, 5s);
}

// A 440 Hz tone, 16-bit stereo at 48000 Hz, as a WAV file of `seconds`.
void writeTone(const std::string& path, int seconds) {
    constexpr uint32_t kRate = 48000;
    const uint32_t frames = kRate * static_cast<uint32_t>(seconds);
    const auto le = [](std::ofstream& out, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    le(out, 36 + frames * 4, 4);
    out.write("WAVEfmt ", 8);
    le(out, 16, 4);
    le(out, 1, 2);  // PCM
    le(out, 2, 2);
    le(out, kRate, 4);
    le(out, kRate * 4, 4);
    le(out, 4, 2);
    le(out, 16, 2);
    out.write("data", 4);
    le(out, frames * 4, 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / kRate));
        le(out, static_cast<uint16_t>(sample), 2);
        le(out, static_cast<uint16_t>(sample), 2);
    }
}

TEST(PipeWireDevices, TheSinkIsListedUnderItsDescriptionAsTheDefault) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const auto backend = std::make_shared<PipeWireAudioBackend>(0x20000, 0x7FFFFFFF);

    const std::vector<AudioDevice> devices = AudioOutputEngine::devices(*backend);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, PipeWireSession::kSinkDescription);
    EXPECT_EQ(devices[0].rates, (std::vector<int64_t>{96000, 192000}));
    EXPECT_EQ(backend->defaultDevice(), devices[0].id);
    EXPECT_EQ(devices[0].volume, (OutputVolumeStatus{1.0f, false}));
    // The ids the desktop's own tools show, so that the log can be checked against them.
    const uint32_t wpctlId = session.wpctlSinkId(PipeWireSession::kSinkDescription);
    ASSERT_NE(wpctlId, 0u);
    EXPECT_EQ(devices[0].systemId, std::to_string(wpctlId));
    EXPECT_EQ(devices[0].systemId, std::to_string(session.nodeId(PipeWireSession::kSinkName)));
    EXPECT_EQ(devices[0].systemName, PipeWireSession::kSinkName);

    // The application picks it, and finds it again by its stored name after a restart.
    auto store = std::make_shared<InMemoryPreferencesStore>();
    {
        LiveApplication first(pipeWirePlatform(), 96000, store);
        ASSERT_TRUE(devicesKnown(first));
        EXPECT_EQ(first.ask([&] { return first.app->devices()->selectedDevice(); }), devices[0].id);
        EXPECT_TRUE(first.ask([&] { return first.app->adapter()->portReady(); }));
    }
    EXPECT_EQ(store->string("settings.deviceName"), PipeWireSession::kSinkDescription);
    LiveApplication second(pipeWirePlatform(), 96000, store);
    ASSERT_TRUE(devicesKnown(second));
    const auto selected = second.ask([&] { return second.app->devices()->devices(); });
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(second.ask([&] { return second.app->devices()->selectedDevice(); }), selected[0].id);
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
    EXPECT_EQ(platform.audio->defaultDevice(), sink->id);

    if (access("/dev/snd/seq", F_OK) == 0)
        GTEST_SKIP() << "this machine has an ALSA sequencer, which takes the virtual destination";
    MidiBackend::Opened opened =
        platform.midi->openVirtualInput("Kelvane MIDI", "Kelvane MIDI Out", [](std::span<const uint8_t>, uint64_t) {});
    ASSERT_NE(opened.input, nullptr) << opened.error.message();
    GraphMIDISender sender({});
    EXPECT_TRUE(waitUntil([&] { return session.link("kelvane-test-sender:out", "Kelvane MIDI:Kelvane MIDI Out"); }, 3s));
    opened.input.reset();
}

// A laptop's one sink moves between its speakers and its headphone jack; a
// USB headset is a sink of its own that says so only in its form factor. The
// list tells what each plays through; the application stays on the laptop's
// sink when its jack is used and follows a headset plugged in while the
// speakers play.
TEST(PipeWireDevices, TheHeadphonesAreToldByTheCardsPortAndTheSinksFormFactor) {
    constexpr const char* kLaptop = "Built-in Audio Analog Stereo";
    constexpr const char* kHeadset = "USB Headset Analog Stereo";
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    GraphCard laptop(kLaptop, "analog-output-speaker", "speaker");
    ASSERT_TRUE(laptop.ok());

    auto store = std::make_shared<InMemoryPreferencesStore>();
    store->setString("settings.deviceName", kLaptop);
    LiveApplication live(pipeWirePlatform(), 96000, store);
    const auto listed = [&](const char* name) -> std::optional<AudioDevice> {
        for (const AudioDevice& d : live.ask([&] { return live.app->devices()->devices(); })) {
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
    const DeviceId laptopId = listed(kLaptop)->id;
    ASSERT_TRUE(waitUntil([&] { return live.ask([&] { return live.app->devices()->selectedDevice(); }) == laptopId; }, 3s));

    // The list and the choice change in the same poll: once the jack shows, the choice was made.
    laptop.setPort("analog-output-headphones", "headphones");
    ASSERT_TRUE(plays(kLaptop, OutputForm::headphones));
    EXPECT_EQ(live.ask([&] { return live.app->devices()->selectedDevice(); }), laptopId);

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
    const DeviceId headsetId = listed(kHeadset)->id;
    EXPECT_EQ(live.ask([&] { return live.app->devices()->selectedDevice(); }), headsetId);
    EXPECT_EQ(store->string("settings.deviceName"), kHeadset);
}

class PipeWireAdapter : public testing::TestWithParam<uint32_t> {};

// A test pattern, bytes from a MIDI client of the graph, the Panic, and the
// Panic of the stop: all of it decodes from the sink's monitor.
TEST_P(PipeWireAdapter, StartsAtTheRateAndTheSinkCarriesExactlyTheBytes) {
    const uint32_t rate = GetParam();
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const auto settingsBefore = session.settings();
    const auto defaultsBefore = session.metadata("default");
    ASSERT_EQ(defaultsBefore.count("default.audio.sink"), 1u);

    LiveApplication application(pipeWirePlatform(), rate);
    ASSERT_TRUE(devicesKnown(application));
    ASSERT_TRUE(application.ask([&] { return application.app->adapter()->portReady(); }));
    ASSERT_TRUE(application.start()) << application.status();
    EXPECT_EQ(application.status(), "Running " + std::to_string(rate / 1000) + " kHz stereo");
    // The line holds the rate through its own stream: the desktop's settings are not touched.
    EXPECT_EQ(session.settings(), settingsBefore);

    auto recording = std::make_unique<SinkRecorder>(PipeWireSession::kSinkName, rate, 3 * rate);
    const SinkRecorder& recorder = *recording;
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(waitUntil([&] { return recorder.recorded() > 0; }, 5s)) << "the graph does not run at " << rate;

    std::vector<uint8_t> expected = serialized(TestPattern(TestPattern::chord).events(0));
    runOn(*application.main, [&] { application.app->tests()->run(TestPattern::chord); });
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

    runOn(*application.main, [&] { application.app->tests()->panic(); });
    appendPanic(expected);
    ASSERT_TRUE(waitUntil([&] { return !application.line().second; }, 5s));
    ASSERT_TRUE(application.stop());
    EXPECT_EQ(application.status(), "Output stopped");
    appendPanic(expected);

    ASSERT_TRUE(waitUntil([&] { return recorder.full(); }, 10s));
    expectCleanPulses(recorder, 0.5f);
    const DecodedLine decoded = decodeLine(lineLevels(recorder.left(), recorder.right()), rate);
    EXPECT_EQ(decoded.values(), expected) << recorder.gaps() << " holes in the recording";
    EXPECT_TRUE(decoded.warnings.empty());

    // The desktop's graph is as it was, once the test's own recorder has gone
    // too: the same settings and default sink, its own rate.
    recording.reset();
    EXPECT_EQ(session.settings(), settingsBefore);
    EXPECT_EQ(session.metadata("default"), defaultsBefore);
    EXPECT_TRUE(graphRunsAt(48000));
}

INSTANTIATE_TEST_SUITE_P(Rates, PipeWireAdapter, testing::Values(96000u, 192000u),
                         [](const testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param); });

TEST(PipeWireLineVolume, AStoredStreamVolumeDoesNotShrinkThePulses) {
    // What WirePlumber restores after a user turned the line down to 50 % once.
    PipeWireSession session({.storedStreamVolume = 0.125f});
    ASSERT_TRUE(session.ok()) << session.error();
    LiveApplication application(pipeWirePlatform(), 96000);
    ASSERT_TRUE(devicesKnown(application));
    ASSERT_TRUE(application.start()) << application.status();
    SinkRecorder recorder(PipeWireSession::kSinkName, 96000, 96000);
    ASSERT_TRUE(waitUntil([&] { return recorder.recorded() > 0; }, 5s));
    runOn(*application.main, [&] { application.app->tests()->run(TestPattern::chord); });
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
                return application.app->devices()->outputVolumePercent() == std::optional<int>(50) &&
                       application.app->devices()->outputMuted();
            });
        },
        5s));
}

// Another program playing into the chosen sink mixes into the line: the
// window names it within two seconds of its link to the sink, for as long as
// it plays, and says so when it has stopped.
class PipeWireOtherSound : public testing::TestWithParam<uint32_t> {};

TEST_P(PipeWireOtherSound, AProgramPlayingIntoTheSinkIsNamedWhileItPlaysAndKeepsItsRouting) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const auto settingsBefore = session.settings();
    const auto defaultsBefore = session.metadata("default");
    LiveApplication application(pipeWirePlatform(), GetParam());
    ASSERT_TRUE(devicesKnown(application));
    ASSERT_TRUE(application.start()) << application.status();
    const auto otherSound = [&] { return application.ask([&] { return application.app->otherSound()->text().toStdString(); }); };
    EXPECT_EQ(otherSound(), "");

    // The daemon's own view of what plays into the sink, for when the tone got there.
    PipeWireAudioBackend observer(0x20000, 0x7FFFFFFF);
    const auto playingInto = [&] {
        const std::vector<OutputDevice> devices = observer.devices();
        return devices.size() == 1 ? devices[0].otherStreams : std::vector<OtherStream>{};
    };
    EXPECT_EQ(playingInto(), std::vector<OtherStream>{}) << "the line itself is no other sound";

    // Run where the file is: pw-cat names its stream after the path it was given.
    writeTone(session.file("test-tone.wav"), 30);
    auto player = std::make_unique<SessionProgram>(
        std::vector<std::string>{"pw-cat", "-p", "--target", PipeWireSession::kSinkName, "-P",
                                 "{ application.name = \"Tone Generator\" }", "test-tone.wav"},
        session.folder());
    ASSERT_TRUE(player->started());
    const std::vector<OtherStream> others = {{"Tone Generator", "test-tone.wav"}};
    ASSERT_TRUE(waitUntil([&] { return playingInto() == others; }, 10s))
        << "the tone never reached the sink: " << FaultText::programs(playingInto());
    const std::string expected = FaultText::otherSound(PipeWireSession::kSinkDescription, others);
    EXPECT_TRUE(waitUntil([&] { return otherSound() == expected; }, 2s)) << otherSound();
    // Mixed in, not in the line's way: the adapter runs on.
    EXPECT_TRUE(application.running());

    player.reset();
    ASSERT_TRUE(waitUntil([&] { return playingInto().empty(); }, 5s));
    // Once the hold after the last sight of it has passed.
    const auto hold = std::chrono::milliseconds(static_cast<int64_t>(OtherSound::kHoldSeconds * 1000));
    EXPECT_TRUE(waitUntil([&] { return otherSound().empty(); }, hold + 2s))
        << otherSound();
    const QStringList log = application.ask([&] { return application.app->log()->lines(); });
    EXPECT_TRUE(log.contains(QString::fromStdString(FaultText::otherSoundEnded(PipeWireSession::kSinkDescription))));
    EXPECT_TRUE(application.running());

    // The other program's routing, the desktop's default and the graph's
    // settings are as they were once the adapter stops.
    player = std::make_unique<SessionProgram>(
        std::vector<std::string>{"pw-cat", "-p", "--target", PipeWireSession::kSinkName, "-P",
                                 "{ application.name = \"Tone Generator\" }", "test-tone.wav"},
        session.folder());
    ASSERT_TRUE(waitUntil([&] { return playingInto() == others; }, 10s));
    ASSERT_TRUE(application.stop());
    EXPECT_TRUE(waitUntil([&] { return session.settings() == settingsBefore; }, 3s));
    // The desktop's defaults; what the session manager keeps of the tone's own stream is not ours.
    const auto defaults = [](std::map<std::string, std::string> entries) {
        std::erase_if(entries, [](const auto& entry) { return entry.first.rfind("default.", 0) != 0; });
        return entries;
    };
    EXPECT_EQ(defaults(session.metadata("default")), defaults(defaultsBefore));
    EXPECT_EQ(playingInto(), others) << "the tone plays on where it played";
}

INSTANTIATE_TEST_SUITE_P(Rates, PipeWireOtherSound, testing::Values(96000u, 192000u),
                         [](const auto& info) { return std::to_string(info.param); });

// A MIDI file played with pw-cat into the virtual input by its name: the
// application links the stream that names it (the session manager links no
// MIDI stream), and the line carries exactly the file's messages.
TEST(PipeWireMidiInput, AStreamThatNamesTheInputIsLinkedAndTheLineCarriesItsBytes) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    LiveApplication application(pipeWirePlatform(), 96000);
    ASSERT_TRUE(devicesKnown(application));
    ASSERT_TRUE(application.ask([&] { return application.app->adapter()->portReady(); }));
    ASSERT_TRUE(application.start()) << application.status();

    // Whole messages, each with its status, 10 ms apart at 120 beats a minute.
    // No system exclusive: pw-cat 0.3 sends a file's with its length byte inside.
    const std::vector<std::vector<uint8_t>> messages = {
        {0x90, 60, 100}, {0xB0, 7, 100}, {0xC5, 17},    {0x90, 64, 90},   {0xE0, 0x00, 0x40},
        {0x80, 60, 0},   {0xD2, 0x5A},   {0x80, 64, 64}, {0x99, 36, 127}, {0x89, 36, 0},
        {0xB3, 64, 127}, {0xB3, 64, 0},
    };
    smf::Track track;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::vector<uint8_t>& m = messages[i];
        smf::append(track.bytes, smf::vlq(i == 0 ? 0 : 2));
        smf::append(track.bytes, m);
        expected.insert(expected.end(), m.begin(), m.end());
    }
    track.end(2);
    const std::string path = session.file("test.mid");
    const smf::Bytes file = smf::file(0, 96, {track});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));

    auto recording = std::make_unique<SinkRecorder>(PipeWireSession::kSinkName, 96000, 6 * 96000);
    ASSERT_TRUE(recording->ok());
    ASSERT_TRUE(waitUntil([&] { return recording->recorded() > 0; }, 5s));
    // WirePlumber errors a MIDI stream that asks to be connected automatically.
    SessionProgram player({"pw-cat", "-p", "--midi", "--target", "Kelvane MIDI", "-P", "{ node.autoconnect = false }",
                           path});
    ASSERT_TRUE(player.started());
    // It plays only once linked and driven, and ends once the file is out.
    EXPECT_TRUE(player.finishes(10s)) << "the stream that names the input was not linked to it";
    EXPECT_TRUE(waitUntil([&] { return application.line().first >= expected.size(); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return recording->full(); }, 10s));
    const DecodedLine decoded = decodeLine(lineLevels(recording->left(), recording->right()), 96000);
    EXPECT_EQ(decoded.values(), expected);
    EXPECT_TRUE(decoded.warnings.empty());
}

// The data thread held up (a process stopped, a machine too busy to wake it)
// leaves cycles the graph ran without the line: they are counted, and a hold-up
// shorter than the stall limit is no loss.
TEST(PipeWireLineDropouts, CyclesTheGraphRanWithoutTheLineAreCounted) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    struct StallingRenderer {
        EnginePtr engine = makeEngine(96000);
        std::atomic<bool> stall{false};
        std::atomic<int> cycles{0};

        // The line's data thread.
        static void render(void* reference, const LineCycle& cycle) noexcept {
            auto* self = static_cast<StallingRenderer*>(reference);
            if (self->stall.exchange(false))
                std::this_thread::sleep_for(300ms);
            self->cycles.fetch_add(1);
            const RenderCallback engine = drawing(self->engine.get());
            engine.render(engine.reference, cycle);
        }
    } renderer;
    PipeWireAudioBackend backend(0x20000, 0x7FFFFFFF);
    ASSERT_EQ(backend.devices().size(), 1u);
    const std::optional<DeviceId> sink = backend.defaultDevice();
    ASSERT_TRUE(sink.has_value());
    AudioBackend::Opened opened = backend.openLine(*sink, 96000, RenderCallback{&StallingRenderer::render, &renderer});
    ASSERT_NE(opened.line, nullptr) << opened.error.message();
    const AudioLine& line = *opened.line;
    ASSERT_TRUE(waitUntil([&] { return renderer.cycles.load() > 10; }, 5s));
    const uint64_t before = line.dropouts();

    renderer.stall.store(true);
    const int stalledAt = renderer.cycles.load();
    ASSERT_TRUE(waitUntil([&] { return renderer.cycles.load() > stalledAt + 5; }, 5s));
    // 300 ms are some 28 cycles of 1024 frames at 96000 Hz.
    EXPECT_GE(line.dropouts() - before, 10u);
    EXPECT_EQ(line.loss(), LineLoss{});
    opened.line.reset();
}

// Each way the graph can fail under a running adapter stops the output, and
// the status and its help name what happened, within the two seconds the
// window promises.
TEST(PipeWireFaults, EachFailureUnderTheRunningAdapterStopsTheOutputAndSaysWhy) {
    struct Fault {
        const char* what;
        std::function<void(PipeWireSession&)> cause;
        LineLoss loss;
    };
    const Fault faults[] = {
        {"another program forces the graph to 48000 Hz",
         [](PipeWireSession& s) { ASSERT_TRUE(s.setSetting("clock.force-rate", "48000")); },
         {LineLoss::Cause::rateChanged, 48000}},
        {"the sink is removed", [](PipeWireSession& s) { ASSERT_TRUE(s.destroySink()); },
         {LineLoss::Cause::deviceRemoved, 0}},
        {"the daemon dies", [](PipeWireSession& s) { s.killDaemon(); }, {LineLoss::Cause::serverStopped, 0}},
        // The line would run on into nothing.
        {"a patchbay takes the line's links away",
         [](PipeWireSession& s) {
             for (const char* channel : {"FL", "FR"})
                 ASSERT_TRUE(s.run({"pw-link", "-d", std::string("Kelvane MIDI:") + (channel[1] == 'L' ? "Left" : "Right"),
                                    std::string(PipeWireSession::kSinkName) + ":playback_" + channel})
                                 .has_value());
         },
         {LineLoss::Cause::disconnected, 0}},
    };
    const std::string output = PipeWireSession::kSinkDescription;
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        PipeWireSession session;
        ASSERT_TRUE(session.ok()) << session.error();
        LiveApplication application(pipeWirePlatform(), 96000);
        ASSERT_TRUE(devicesKnown(application));
        ASSERT_TRUE(application.start()) << application.status();

        fault.cause(session);

        EXPECT_TRUE(waitUntil([&] { return !application.running(); }, 2s));
        EXPECT_EQ(application.status(), FaultText::lostStatus(fault.loss, output));
        // Named as it was when the line started, even when a listing without it came first.
        EXPECT_EQ(application.ask([&] { return application.app->adapter()->statusHelp().toStdString(); }),
                  FaultText::lostHelp(fault.loss, output, "PipeWire", 96000));
        EXPECT_FALSE(application.ask([&] { return application.app->adapter()->busy(); }));
    }
}

// A daemon that no longer answers holds up the device listings, never the
// window's thread: what the window asks of its queue runs within 50 ms
// through several device checks, and the window shows the last answer.
TEST(PipeWireDevices, AHungDaemonNeverHoldsUpTheWindow) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    LiveApplication application(pipeWirePlatform(), 96000);
    ASSERT_TRUE(devicesKnown(application));
    const size_t listed = application.ask([&] { return application.app->devices()->devices().size(); });

    session.pauseDaemon(true);
    auto longest = std::chrono::nanoseconds(0);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        const auto asked = std::chrono::steady_clock::now();
        application.ask([] { return true; });
        longest = std::max(longest, std::chrono::steady_clock::now() - asked);
        std::this_thread::sleep_for(10ms);
    }
    const size_t shown = application.ask([&] { return application.app->devices()->devices().size(); });
    session.pauseDaemon(false);
    EXPECT_LT(longest, 50ms) << "the window's thread waited "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    EXPECT_EQ(shown, listed);
}

// The graph's rate comes back by itself however the application ends.
// The line's links are its own, not the session manager's: a session manager
// that stops or restarts takes nothing from a running adapter.
TEST(PipeWireFaults, TheSessionManagerStoppingLeavesTheLineOnItsSink) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    LiveApplication application(pipeWirePlatform(), 96000);
    ASSERT_TRUE(devicesKnown(application));
    ASSERT_TRUE(application.start()) << application.status();
    session.stopSessionManager();
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(application.running()) << application.status();
    const std::optional<std::string> links = session.run({"pw-link", "-l"});
    ASSERT_TRUE(links.has_value());
    for (const char* channel : {"FL", "FR"})
        EXPECT_NE(links->find(std::string(PipeWireSession::kSinkName) + ":playback_" + channel), std::string::npos)
            << *links;
    EXPECT_NE(links->find("Kelvane MIDI:Left"), std::string::npos) << *links;
}

TEST(PipeWireFaults, AKilledApplicationLeavesTheGraphAsItWas) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const auto settingsBefore = session.settings();
    const auto defaultsBefore = session.metadata("default");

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
    EXPECT_EQ(session.metadata("default"), defaultsBefore);
}

}  // namespace
