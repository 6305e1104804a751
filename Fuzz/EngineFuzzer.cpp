// Any sequence of enqueue, Panic, configure and render calls with any buffer
// sizes: the engine must match the plain sample-by-sample model, and
// splitting a render into smaller buffers must never change a sample.
#include "ReferenceEngine.h"
#include "TransportCore.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kMaxFrames = 2048;
constexpr uint32_t kMaxBatch = 32;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool more() const { return pos < size; }
    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint32_t u16() { return static_cast<uint32_t>(u8()) | static_cast<uint32_t>(u8()) << 8; }
};

[[noreturn]] void fail(const char* what, uint64_t sample) {
    std::fprintf(stderr, "engine differs at sample %llu: %s\n", static_cast<unsigned long long>(sample), what);
    __builtin_trap();
}

// Whole ticks per sample, so that a buffer's host time does not depend on how the stream was split.
double ticksPerSecond(uint32_t rate) {
    return static_cast<double>(rate) * 1000.0;
}

struct Engines {
    KVEngine* split;
    KVEngine* whole;
};

Engines create(uint32_t rate) {
    Engines e{kv_create(rate, ticksPerSecond(rate)), kv_create(rate, ticksPerSecond(rate))};
    if (e.split == nullptr || e.whole == nullptr)
        fail("engine not created", 0);
    return e;
}

// One pair per rate for the whole process, reset before each input: creating
// two 1 MiB records per input cost more than the comparison itself.
Engines& enginesFor(uint32_t rate) {
    static Engines at96 = create(96000);
    static Engines at192 = create(192000);
    return rate == 96000 ? at96 : at192;
}

// A value the renderer never writes, so a skipped sample shows.
const std::array<float, kMaxFrames>& unwritten() {
    static const std::array<float, kMaxFrames> buffer = [] {
        std::array<float, kMaxFrames> b;
        b.fill(9.0f);
        return b;
    }();
    return buffer;
}

// Only called on a mismatch, to say where it is.
uint32_t firstDifference(const float* a, const float* b, uint32_t frames) {
    uint32_t i = 0;
    while (i < frames && std::memcmp(&a[i], &b[i], sizeof(float)) == 0)
        ++i;
    return i;
}

bool same(const float* a, const float* b, uint32_t frames) {
    return std::memcmp(a, b, frames * sizeof(float)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint32_t rate = (in.u8() & 1) != 0 ? 192000 : 96000;
    const Engines& engines = enginesFor(rate);
    KVEngine* split = engines.split;
    KVEngine* whole = engines.whole;
    kv_reset(split);
    kv_reset(whole);
    ReferenceEngine model(rate, ticksPerSecond(rate));
    const uint64_t origin = 1'000'000;
    uint64_t samples = 0;
    static std::array<float, kMaxFrames> l1, r1, l2, r2, l3, r3;
    std::array<KVByte, kMaxBatch> batch;

    while (in.more()) {
        const uint8_t op = in.u8() % 8;
        if (op <= 2) {
            const uint32_t n = in.u8() % kMaxBatch + 1;
            const uint64_t ahead = in.u8() * 1000ull;
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t v = in.u8();
                batch[i] = KVByte{v, (v & 0x10) != 0, (ahead & 1) != 0 ? 0 : origin + samples * 1000 + ahead};
            }
            const bool a = kv_enqueue(split, batch.data(), n);
            const bool b = kv_enqueue(whole, batch.data(), n);
            const bool c = model.enqueue(batch.data(), n);
            if (a != b || a != c)
                fail("enqueue results differ", samples);
        } else if (op == 3) {
            kv_panic(split);
            kv_panic(whole);
            model.panic();
        } else if (op == 4) {
            const float amplitude = static_cast<float>(in.u8()) / 128.0f;
            const bool reversed = (in.u8() & 1) != 0;
            const uint32_t idle = in.u8() % 6;
            const uint32_t strategy = in.u8() % 4;
            const double ms = static_cast<double>(in.u8()) / 16.0 - 1.0;
            for (KVEngine* e : {split, whole}) {
                kv_configure(e, amplitude, reversed, idle);
                kv_set_pulse_strategy(e, strategy);
                kv_set_message_interval(e, ms);
            }
            model.configure(amplitude, reversed, idle);
            model.setPulseStrategy(strategy);
            model.setMessageInterval(ms);
        } else {
            const uint32_t frames = in.u16() % kMaxFrames + 1;
            for (auto* buffer : {&l1, &r1, &l2, &r2, &l3, &r3})
                std::memcpy(buffer->data(), unwritten().data(), frames * sizeof(float));
            const uint64_t host = origin + samples * 1000;
            kv_render(whole, l1.data(), r1.data(), frames, host);
            model.render(l3.data(), r3.data(), frames, host);
            // The same span in pieces whose sizes come from the input.
            uint32_t done = 0;
            while (done < frames) {
                const uint32_t piece = std::min<uint32_t>(in.u8() % 97 + 1, frames - done);
                kv_render(split, l2.data() + done, r2.data() + done, piece, host + done * 1000ull);
                done += piece;
            }
            // Bit for bit: an off sample is +0.0, never -0.0.
            if (!same(l1.data(), l3.data(), frames) || !same(r1.data(), r3.data(), frames))
                fail("engine and model", samples + std::min(firstDifference(l1.data(), l3.data(), frames),
                                                            firstDifference(r1.data(), r3.data(), frames)));
            if (!same(l1.data(), l2.data(), frames) || !same(r1.data(), r2.data(), frames))
                fail("split and whole buffers", samples + std::min(firstDifference(l1.data(), l2.data(), frames),
                                                                   firstDifference(r1.data(), r2.data(), frames)));
            samples += frames;
            if (kv_transmitted(whole) != model.transmitted || kv_transmitted(split) != model.transmitted ||
                kv_pending(whole) != model.pending() || kv_dropped(whole) != model.dropped ||
                kv_flushed(whole) != model.flushed || kv_panic_transmitted(whole) != model.panicTransmitted ||
                kv_panic_pending(whole) != model.panicPending())
                fail("counters", samples);
        }
    }
    return 0;
}
