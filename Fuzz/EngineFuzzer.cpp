// Any sequence of enqueue, Panic, configure and render calls with any buffer
// sizes: the engine must match the plain sample-by-sample model, and
// splitting a render into smaller buffers must never change a sample.
#include "ReferenceEngine.h"
#include "TransportCore.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint32_t rate = (in.u8() & 1) != 0 ? 192000 : 96000;
    // Whole ticks per sample, so that a buffer's host time does not depend on how the stream was split.
    const double ticksPerSecond = static_cast<double>(rate) * 1000.0;
    KVEngine* split = kv_create(rate, ticksPerSecond);
    KVEngine* whole = kv_create(rate, ticksPerSecond);
    ReferenceEngine model(rate, ticksPerSecond);
    const uint64_t origin = 1'000'000;
    uint64_t samples = 0;
    std::vector<float> l1, r1, l2, r2, l3, r3;
    std::vector<KVByte> batch;

    while (in.more()) {
        const uint8_t op = in.u8() % 8;
        if (op <= 2) {
            batch.resize(in.u8() % 32 + 1);
            const uint64_t ahead = in.u8() * 1000ull;
            for (auto& b : batch) {
                const uint8_t v = in.u8();
                b = KVByte{v, (v & 0x10) != 0, (ahead & 1) != 0 ? 0 : origin + samples * 1000 + ahead};
            }
            const uint32_t n = static_cast<uint32_t>(batch.size());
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
            const uint32_t frames = in.u16() % 2048 + 1;
            l1.assign(frames, 9.0f);
            r1.assign(frames, 9.0f);
            l2 = l1;
            r2 = r1;
            l3 = l1;
            r3 = r1;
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
            for (uint32_t i = 0; i < frames; ++i) {
                if (l1[i] != l3[i] || r1[i] != r3[i])
                    fail("engine and model", samples + i);
                if (std::memcmp(&l1[i], &l2[i], sizeof(float)) != 0 || std::memcmp(&r1[i], &r2[i], sizeof(float)) != 0)
                    fail("split and whole buffers", samples + i);
            }
            samples += frames;
            if (kv_transmitted(whole) != model.transmitted || kv_transmitted(split) != model.transmitted ||
                kv_pending(whole) != model.pending() || kv_dropped(whole) != model.dropped ||
                kv_panic_pending(whole) != model.panicPending())
                fail("counters", samples);
        }
    }
    kv_destroy(split);
    kv_destroy(whole);
    return 0;
}
