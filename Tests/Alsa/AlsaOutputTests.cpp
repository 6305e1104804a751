// The ALSA output path on alsa-lib's own user-space plugins: the render
// thread, the conversion to the device's sample format, the host time of
// each buffer, underruns and a vanishing device. What reaches the "device"
// is read back and decoded by sigrok.
#include "AlsaAudioBackend.h"
#include "AlsaDescribedCardSource.h"
#include "AlsaLine.h"
#include "AudioOutputEngine.h"
#include "MIDISerializer.h"
#include "Rendering.h"
#include "SigrokDecoder.h"
#include "Transport.h"
#include "TransportCommands.h"
#include "VirtualAlsaCard.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr float kAmplitude = 0.9f;

// Typical traffic: running status, a controller, a clock between messages,
// a program change, system exclusive and a pitch bend.
std::vector<KVByte> serializedTraffic(int repeat = 1) {
    const std::vector<uint8_t> midi = {0x90, 0x3C, 0x64, 0x40, 0x70, 0x80, 0x3C, 0x00, 0xB0, 0x07, 0x7F, 0xF8,
                                       0xC5, 0x11, 0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7, 0xE0, 0x00, 0x40};
    MIDISerializer serializer;
    std::vector<KVByte> out;
    for (int i = 0; i < repeat; ++i)
        serializer.process(midi, 0, out);
    return out;
}

std::vector<uint8_t> valuesOf(const std::vector<KVByte>& records) {
    std::vector<uint8_t> out;
    for (const KVByte& r : records)
        out.push_back(r.byte);
    return out;
}

void enqueueAll(KVEngine* engine, const std::vector<KVByte>& records) {
    ASSERT_TRUE(kv_enqueue(engine, records.data(), static_cast<uint32_t>(records.size())));
}

int32_t fullScaleOf(snd_pcm_format_t format) {
    switch (format) {
    case SND_PCM_FORMAT_S16_LE:
        return 32767;
    case SND_PCM_FORMAT_S24_LE:
    case SND_PCM_FORMAT_S24_3LE:
        return 8388607;
    case SND_PCM_FORMAT_S32_LE:
        return 2147483647;
    default:
        return 0;  // float
    }
}

int64_t littleEndian(const uint8_t* p, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<int64_t>(value);
}

// One sample as the device reads it. For S24_LE the device looks at the low
// 24 bits only, so the top byte must be their sign extension.
double sampleValue(const uint8_t* p, snd_pcm_format_t format) {
    switch (format) {
    case SND_PCM_FORMAT_S16_LE:
        return static_cast<int16_t>(littleEndian(p, 2));
    case SND_PCM_FORMAT_S24_3LE: {
        const int64_t v = littleEndian(p, 3);
        return static_cast<double>(v >= 0x800000 ? v - 0x1000000 : v);
    }
    case SND_PCM_FORMAT_S24_LE: {
        const auto word = static_cast<int32_t>(littleEndian(p, 4));
        const int32_t low = (word << 8) >> 8;
        return word == low ? low : std::nan("");
    }
    case SND_PCM_FORMAT_S32_LE:
        return static_cast<int32_t>(littleEndian(p, 4));
    case SND_PCM_FORMAT_FLOAT_LE:
        return std::bit_cast<float>(static_cast<uint32_t>(littleEndian(p, 4)));
    default:
        return std::nan("");
    }
}

// The recorded stream, channel by channel.
std::vector<std::vector<double>> channelsOf(const std::vector<uint8_t>& raw, snd_pcm_format_t format,
                                            unsigned channels) {
    const size_t sampleBytes = static_cast<size_t>(snd_pcm_format_physical_width(format)) / 8;
    const size_t frames = raw.size() / (sampleBytes * channels);
    std::vector<std::vector<double>> out(channels, std::vector<double>(frames));
    for (size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c)
            out[c][i] = sampleValue(raw.data() + (i * channels + c) * sampleBytes, format);
    }
    return out;
}

// What a rendered float must become: itself in float, else the same
// fraction of the integer full scale.
double expectedSample(float rendered, snd_pcm_format_t format) {
    const int32_t scale = fullScaleOf(format);
    if (scale == 0 || rendered == 0.0f)
        return rendered;
    return std::copysign(static_cast<double>(std::lround(std::fabs(static_cast<double>(rendered)) * scale)),
                         rendered);
}

// Line levels for the decoder: on (0) where the two channels differ.
std::vector<uint8_t> levelsOf(const std::vector<std::vector<double>>& ch, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, ch[0].size());
    std::vector<uint8_t> levels;
    for (size_t i = from; i < to; ++i)
        levels.push_back(ch[0][i] != ch[1][i] ? 0 : 1);
    return levels;
}

// The same traffic rendered offline in the line's period size.
Rendered reference(const std::vector<KVByte>& records, uint32_t rate, size_t frames, uint32_t period) {
    EnginePtr engine = makeEngine(rate, 0, 0.0, false, kAmplitude);
    kv_enqueue(engine.get(), records.data(), static_cast<uint32_t>(records.size()));
    return renderFrames(engine.get(), frames, period);
}

// Every frame the device got equals the offline rendering, converted; the
// channels past the second are silent. Reports the first difference only.
void expectSameAsReference(const std::vector<std::vector<double>>& ch, const Rendered& ref, snd_pcm_format_t format) {
    ASSERT_EQ(ch[0].size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_TRUE(ref.left[i] == 0.0f || std::fabs(ref.left[i]) == kAmplitude) << "rendered " << ref.left[i];
        ASSERT_EQ(ch[0][i], expectedSample(ref.left[i], format)) << "left, frame " << i;
        ASSERT_EQ(ch[1][i], expectedSample(ref.right[i], format)) << "right, frame " << i;
        for (size_t c = 2; c < ch.size(); ++c)
            ASSERT_EQ(ch[c][i], 0.0) << "channel " << c << ", frame " << i;
    }
}

// Waits for the render thread to get somewhere; the bound only ends a hang.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// ---- A virtual card driven by the line directly ---------------------------

struct CardRun {
    explicit CardRun(VirtualAlsaCard::Config config, AlsaOutputOptions options = {.realtimePriority = false})
        : card(std::move(config)), options(options) {}

    // Opens the line at `rate` with the traffic queued before the first
    // buffer, and plays until the card has played its limit.
    void play(uint32_t rate, const std::vector<KVByte>& traffic,
              void (*render)(void*, const LineCycle&) noexcept = nullptr, void* reference = nullptr) {
        engine = makeEngine(rate, 0, 0.0, false, kAmplitude);
        enqueueAll(engine.get(), traffic);
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(card.open(pcm), 0);
        const RenderCallback renderer =
            render != nullptr ? RenderCallback{render, reference, false} : drawing(engine.get());
        PlatformError error;
        line = AlsaLine::open(pcm, rate, renderer, options, error);
        ASSERT_NE(line, nullptr) << error.message();
        ASSERT_TRUE(card.waitUntilDone());
        // What the line counted is read before closing; the recording after it.
        dropouts = line->dropouts();
        periodFrames = line->periodFrames();
        sampleFormat = line->sampleFormat();
        realtime = line->realtime();
        line.reset();
    }

    std::vector<std::vector<double>> recorded() const {
        return channelsOf(card.written(), card.format(), card.channels());
    }

    VirtualAlsaCard card;
    AlsaOutputOptions options;
    EnginePtr engine;
    // After the engine, so that a line a failed assertion left open stops before the engine goes.
    std::unique_ptr<AlsaLine> line;
    uint64_t dropouts = 0;
    uint32_t periodFrames = 0;
    snd_pcm_format_t sampleFormat = SND_PCM_FORMAT_UNKNOWN;
    bool realtime = false;
};

struct FormatCase {
    const char* name;
    std::vector<snd_pcm_format_t> offered;
    snd_pcm_access_t access;
    unsigned minChannels;
    unsigned maxChannels;
    uint32_t rate;
    snd_pcm_format_t chosen;
    unsigned channels;
};

class NativeFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(NativeFormat, EverySampleKeepsItsMeaningAndTheLineDecodes) {
    const FormatCase& c = GetParam();
    VirtualAlsaCard::Config config;
    config.formats = c.offered;
    config.access = {c.access};
    config.minChannels = c.minChannels;
    config.maxChannels = c.maxChannels;
    config.rates = {c.rate};
    config.delay = 500;
    CardRun run(config);
    const std::vector<KVByte> traffic = serializedTraffic();
    run.play(c.rate, traffic);

    EXPECT_EQ(run.sampleFormat, c.chosen);
    EXPECT_EQ(run.card.format(), c.chosen);
    EXPECT_EQ(run.card.channels(), c.channels);
    EXPECT_EQ(kv_pending(run.engine.get()), 0u);
    EXPECT_EQ(kv_transmitted(run.engine.get()), traffic.size());

    const auto ch = run.recorded();
    expectSameAsReference(ch, reference(traffic, c.rate, ch[0].size(), run.periodFrames), c.chosen);
    const DecodedLine decoded = decodeLine(levelsOf(ch), c.rate);
    EXPECT_EQ(decoded.values(), valuesOf(traffic));
    EXPECT_TRUE(decoded.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NativeFormat,
    testing::Values(
        FormatCase{"S16", {SND_PCM_FORMAT_S16_LE}, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 2, 96000, SND_PCM_FORMAT_S16_LE, 2},
        FormatCase{"S24", {SND_PCM_FORMAT_S24_LE}, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 2, 96000, SND_PCM_FORMAT_S24_LE, 2},
        FormatCase{"S24in3Bytes", {SND_PCM_FORMAT_S24_3LE}, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 2, 192000,
                   SND_PCM_FORMAT_S24_3LE, 2},
        FormatCase{"S32", {SND_PCM_FORMAT_S32_LE}, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 2, 192000, SND_PCM_FORMAT_S32_LE, 2},
        FormatCase{"Float", {SND_PCM_FORMAT_FLOAT_LE}, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 2, 96000,
                   SND_PCM_FORMAT_FLOAT_LE, 2},
        // The widest of what is offered; four channels only, one buffer per channel.
        FormatCase{"WidestOfFourChannelsNonInterleaved",
                   {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE},
                   SND_PCM_ACCESS_RW_NONINTERLEAVED,
                   4,
                   4,
                   96000,
                   SND_PCM_FORMAT_S32_LE,
                   4},
        FormatCase{"StereoOfAnEightChannelCard", {SND_PCM_FORMAT_S16_LE}, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 8, 96000,
                   SND_PCM_FORMAT_S16_LE, 2}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// What the line cannot play on is refused before its thread starts, at the
// step that sets the format, and the device is closed again for the next open.
TEST(AlsaLineOpen, ADeviceTheLineCannotPlayOnIsRefusedAndClosed) {
    VirtualAlsaCard::Config mono;
    mono.minChannels = 1;
    mono.maxChannels = 1;
    VirtualAlsaCard::Config unsigned8;
    unsigned8.formats = {SND_PCM_FORMAT_U8};
    struct Case {
        const char* what;
        VirtualAlsaCard::Config config;
        uint32_t rate;
        bool withRenderer;
    };
    const Case cases[] = {
        {"a mono device", mono, 96000, true},
        {"a sample format the line does not convert to", unsigned8, 96000, true},
        {"a rate the device lacks", {}, 48000, true},
        {"no rate", {}, 0, true},
        {"no renderer", {}, 96000, false},
    };
    EnginePtr engine = makeEngine(96000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualAlsaCard card(c.config);
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(card.open(pcm), 0);
        PlatformError error;
        const std::unique_ptr<AlsaLine> line =
            AlsaLine::open(pcm, c.rate, c.withRenderer ? drawing(engine.get()) : RenderCallback{},
                           AlsaOutputOptions{.realtimePriority = false}, error);
        EXPECT_EQ(line, nullptr);
        EXPECT_EQ(error.message(), "Set stereo PCM format failed: Invalid argument (-22).");
        ASSERT_EQ(card.open(pcm), 0);
        snd_pcm_close(pcm);
    }
}

TEST(AlsaSampleConversion, QuietSamplesNeverBecomeSilenceAndTheScaleIsSymmetric) {
    struct Case {
        float sample;
        int32_t fullScale;
        int32_t expected;
    };
    const Case cases[] = {
        {0.0f, 32767, 0},          {-0.0f, 32767, 0},          {1.0f, 32767, 32767},
        {-1.0f, 32767, -32767},    {2.0f, 32767, 32767},       {-2.0f, 32767, -32767},
        {1e-7f, 32767, 1},         {-1e-7f, 32767, -1},        {0.5f, 8388607, 4194304},
        {-0.5f, 8388607, -4194304}, {1.0f, 2147483647, 2147483647}, {-1.0f, 2147483647, -2147483647},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AlsaSampleConverter::toInteger(c.sample, c.fullScale), c.expected) << c.sample << " of " << c.fullScale;
}

// ---- Host time of each buffer -----------------------------------------------

// Wraps the engine's callback and notes what each call was handed, when it
// came, and how many frames the card held queued at that moment.
struct StampLog {
    struct Entry {
        uint32_t flags;
        uint64_t hostTime;
        uint64_t entered;
        uint64_t queued;
    };

    static void callback(void* reference, const LineCycle& cycle) noexcept {
        auto* log = static_cast<StampLog*>(reference);
        if (log->count < log->entries.size())
            log->entries[log->count++] = {KV_TIMESTAMP_HOST_TIME_VALID, cycle.firstFrameHostTime,
                                          SystemHostClock().now(), log->card->queued()};
        const RenderCallback engine = drawing(log->engine);
        engine.render(engine.reference, cycle);
    }

    KVEngine* engine = nullptr;
    VirtualAlsaCard* card = nullptr;
    std::array<Entry, 1024> entries{};
    size_t count = 0;
};

TEST(AlsaHostTime, EachBufferStartsAtTheStatusStampPlusTheFramesQueuedAheadOfIt) {
    constexpr uint32_t kRate = 96000;
    constexpr uint64_t kDelay = 700;
    VirtualAlsaCard::Config config;
    config.formats = {SND_PCM_FORMAT_FLOAT_LE};
    config.delay = kDelay;
    CardRun run(config);
    auto log = std::make_unique<StampLog>();
    log->card = &run.card;
    // The log forwards every call to an engine of its own.
    EnginePtr engine = makeEngine(kRate, 0, 0.0, false, kAmplitude);
    log->engine = engine.get();
    run.play(kRate, {}, &StampLog::callback, log.get());

    ASSERT_GT(log->count, 10u);
    const auto ticks = [](uint64_t frames) { return (frames * 1'000'000'000ull + kRate / 2) / kRate; };
    bool sawQueuedBeforeStart = false;
    bool sawHardwareDelay = false;
    for (size_t i = 0; i < log->count; ++i) {
        const StampLog::Entry& e = log->entries[i];
        EXPECT_NE(e.flags & KV_TIMESTAMP_HOST_TIME_VALID, 0u);
        // The stamp is taken after the previous call and before this one.
        EXPECT_LE(e.hostTime, e.entered + ticks(e.queued)) << "buffer " << i;
        if (i > 0) {
            EXPECT_GE(e.hostTime, log->entries[i - 1].entered + ticks(e.queued)) << "buffer " << i;
        }
        sawQueuedBeforeStart |= e.queued > 0 && e.queued % run.periodFrames == 0;
        sawHardwareDelay |= e.queued == kDelay;
    }
    EXPECT_TRUE(sawQueuedBeforeStart);
    EXPECT_TRUE(sawHardwareDelay);
}

TEST(AlsaHostTime, NextFrameTimeFromStampDelayAndRate) {
    struct Case {
        const char* what;
        uint64_t stamp;
        int64_t delay;
        uint32_t rate;
        uint64_t now;
        uint64_t expected;
    };
    constexpr uint64_t kNow = 5'000'000'000;
    const Case cases[] = {
        {"stamp plus delay", kNow - 300'000, 960, 96000, kNow, kNow - 300'000 + 10'000'000},
        {"rounded to the nearest tick", kNow, 1, 96000, kNow, kNow + 10'417},
        {"at 192000 Hz", kNow, 1, 192000, kNow, kNow + 5'208},
        {"nothing queued", kNow - 7, 0, 96000, kNow, kNow - 7},
        {"a negative delay counts as none", kNow - 7, -5, 96000, kNow, kNow - 7},
        {"no stamp: the clock now", 0, 96, 96000, kNow, kNow + 1'000'000},
        {"a stamp on another clock is ignored", 1'700'000'000'000'000'000ull, 96, 96000, kNow, kNow + 1'000'000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AlsaLine::nextFrameHostTime(c.stamp, c.delay, c.rate, c.now), c.expected) << c.what;
}

// ---- Underruns --------------------------------------------------------------

TEST(AlsaUnderrun, RecoveryWritesTheRestOfTheRenderedPeriodAndNoByteIsLost) {
    constexpr uint32_t kRate = 96000;
    VirtualAlsaCard::Config config;
    config.formats = {SND_PCM_FORMAT_S16_LE};
    config.delay = 300;
    config.frameLimit = 30000;
    // Both while the traffic is still on the line.
    config.underrunsAt = {1500, 4000};
    CardRun run(config);
    const std::vector<KVByte> traffic = serializedTraffic(10);
    run.play(kRate, traffic);

    EXPECT_EQ(run.card.underrunsReported(), 2u);
    EXPECT_EQ(run.dropouts, 2u);
    EXPECT_EQ(kv_pending(run.engine.get()), 0u);
    EXPECT_EQ(kv_dropped(run.engine.get()), 0u);
    EXPECT_EQ(kv_transmitted(run.engine.get()), traffic.size());
    // Not a frame lost or written twice around the underruns.
    const auto ch = run.recorded();
    expectSameAsReference(ch, reference(traffic, kRate, ch[0].size(), run.periodFrames),
                          SND_PCM_FORMAT_S16_LE);
    EXPECT_EQ(decodeLine(levelsOf(ch), kRate).values(), valuesOf(traffic));
}

// ---- Real-time priority -----------------------------------------------------

TEST(AlsaRenderThread, AsksForRealTimePriorityAndSaysSoWhenItRunsWithout) {
    char path[] = "/tmp/kelvane-stderr-XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(capture, STDERR_FILENO);
    bool realtime = false;
    {
        VirtualAlsaCard::Config config;
        config.frameLimit = 2000;
        CardRun run(config, AlsaOutputOptions{.realtimePriority = true});
        run.play(96000, {});
        realtime = run.realtime;
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(capture);
    std::ifstream in(path);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    EXPECT_EQ(logged.find("normal priority") != std::string::npos, !realtime) << logged;
}

// ---- Through the output engine, on alsa-lib's file and null plugins ----------

// A test-only ALSA configuration: "kelvane_line" writes the raw stream to a
// file over the null PCM, "kelvane_null" discards it.
struct PluginConfig {
    PluginConfig() {
        char name[] = "/tmp/kelvane-line-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path = name;
        const std::string text = "pcm.kelvane_line { type file slave.pcm { type null } file \"" + path +
                                 "\" format raw }\npcm.kelvane_null { type null }\n";
        snd_input_t* input = nullptr;
        EXPECT_EQ(snd_config_top(&config), 0);
        EXPECT_EQ(snd_input_buffer_open(&input, text.c_str(), static_cast<ssize_t>(text.size())), 0);
        EXPECT_EQ(snd_config_load(config, input), 0);
        snd_input_close(input);
    }
    ~PluginConfig() {
        snd_config_delete(config);
        std::remove(path.c_str());
    }

    std::function<int(snd_pcm_t*&)> opener(const char* pcmName) {
        return [this, pcmName](snd_pcm_t*& pcm) {
            return snd_pcm_open_lconf(&pcm, pcmName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, config);
        };
    }

    std::vector<uint8_t> file() const {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string path;
    snd_config_t* config = nullptr;
};

struct EngineOnPlugins : testing::Test {
    EngineOnPlugins() {
        AlsaDescribedCardSource::Card card{0, "Line", "Test Line", {}, {}};
        card.devices.push_back({0, "Raw file", AlsaPcmProbe{0, 2, {96000, 192000}}, plugins.opener("kelvane_line")});
        card.devices.push_back({1, "Discard", AlsaPcmProbe{0, 2, {96000, 192000}}, plugins.opener("kelvane_null")});
        source->machine.push_back(card);
        for (const AudioDevice& d : AudioOutputEngine::devices(*backend))
            ids.push_back(d.id);
    }

    AlsaLine* line() const { return dynamic_cast<AlsaLine*>(engine.line()); }

    PluginConfig plugins;
    std::shared_ptr<AlsaDescribedCardSource> source = std::make_shared<AlsaDescribedCardSource>();
    std::shared_ptr<AlsaAudioBackend> backend =
        std::make_shared<AlsaAudioBackend>(source, 1, 0xFFFF, AlsaOutputOptions{.realtimePriority = false});
    AudioOutputEngine engine{backend, std::make_shared<SystemHostClock>()};
    std::vector<DeviceId> ids;
};

TEST_F(EngineOnPlugins, TheWrittenStreamDecodesToTheSerializedBytesAtBothRates) {
    ASSERT_EQ(ids.size(), 2u);
    for (const int64_t rate : {96000, 192000}) {
        SCOPED_TRACE(rate);
        engine.start(ids[0], rate, kAmplitude, false, 0, 0.0, 0);
        ASSERT_NE(line(), nullptr);
        EXPECT_FALSE(engine.loss());
        const std::vector<KVByte> traffic = serializedTraffic(3);
        enqueueAll(engine.renderer(), traffic);
        ASSERT_TRUE(eventually([&] { return kv_transmitted(engine.renderer()) == traffic.size(); }));
        // The period holding the last stop bit has gone out too.
        const uint64_t written = line()->framesWritten() + 2 * line()->periodFrames();
        ASSERT_TRUE(eventually([&] { return line()->framesWritten() >= written; }));
        const snd_pcm_format_t format = line()->sampleFormat();
        const unsigned channels = line()->channels();
        engine.stop();

        const auto ch = channelsOf(plugins.file(), format, channels);
        ASSERT_EQ(ch.size(), 2u);
        // The line idles before and after the traffic; decode around it.
        size_t first = SIZE_MAX;
        size_t last = 0;
        for (size_t i = 0; i < ch[0].size(); ++i) {
            ASSERT_TRUE(ch[0][i] == 0.0 || std::fabs(ch[0][i]) == expectedSample(kAmplitude, format)) << i;
            ASSERT_EQ(ch[1][i], -ch[0][i]) << i;
            if (ch[0][i] != 0.0) {
                first = std::min(first, i);
                last = i;
            }
        }
        ASSERT_NE(first, SIZE_MAX);
        const auto levels = levelsOf(ch, first, last + 1000);
        EXPECT_EQ(decodeLine(levels, static_cast<uint32_t>(rate)).values(), valuesOf(traffic));
    }
}

TEST_F(EngineOnPlugins, StopReturnsOnlyOnceTheThreadHasStoppedCalling) {
    // Each stop frees the engine record right away: a call after it would
    // read freed memory, which the sanitizer build catches.
    int64_t rate = 0;
    for (int cycle = 0; cycle < 25; ++cycle) {
        rate = cycle % 2 == 0 ? 96000 : 192000;
        engine.start(ids[1], rate, kAmplitude, false, 0, 0.0, 0);
        enqueueAll(engine.renderer(), serializedTraffic());
        ASSERT_TRUE(eventually([&] { return line()->framesWritten() > 0; }));
        engine.stop();
        EXPECT_EQ(engine.line(), nullptr);
    }
    EXPECT_EQ(engine.sampleRate(), rate);
}

// ---- Through the output engine, on a virtual card ---------------------------

// A card number no machine has, so that no real program holding that
// number's device file is named in a busy device's message.
constexpr int kUnusedCardIndex = 31;

struct EngineOnVirtualCard : testing::Test {
    void addDevice(AlsaPcmProbe probe, VirtualAlsaCard& card, const std::string& cardId = "Virtual") {
        AlsaDescribedCardSource::Card c{kUnusedCardIndex, cardId, "Virtual Card", {}, {}};
        c.devices.push_back({0, "Analog", probe, [&card](snd_pcm_t*& pcm) { return card.open(pcm); }});
        source->machine.push_back(c);
        const auto devices = AudioOutputEngine::devices(*backend);
        ASSERT_EQ(devices.size(), 1u);
        id = devices[0].id;
    }

    std::string startError(AudioOutputEngine& e, int64_t rate = 96000) {
        try {
            e.start(id, rate, kAmplitude, false, 0, 0.0, 0);
        } catch (const AudioError& error) {
            return error.message();
        }
        return "";
    }

    std::shared_ptr<AlsaDescribedCardSource> source = std::make_shared<AlsaDescribedCardSource>();
    std::shared_ptr<AlsaAudioBackend> backend =
        std::make_shared<AlsaAudioBackend>(source, 1, 0xFFFF, AlsaOutputOptions{.realtimePriority = false});
    AudioOutputEngine engine{backend, std::make_shared<SystemHostClock>()};
    DeviceId id = 0;
};

TEST_F(EngineOnVirtualCard, ADeviceHeldByAnotherOutputIsBusy) {
    VirtualAlsaCard card({});
    addDevice({0, 2, {96000, 192000}}, card);
    ASSERT_EQ(startError(engine), "");
    AudioOutputEngine second(backend, std::make_shared<SystemHostClock>());
    EXPECT_EQ(startError(second), "Open audio output failed: Device or resource busy (-16).");
    EXPECT_EQ(second.device(), 0u);
    EXPECT_NE(engine.line(), nullptr);
    engine.stop();
}

TEST_F(EngineOnVirtualCard, ARateTheHardwareRefusesFailsTheStart) {
    struct Case {
        const char* what;
        std::vector<uint32_t> probedRates;
        std::vector<unsigned> cardRates;
        const char* message;
    };
    const Case cases[] = {
        {"known from the probe", {192000}, {192000}, "Request 96000 Hz failed: Invalid argument (-22)."},
        {"found at the open", {96000}, {44100, 48000}, "Set stereo PCM format failed: Invalid argument (-22)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        source->machine.clear();
        VirtualAlsaCard::Config config;
        config.rates = c.cardRates;
        VirtualAlsaCard card(config);
        // A card of its own each time: a probe is kept while its card stays.
        addDevice({0, 2, c.probedRates}, card, c.what);
        EXPECT_EQ(startError(engine), c.message);
        EXPECT_EQ(engine.line(), nullptr);
        // The failed start closed what it had opened.
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(card.open(pcm), 0);
        snd_pcm_close(pcm);
    }
}

TEST_F(EngineOnVirtualCard, ADeviceThatVanishesWhilePlayingReadsAsRemoved) {
    VirtualAlsaCard::Config config;
    config.formats = {SND_PCM_FORMAT_S32_LE};
    VirtualAlsaCard card(config);
    addDevice({0, 2, {96000, 192000}}, card);
    ASSERT_EQ(startError(engine), "");
    ASSERT_TRUE(card.waitUntilDone());
    EXPECT_EQ(engine.loss(), LineLoss{});
    card.disconnect();
    // The render thread gives up on the device; the polls of the
    // application notice through the line's loss.
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(engine.loss()); }));
    EXPECT_EQ(engine.loss(), (LineLoss{LineLoss::Cause::deviceRemoved, 0}));
    engine.stop();
    EXPECT_EQ(engine.line(), nullptr);
    EXPECT_EQ(engine.loss(), LineLoss{});
}

// ---- Through the adapter's transport, on a virtual card ----------------------

// What the window's counters read: each underrun of the line reaches the
// transport's device check as a dropout, once, and does not stop the output.
TEST(AlsaTransport, UnderrunsReachTheDeviceCheckAsDropoutsOnce) {
    VirtualAlsaCard::Config config;
    config.delay = 300;
    config.underrunsAt = {1500, 4000, 9000};
    VirtualAlsaCard card(config);
    auto source = std::make_shared<AlsaDescribedCardSource>();
    AlsaDescribedCardSource::Card c{kUnusedCardIndex, "Virtual", "Virtual Card", {}, {}};
    c.devices.push_back({0, "Analog", {0, 2, {96000, 192000}}, [&card](snd_pcm_t*& pcm) { return card.open(pcm); }});
    source->machine.push_back(c);
    auto backend = std::make_shared<AlsaAudioBackend>(source, 1, 0xFFFF, AlsaOutputOptions{.realtimePriority = false});
    const std::vector<AudioDevice> devices = AudioOutputEngine::devices(*backend);
    ASSERT_EQ(devices.size(), 1u);

    Platform platform;
    platform.clock = std::make_shared<SystemHostClock>();
    platform.audio = backend;
    platform.makeQueue = [](const std::string& label) { return std::make_shared<ThreadQueue>(label); };
    const auto transport = std::make_shared<Transport>(platform);
    const auto poll = [&](bool checkDevice) {
        Transport::Snapshot snapshot;
        transport->poll(checkDevice, [&](Transport::Snapshot s) { snapshot = std::move(s); });
        runOn(transport->queue(), [] {});
        return snapshot;
    };

    ASSERT_EQ(startAndWait(*transport, devices[0].id, 96000, {kAmplitude, false, false, 0.0, 0}), std::nullopt);
    ASSERT_TRUE(card.waitUntilDone());
    ASSERT_EQ(card.underrunsReported(), 3u);
    // Read at the device check only.
    EXPECT_EQ(poll(false).dropouts, 0u);
    const Transport::Snapshot checked = poll(true);
    EXPECT_EQ(checked.dropouts, 3u);
    EXPECT_TRUE(checked.running);
    EXPECT_FALSE(checked.deviceLost);
    // Counted since the last check: the same underruns never twice.
    EXPECT_EQ(poll(true).dropouts, 0u);
    haltAndWait(*transport);
}

}  // namespace
