// The JACK backend against a real server: a private `jackd -d dummy` per
// test, a second client that sends MIDI to "Kelvane MIDI Out" and a third
// that records the two output ports.
#include "AudioOutputEngine.h"
#include "JackBackend.h"
#include "JackHarness.h"
#include "LiveApplication.h"
#include "MIDISerializer.h"
#include "Rendering.h"
#include "SigrokDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#if defined(__SANITIZE_THREAD__)
#define KELVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVANE_TSAN 1
#endif
#endif

namespace {

#ifdef KELVANE_TSAN
// ThreadSanitizer slows the clients until the server skips their cycles, so sample positions do not hold.
constexpr bool kSamplePositionsHold = false;
#else
constexpr bool kSamplePositionsHold = true;
#endif

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const std::string kDestinationPort = "Kelvane MIDI:Kelvane MIDI Out";
const std::string kLeftPort = "Kelvane MIDI:Left";
const std::string kRightPort = "Kelvane MIDI:Right";

// The first listing of the outputs comes back from the devices queue after
// the application was made; a start before it has no device to start on.
bool devicesKnown(LiveApplication& application) {
    return waitUntil([&] { return application.ask([&] { return application.app->devices()->known(); }); }, 5s);
}

// The application on the JACK backend with no spacing between messages, so
// that the line carries what the sender's frames say.
std::unique_ptr<LiveApplication> liveApplication(int64_t rate) {
    auto store = std::make_shared<InMemoryPreferencesStore>();
    store->setValue("settings.messageIntervalMS", 0.0);
    auto application = std::make_unique<LiveApplication>(jackPlatform(), rate, store);
    EXPECT_TRUE(devicesKnown(*application));
    return application;
}

// The failure's text when starting at `rate` fails, or nothing once the output runs.
std::optional<std::string> startAt(LiveApplication& application, int64_t rate) {
    runOn(*application.main, [&] { application.app->settings()->setSampleRate(rate); });
    if (application.start())
        return std::nullopt;
    return application.status();
}

// The MIDI events the virtual input lost, as the window's counter reads them
// after a device check that came after this call.
uint64_t eventsLostAtTheNextCheck(LiveApplication& application) {
    application.waitForPolls(Adapter::kPollsPerCheck);
    return application.ask([&] { return application.app->traffic()->eventsLost(); });
}

// What the line must carry for these events: the serializer's records, in order.
Bytes serialized(const std::vector<MIDISender::Event>& events) {
    MIDISerializer reference;
    Bytes out;
    for (const auto& event : events) {
        for (const KVByte& record : reference.process(event.bytes, 1))
            out.push_back(record.byte);
    }
    return out;
}

class JackServerTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        server = std::make_unique<JackServer>(GetParam());
        ASSERT_TRUE(server->ok()) << server->error();
    }

    uint32_t rate() const { return GetParam(); }
    uint32_t framesPerMillisecond() const { return rate() / 1000; }

    // The product running at the server's rate, a sender wired to its
    // destination and a recorder wired to its outputs.
    struct Rig {
        std::unique_ptr<LiveApplication> application;
        MIDISender sender;
        PortRecorder recorder;

        Rig(uint32_t rate, std::vector<MIDISender::Event> events, size_t recordFrames)
            : application(liveApplication(rate)), sender("kelvane-sender", std::move(events)),
              recorder("kelvane-recorder", recordFrames) {
            EXPECT_TRUE(application->ask([&] { return application->app->adapter()->portReady(); }));
            EXPECT_EQ(startAt(*application, rate), std::nullopt);
            EXPECT_TRUE(sender.ok() && recorder.ok());
            EXPECT_TRUE(sender.connectTo(kDestinationPort));
            EXPECT_TRUE(recorder.connectFrom(kLeftPort, kRightPort));
        }

        // Plays the events a few periods from now while recording; false when
        // that did not finish in time.
        bool play(uint32_t leadFrames) {
            recorder.start();
            sender.start(leadFrames);
            return waitUntil([&] { return sender.finished() && recorder.full(); }, 30s);
        }
    };

    std::unique_ptr<JackServer> server;
};

TEST_P(JackServerTest, TheServerIsOneDeviceAtItsOwnRateOnOneClient) {
    const auto application = liveApplication(rate());
    ASSERT_TRUE(application->ask([&] { return application->app->adapter()->portReady(); }));
    AudioBackend& backend = *application->platform.audio;

    AudioDevice device;
    device.id = kJackDevice;
    device.name = "JACK (" + server->name() + ")";
    device.rates = {static_cast<int64_t>(rate())};
    device.systemId = server->name();
    device.systemName = server->name();
    device.soundServer = "The JACK server";
    device.drawsGraphMidi = true;
    // No volume control, and nothing else plays into the playback ports.
    EXPECT_EQ(AudioOutputEngine::devices(backend), std::vector<AudioDevice>{device});

    const int64_t other = rate() == 96000 ? 192000 : 96000;
    EXPECT_EQ(startAt(*application, other), "The JACK server runs at " + std::to_string(rate()) + " Hz. Start it at " +
                                                std::to_string(other) + " Hz, or choose that rate.");
    ASSERT_EQ(startAt(*application, rate()), std::nullopt);

    // Audio and MIDI share one client; its outputs play on the first two playback ports.
    EXPECT_EQ(jackPorts("^Kelvane MIDI:"), (std::vector<std::string>{kDestinationPort, kLeftPort, kRightPort}));
    jack_status_t status{};
    jack_client_t* observer = jack_client_open("kelvane-observer", JackNoStartServer, &status);
    ASSERT_NE(observer, nullptr);
    EXPECT_TRUE(jack_port_connected_to(jack_port_by_name(observer, kLeftPort.c_str()), "system:playback_1"));
    EXPECT_TRUE(jack_port_connected_to(jack_port_by_name(observer, kRightPort.c_str()), "system:playback_2"));
    jack_client_close(observer);

    // A server that goes away takes the device with it.
    server->stop();
    EXPECT_TRUE(waitUntil([&] { return AudioOutputEngine::devices(backend).empty(); }, 5s));
}

TEST_P(JackServerTest, TheLineCarriesExactlyWhatAnotherClientSends) {
    const uint32_t ms = framesPerMillisecond();
    std::vector<MIDISender::Event> events = {
        {0, {0x90, 60, 100}},
        {0, {0xF8}},                          // same frame as the note
        {ms, {62, 101}},                      // running status
        {ms + 3, {64, 102}},
        {2 * ms, {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7}},
        {3 * ms, {0xF0, 0x7D, 0x10, 0xF8, 0x11, 0xF7}},  // a clock inside system exclusive
        {4 * ms, {0x80, 60, 0}},
        {4 * ms + 1, {62, 0}},
        {5 * ms, {0xFA}},
        {6 * ms, {0xC5, 12}},
        {6 * ms, {0xB3, 7, 100, 10, 64}},     // two controller changes in one event
        {7 * ms, {0xE0, 0x00, 0x40}},
        {8 * ms, {0xFE}},
    };
    Bytes longSysex = {0xF0, 0x7D};
    for (int i = 0; i < 300; ++i)
        longSysex.push_back(static_cast<uint8_t>(i % 128));
    longSysex.push_back(0xF7);
    events.push_back({9 * ms, longSysex});
    events.push_back({9 * ms + 1, {0x99, 36, 127}});
    const Bytes expected = serialized(events);

    Rig rig(rate(), events, rate() / 4);
    ASSERT_TRUE(rig.play(4 * server->period()));
    ASSERT_EQ(rig.recorder.gaps(), 0u) << "the server skipped a cycle of the recorder";

    const DecodedLine decoded = decodeLine(lineLevels(rig.recorder.left(), rig.recorder.right()), rate());
    EXPECT_EQ(decoded.values(), expected);
    EXPECT_TRUE(decoded.warnings.empty()) << decoded.warnings.front();
    EXPECT_EQ(eventsLostAtTheNextCheck(*rig.application), 0u);
}

TEST_P(JackServerTest, EveryMessageStartsAtTheSameDistanceFromItsFrame) {
    constexpr int kMessages = 1000;
    const uint32_t spacing = 5 * framesPerMillisecond();
    std::vector<MIDISender::Event> events;
    for (int i = 0; i < kMessages; ++i) {
        const uint8_t note = static_cast<uint8_t>(36 + i % 48);
        events.push_back({static_cast<uint32_t>(i) * spacing, {static_cast<uint8_t>(i % 2 ? 0x80 : 0x90), note, 100}});
    }

    // Start-bit sample minus the event's frame, both as absolute frames of the server.
    struct Offsets {
        int64_t earliest = INT64_MAX;
        int64_t latest = INT64_MIN;
    };
    const auto measure = [&](Rig& rig) {
        Offsets offsets;
        const std::vector<uint8_t> levels = lineLevels(rig.recorder.left(), rig.recorder.right());
        const DecodedLine decoded = decodeLine(levels, rate());
        EXPECT_EQ(decoded.values(), serialized(events));
        if (decoded.bytes.size() < 3 * static_cast<size_t>(kMessages))
            return offsets;
        for (int i = 0; i < kMessages; ++i) {
            const int64_t start =
                static_cast<int64_t>(rig.recorder.firstFrame()) +
                static_cast<int64_t>(frameStart(levels, decoded.bytes[static_cast<size_t>(3 * i)].startSample));
            const int64_t frame = static_cast<int64_t>(rig.sender.startFrame()) + events[static_cast<size_t>(i)].frame;
            offsets.earliest = std::min(offsets.earliest, start - frame);
            offsets.latest = std::max(offsets.latest, start - frame);
        }
        return offsets;
    };

    // A load spike on this machine can make the rig's own clients late, skip a
    // cycle of the recorder, or make the server miss its deadlines and run the
    // missed cycles back to back, which leaves no time to hand an event on.
    // None of that is the product's doing: such a run is played again, a few
    // times at most. A spread without missed deadlines is never excused.
    std::unique_ptr<Rig> rig;
    Offsets offsets;
    for (int attempt = 0; attempt < (kSamplePositionsHold ? 3 : 1); ++attempt) {
        rig.reset();
        rig = std::make_unique<Rig>(rate(), events, static_cast<size_t>(kMessages) * spacing + rate() / 2);
        // A quarter of a second for the server to settle after the connections.
        ASSERT_TRUE(rig->play(rate() / 4));
        if (!kSamplePositionsHold)
            break;
        if (rig->sender.late() != 0 || rig->recorder.gaps() != 0)
            continue;
        offsets = measure(*rig);
        if (offsets.latest - offsets.earliest <= 1 || rig->recorder.xruns() == 0)
            break;
    }
    if (!kSamplePositionsHold) {
        // Late cycles delay events but lose none: every byte reaches the line.
        const size_t expected = serialized(events).size();
        uint64_t sent = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                sent = rig->application->line().first;
                return sent == expected;
            },
            5s))
            << sent << " of " << expected << " bytes transmitted";
        EXPECT_EQ(eventsLostAtTheNextCheck(*rig->application), 0u);
        if (rig->recorder.gaps() == 0) {
            EXPECT_EQ(decodeLine(lineLevels(rig->recorder.left(), rig->recorder.right()), rate()).values(),
                      serialized(events));
        }
        GTEST_SKIP() << "sample positions are not measured under ThreadSanitizer";
    }
    ASSERT_EQ(rig->sender.late(), 0u);
    ASSERT_EQ(rig->recorder.gaps(), 0u) << "the server skipped a cycle of the recorder";
    const int64_t earliest = offsets.earliest;
    const int64_t latest = offsets.latest;
    RecordProperty("latency_samples", std::to_string(earliest));
    RecordProperty("spread_samples", std::to_string(latest - earliest));
    EXPECT_LE(latest - earliest, 1) << "offsets from " << earliest << " to " << latest << " samples; the server ran "
                                    << rig->recorder.xruns() << " cycles late";
    // None added: the line draws each event at its own frame in the cycle it arrives.
    EXPECT_EQ(earliest, 0);
}

// The line on its own: which other clients play into the ports it plays
// into, and why it no longer reaches them once the server has died.
TEST(JackLine, NamesOtherClientsOnItsPortsAndIsLostWhenTheServerDies) {
    JackServer server(96000);
    ASSERT_TRUE(server.ok()) << server.error();
    JackAudioBackend backend(kJackDevice);
    EnginePtr engine = makeEngine(96000);
    AudioBackend::Opened opened = backend.openLine(kJackDevice, 96000, drawing(engine.get()));
    ASSERT_NE(opened.line, nullptr) << opened.error.message();
    const AudioLine& line = *opened.line;
    EXPECT_EQ(line.loss(), LineLoss{});
    EXPECT_EQ(line.otherStreams(), std::vector<OtherStream>{});

    // A player wired to the first playback port, as a desktop's patchbay would.
    jack_status_t status{};
    jack_client_t* player = jack_client_open("kelvane-player", JackNoStartServer, &status);
    ASSERT_NE(player, nullptr);
    jack_port_t* out = jack_port_register(player, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(jack_activate(player), 0);
    ASSERT_EQ(jack_connect(player, jack_port_name(out), "system:playback_1"), 0);
    const std::vector<OtherStream> others = {{"kelvane-player", ""}};
    EXPECT_TRUE(waitUntil([&] { return line.otherStreams() == others; }, 5s));
    const std::vector<OutputDevice> listed = backend.devices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].otherStreams, others);
    jack_client_close(player);
    EXPECT_TRUE(waitUntil([&] { return line.otherStreams().empty(); }, 5s));

    server.kill();
    EXPECT_TRUE(waitUntil([&] { return line.loss() == LineLoss{LineLoss::Cause::serverStopped, 0}; }, 5s));
    // Nothing opens on the dead server's client, which the line still holds.
    EXPECT_TRUE(backend.devices().empty());
    const AudioBackend::Opened again = backend.openLine(kJackDevice, 96000, drawing(engine.get()));
    EXPECT_EQ(again.line, nullptr);
    EXPECT_EQ(again.error.message(), "Open audio output failed: No such device (-19).");
    opened.line.reset();
}

INSTANTIATE_TEST_SUITE_P(Rates, JackServerTest, ::testing::Values(96000u, 192000u),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
