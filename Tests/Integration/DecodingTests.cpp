// Random MIDI traffic through the serializer, the queue and the renderer,
// read back by sigrok's uart and midi decoders.
#include "KVEngineRecord.h"
#include "MIDISerializer.h"
#include "Rendering.h"
#include "SigrokDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// 24 MHz host clock: a whole number of ticks per sample at both rates, so a
// buffer's host time is exact wherever the buffer begins.
constexpr double kTicksPerSecond = 24'000'000.0;
constexpr uint64_t kStartHostTime = 5'000'000'000;

int pick(std::mt19937& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

uint8_t dataByte(std::mt19937& rng) {
    return static_cast<uint8_t>(pick(rng, 0, 0x7F));
}

// A valid MIDI stream: channel messages (often under running status), system
// exclusive, system common F1 F2 F3 F6 and real-time bytes, also between the
// bytes of other messages.
std::vector<uint8_t> randomMidi(std::mt19937& rng, size_t messages) {
    std::vector<uint8_t> out;
    uint8_t running = 0;
    for (size_t m = 0; m < messages; ++m) {
        std::vector<uint8_t> msg;
        const int kind = pick(rng, 0, 99);
        if (kind < 60) {
            const auto status = static_cast<uint8_t>(0x80 + 16 * pick(rng, 0, 6) + pick(rng, 0, 15));
            if (status != running || pick(rng, 0, 2) == 0)
                msg.push_back(status);
            running = status;
            const int length = (status & 0xE0) == 0xC0 ? 1 : 2;
            for (int i = 0; i < length; ++i)
                msg.push_back(dataByte(rng));
        } else if (kind < 70) {
            // A manufacturer byte first, so the midi decoder can name the message.
            msg = {0xF0, static_cast<uint8_t>(pick(rng, 1, 0x7F))};
            for (int i = pick(rng, 0, 8); i > 0; --i)
                msg.push_back(dataByte(rng));
            msg.push_back(0xF7);
            running = 0;
        } else if (kind < 85) {
            static constexpr uint8_t kCommon[4] = {0xF1, 0xF2, 0xF3, 0xF6};
            static constexpr int kLength[4] = {1, 2, 1, 0};
            const int which = pick(rng, 0, 3);
            msg.push_back(kCommon[which]);
            for (int i = 0; i < kLength[which]; ++i)
                msg.push_back(dataByte(rng));
            running = 0;
        } else {
            msg.push_back(static_cast<uint8_t>(pick(rng, 0xF8, 0xFF)));
        }
        for (size_t i = 0; i < msg.size(); ++i) {
            if (i > 0 && pick(rng, 0, 7) == 0)
                out.push_back(static_cast<uint8_t>(pick(rng, 0xF8, 0xFF)));
            out.push_back(msg[i]);
        }
    }
    return out;
}

// Mostly small buffers, so that frames, waits and spacing cross many boundaries.
uint32_t randomBufferSize(std::mt19937& rng) {
    switch (pick(rng, 0, 2)) {
    case 0:
        return static_cast<uint32_t>(pick(rng, 1, 16));
    case 1:
        return static_cast<uint32_t>(pick(rng, 17, 512));
    default:
        return static_cast<uint32_t>(pick(rng, 513, 4096));
    }
}

// A batch as the transport receives it: it reaches the producer at sample
// `arrival` and carries `hostTime` (0: at once).
struct Batch {
    std::vector<uint8_t> bytes;
    uint64_t arrival = 0;
    uint64_t hostTime = 0;
};

// Cuts a stream anywhere (messages end up split across batches), with bursts,
// pauses, and time stamps at once, due soon or a little in the past.
std::vector<Batch> randomBatches(std::mt19937& rng, const std::vector<uint8_t>& stream, double ticksPerSample) {
    std::vector<Batch> batches;
    uint64_t arrival = 0;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t n = std::min<size_t>(static_cast<size_t>(pick(rng, 1, 12)), stream.size() - at);
        Batch b;
        b.bytes.assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                       stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        // Slower than the line on average: a backlog at times, an idle line at others.
        const int frame = static_cast<int>(kTicksPerSecond / ticksPerSample) / 3125;
        arrival += static_cast<uint64_t>(pick(rng, 0, 9) == 0 ? pick(rng, 0, 100 * frame)
                                                              : pick(rng, 0, 3 * frame * static_cast<int>(n)));
        b.arrival = arrival;
        if (pick(rng, 0, 3) != 0) {
            // Often a tick either side of a sample's time, where rounding would show.
            const auto tps = static_cast<int>(ticksPerSample);
            static constexpr int kNearEdge[4] = {0, 1, -1, 0};
            const int edge = pick(rng, 0, 3);
            const int tick = edge == 3 ? pick(rng, 0, tps - 1) : (kNearEdge[edge] + tps) % tps;
            const int64_t sample = std::max<int64_t>(static_cast<int64_t>(arrival) + pick(rng, -50, 3000), 0);
            b.hostTime = kStartHostTime + static_cast<uint64_t>(sample * tps + tick);
        }
        batches.push_back(std::move(b));
        at += n;
    }
    return batches;
}

// The first sample at which a byte stamped `hostTime` may start.
uint64_t dueSample(uint64_t hostTime, double ticksPerSample) {
    if (hostTime <= kStartHostTime)
        return 0;
    return static_cast<uint64_t>(std::ceil(static_cast<double>(hostTime - kStartHostTime) / ticksPerSample));
}

// The decoder places a byte inside its first data bit; the frame begins at the
// falling edge of the start bit just before.
std::string hex(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    std::ostringstream out;
    for (size_t i = from; i < std::min(to, bytes.size()); ++i)
        out << std::hex << (bytes[i] < 16 ? "0" : "") << int{bytes[i]} << ' ';
    return out.str();
}

// Equal byte sequences, or a message that shows where they part.
::testing::AssertionResult sameBytes(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
    const size_t n = std::min(expected.size(), actual.size());
    size_t k = 0;
    while (k < n && expected[k] == actual[k])
        ++k;
    if (k == n && expected.size() == actual.size())
        return ::testing::AssertionSuccess();
    const size_t from = k < 4 ? 0 : k - 4;
    return ::testing::AssertionFailure() << "sent " << expected.size() << " bytes, decoded " << actual.size()
                                         << "; first difference at byte " << k << "\n  sent:    "
                                         << hex(expected, from, k + 8) << "\n  decoded: " << hex(actual, from, k + 8);
}

std::vector<uint8_t> bytesOf(const std::vector<KVByte>& records) {
    std::vector<uint8_t> out;
    for (const KVByte& r : records)
        out.push_back(r.byte);
    return out;
}

struct DecodeCase {
    uint32_t rate;
    uint32_t strategy;
    double intervalMS;
    bool velocityZeroNoteOff;
    uint32_t seed;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.rate << " Hz, code " << c.strategy << ", spacing " << c.intervalMS << " ms, seed " << c.seed;
}

std::string caseName(const ::testing::TestParamInfo<DecodeCase>& info) {
    const DecodeCase& c = info.param;
    return std::to_string(c.rate) + "Hz_code" + std::to_string(c.strategy) + "_spacing" +
           std::to_string(static_cast<int>(c.intervalMS * 1000)) + "us";
}

// Samples of one frame. At 96000 Hz they are fixed by the code; at other
// rates they come from the bit-length accumulator, whose remainder `phase`
// carries over from frame to frame while the line is busy.
uint64_t frameLength(uint32_t rate, uint32_t strategy, uint64_t& phase) {
    if (rate == 96000)
        return strategy == 2 ? 30 : 31;
    const uint64_t sum = phase + 10ull * rate;
    phase = sum % 31250;
    return sum / 31250;
}

class RandomTraffic : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RandomTraffic, DecodesAsTheSerializedBytesAtTheirTimes) {
    const DecodeCase c = GetParam();
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::mt19937 rng(c.seed);
    const double ticksPerSample = kTicksPerSecond / c.rate;
    auto engine = makeEngine(c.rate, c.strategy, c.intervalMS, false, 0.9f, 0, kTicksPerSecond);
    ASSERT_TRUE(engine);
    const auto intervalSamples = static_cast<uint64_t>(std::ceil(c.rate * c.intervalMS / 1000.0));

    const std::vector<Batch> batches = randomBatches(rng, randomMidi(rng, 700), ticksPerSample);
    MIDISerializer serializer;
    serializer.velocityZeroNoteOff = c.velocityZeroNoteOff;

    // The transport's side between buffers, the audio side in buffers of random size.
    std::vector<KVByte> sent;
    std::vector<uint64_t> queuedAt;  // the sample at which each record was queued
    std::vector<float> left, right;
    size_t next = 0;
    uint64_t sample = 0;
    while (next < batches.size() || kv_transmitted(engine.get()) < sent.size()) {
        for (; next < batches.size() && batches[next].arrival <= sample; ++next) {
            const std::vector<KVByte> records = serializer.process(batches[next].bytes, batches[next].hostTime);
            ASSERT_TRUE(kv_enqueue(engine.get(), records.data(), static_cast<uint32_t>(records.size())));
            sent.insert(sent.end(), records.begin(), records.end());
            queuedAt.insert(queuedAt.end(), records.size(), sample);
        }
        const uint32_t n = randomBufferSize(rng);
        left.resize(sample + n);
        right.resize(sample + n);
        kv_render(engine.get(), left.data() + sample, right.data() + sample, n,
                  kStartHostTime + static_cast<uint64_t>(static_cast<double>(sample) * ticksPerSample));
        sample += n;
        ASSERT_LT(sample, 4'000'000u) << "the line never drained";
    }
    ASSERT_GT(sent.size(), 2000u);

    const std::vector<uint8_t> levels = lineLevels(left, right);
    const DecodedLine decoded = decodeLine(levels, c.rate);
    EXPECT_TRUE(decoded.warnings.empty()) << decoded.warnings.size() << " warnings, first: " << decoded.warnings[0];
    ASSERT_TRUE(sameBytes(bytesOf(sent), decoded.values()));

    // Every message, real-time bytes inside others included, is one the midi decoder recognises.
    size_t messages = 0;
    for (const KVByte& r : sent)
        messages += (r.messageEnd || r.byte >= 0xF8) ? 1 : 0;
    EXPECT_EQ(decoded.midi.size(), messages);
    for (const std::string& m : decoded.midi)
        ASSERT_TRUE(m.find("UNHANDLED") == std::string::npos && m.find("truncated") == std::string::npos) << m;

    // Each byte starts at the first sample that the previous frame, its host
    // time, its arrival and the message spacing all allow.
    uint64_t frameEnd = 0;
    uint64_t messageStart = 0;
    uint64_t phase = 15625;
    for (size_t k = 0; k < sent.size(); ++k) {
        const uint64_t start = frameStart(levels, decoded.bytes[k].startSample);
        const bool startsMessage = k == 0 || sent[k - 1].messageEnd;
        uint64_t expected = std::max({dueSample(sent[k].hostTime, ticksPerSample), queuedAt[k], frameEnd});
        if (startsMessage && k > 0)
            expected = std::max(expected, messageStart + intervalSamples);
        ASSERT_EQ(start, expected) << "byte " << k << " (" << hex(bytesOf(sent), k, k + 1) << ")";
        // Any wait before the frame rounds its first bit afresh.
        if (start != frameEnd)
            phase = 15625;
        frameEnd = start + frameLength(c.rate, c.strategy, phase);
        if (startsMessage)
            messageStart = start;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, RandomTraffic,
                         ::testing::Values(DecodeCase{96000, 0, 0.0, false, 11}, DecodeCase{96000, 1, 0.0, false, 12},
                                           DecodeCase{96000, 2, 0.0, false, 13}, DecodeCase{96000, 0, 1.5, true, 14},
                                           DecodeCase{96000, 2, 0.3, false, 15}, DecodeCase{192000, 0, 0.0, false, 16},
                                           DecodeCase{192000, 0, 1.0, true, 17}),
                         caseName);

// Splitting the output into buffers never changes a sample or the state.
struct SplitCase {
    uint32_t rate;
    uint32_t strategy;
    double intervalMS;
    uint32_t idleBits;
    bool panicMidStream;
    uint32_t seed;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.rate << " Hz, code " << c.strategy << ", spacing " << c.intervalMS << " ms, " << c.idleBits
        << " idle bits" << (c.panicMidStream ? ", Panic" : "") << ", seed " << c.seed;
}

class BufferSplit : public ::testing::TestWithParam<SplitCase> {};

void expectSameState(const KVEngine& a, const KVEngine& b, uint64_t sample) {
    SCOPED_TRACE("after sample " + std::to_string(sample));
    EXPECT_EQ(a.readIndex.load(), b.readIndex.load());
    EXPECT_EQ(a.transmitted.load(), b.transmitted.load());
    EXPECT_EQ(a.phase, b.phase);
    EXPECT_EQ(a.bitSamplesLeft, b.bitSamplesLeft);
    EXPECT_EQ(a.bitIndex, b.bitIndex);
    EXPECT_EQ(a.idleBitsLeft, b.idleBitsLeft);
    EXPECT_EQ(a.extendSamplesLeft, b.extendSamplesLeft);
    EXPECT_EQ(a.active, b.active);
    EXPECT_EQ(a.samplesSinceMessageStart, b.samplesSinceMessageStart);
    EXPECT_EQ(a.atMessageBoundary, b.atMessageBoundary);
    EXPECT_EQ(a.messageStarted, b.messageStarted);
    EXPECT_EQ(a.current.byte, b.current.byte);
    EXPECT_EQ(a.panicInProgress.load(), b.panicInProgress.load());
    EXPECT_EQ(a.panicIndex, b.panicIndex);
    EXPECT_EQ(a.panicActive, b.panicActive);
}

TEST_P(BufferSplit, GivesTheSamplesOfOneBuffer) {
    const SplitCase c = GetParam();
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::mt19937 rng(c.seed);
    const double ticksPerSample = kTicksPerSecond / c.rate;
    const std::vector<Batch> batches = randomBatches(rng, randomMidi(rng, 300), ticksPerSample);

    // Three engines fed the same records up front: one renders a single
    // buffer, one buffers of random size, one a sample per call.
    EnginePtr engines[3];
    size_t records = 0;
    size_t flushed = 0;  // queued before the Panic request, never sent
    uint64_t lastDue = 0;
    for (EnginePtr& e : engines) {
        e = makeEngine(c.rate, c.strategy, c.intervalMS, true, 0.75f, c.idleBits, kTicksPerSecond);
        ASSERT_TRUE(e);
        MIDISerializer serializer;
        records = 0;
        for (size_t b = 0; b < batches.size(); ++b) {
            if (c.panicMidStream && b == batches.size() / 2) {
                kv_panic(e.get());
                flushed = records;
            }
            const std::vector<KVByte> out = serializer.process(batches[b].bytes, batches[b].hostTime);
            ASSERT_TRUE(kv_enqueue(e.get(), out.data(), static_cast<uint32_t>(out.size())));
            records += out.size();
            lastDue = std::max(lastDue, dueSample(batches[b].hostTime, ticksPerSample));
        }
    }
    // Long enough for every byte: the last due time, then the slowest frames and spacing.
    const uint64_t spacing = engines[0]->messageIntervalSamples.load();
    const size_t frames = static_cast<size_t>(lastDue + (records + KV_PANIC_BYTES) * (62 + 7 * c.idleBits + spacing));

    const Rendered whole = renderFrames(engines[0].get(), frames, [](size_t left) { return static_cast<uint32_t>(left); },
                                        kStartHostTime, ticksPerSample);
    const uint64_t panicBytes = c.panicMidStream ? KV_PANIC_BYTES : 0;
    EXPECT_EQ(kv_transmitted(engines[0].get()), records - flushed + panicBytes);
    EXPECT_EQ(kv_pending(engines[0].get()), 0u);

    Rendered split;
    split.left.assign(frames, 7.0f);
    split.right.assign(frames, 7.0f);
    std::vector<float> one(2);
    size_t done = 0;
    while (done < frames) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(randomBufferSize(rng), frames - done));
        kv_render(engines[1].get(), split.left.data() + done, split.right.data() + done, n,
                  kStartHostTime + static_cast<uint64_t>(static_cast<double>(done) * ticksPerSample));
        for (size_t s = done; s < done + n; ++s) {
            kv_render(engines[2].get(), &one[0], &one[1], 1,
                      kStartHostTime + static_cast<uint64_t>(static_cast<double>(s) * ticksPerSample));
            ASSERT_EQ(std::memcmp(&one[0], &split.left[s], sizeof(float)), 0) << "left channel, sample " << s;
            ASSERT_EQ(std::memcmp(&one[1], &split.right[s], sizeof(float)), 0) << "right channel, sample " << s;
        }
        done += n;
        expectSameState(*engines[1], *engines[2], done);
        if (::testing::Test::HasFailure())
            return;
    }
    expectSameState(*engines[0], *engines[1], frames);
    for (size_t s = 0; s < frames; ++s) {
        ASSERT_EQ(std::memcmp(&whole.left[s], &split.left[s], sizeof(float)), 0) << "left channel, sample " << s;
        ASSERT_EQ(std::memcmp(&whole.right[s], &split.right[s], sizeof(float)), 0) << "right channel, sample " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, BufferSplit,
                         ::testing::Values(SplitCase{96000, 0, 0.0, 0, false, 21}, SplitCase{96000, 1, 0.3, 0, false, 22},
                                           SplitCase{96000, 2, 1.0, 2, false, 23}, SplitCase{96000, 0, 0.5, 0, true, 24},
                                           SplitCase{192000, 0, 0.0, 3, false, 25},
                                           SplitCase{192000, 1, 2.0, 0, true, 26}));

// Panic on an idle engine: 48 messages the midi decoder names, channel by channel.
class PanicDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PanicDecoding, DecodesAsTheThreeMessagesPerChannel) {
    const DecodeCase c = GetParam();
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::mt19937 rng(c.seed);
    auto engine = makeEngine(c.rate, c.strategy, c.intervalMS, true, 0.9f, 0, kTicksPerSecond);
    kv_panic(engine.get());
    const size_t frames = KV_PANIC_BYTES * 62 + 48 * engine->messageIntervalSamples.load() + 200;
    const Rendered r = renderFrames(engine.get(), frames, [&](size_t) { return randomBufferSize(rng); });
    EXPECT_FALSE(kv_panic_pending(engine.get()));

    std::vector<uint8_t> expected;
    std::vector<std::string> expectedMidi;
    for (int ch = 0; ch < 16; ++ch) {
        const auto cc = static_cast<uint8_t>(0xB0 + ch);
        const auto bend = static_cast<uint8_t>(0xE0 + ch);
        expected.insert(expected.end(), {cc, 0x7B, 0x00, cc, 0x78, 0x00, bend, 0x00, 0x40});
        const std::string channel = "Channel " + std::to_string(ch + 1) + ": ";
        expectedMidi.push_back(channel + "control change 'all notes off'");
        expectedMidi.push_back(channel + "control change 'all sound off'");
        expectedMidi.push_back(channel + "pitch bend change 0x00 0x40 (8192)");
    }
    const DecodedLine decoded = decodeLine(lineLevels(r.left, r.right), c.rate);
    EXPECT_TRUE(decoded.warnings.empty()) << decoded.warnings.size() << " warnings, first: " << decoded.warnings[0];
    EXPECT_TRUE(sameBytes(expected, decoded.values()));
    ASSERT_EQ(decoded.midi.size(), expectedMidi.size());
    for (size_t i = 0; i < expectedMidi.size(); ++i)
        EXPECT_EQ(decoded.midi[i].rfind(expectedMidi[i], 0), 0u) << decoded.midi[i];
}

INSTANTIATE_TEST_SUITE_P(Rates, PanicDecoding,
                         ::testing::Values(DecodeCase{96000, 0, 0.0, false, 31}, DecodeCase{96000, 2, 5.0, false, 32},
                                           DecodeCase{192000, 1, 0.0, false, 33}),
                         caseName);

}  // namespace
