// The cost of handing one timed MIDI packet over through our MIDIEventRing and
// through libjack's jack_ringbuffer, framed the same way: a time stamp, a
// length and the payload. "PushPop" pushes and pops on one thread (the rings'
// own cost per packet), "Burst" pushes a cycle's worth of packets before the
// reader drains them (the process callback and the MIDI thread), "Threads"
// runs a real producer and consumer against each other.
#include "MIDIEventRing.h"

#include <benchmark/benchmark.h>
#include <jack/ringbuffer.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The JACK backend's ring size.
constexpr size_t kCapacity = 1u << 18;
constexpr int kBurst = 64;

// jack_ringbuffer with the MIDIEventRing interface. The header goes in before
// the payload, so the reader peeks it and waits until the whole packet is there.
class JackEventRing {
public:
    static constexpr size_t kHeaderBytes = sizeof(uint64_t) + sizeof(uint32_t);

    explicit JackEventRing(size_t capacityBytes) : ring_(jack_ringbuffer_create(capacityBytes)) {
        jack_ringbuffer_data_t parts[2];
        jack_ringbuffer_get_write_vector(ring_, parts);
        for (const auto& part : parts)
            std::memset(part.buf, 0, part.len);
    }
    ~JackEventRing() { jack_ringbuffer_free(ring_); }
    JackEventRing(const JackEventRing&) = delete;
    JackEventRing& operator=(const JackEventRing&) = delete;

    bool push(uint64_t time, const uint8_t* data, uint32_t size) noexcept {
        if (jack_ringbuffer_write_space(ring_) < kHeaderBytes + size)
            return false;
        char header[kHeaderBytes];
        std::memcpy(header, &time, sizeof time);
        std::memcpy(header + sizeof time, &size, sizeof size);
        jack_ringbuffer_write(ring_, header, kHeaderBytes);
        jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(data), size);
        return true;
    }

    bool pop(uint64_t& time, std::vector<uint8_t>& bytes) {
        char header[kHeaderBytes];
        if (jack_ringbuffer_peek(ring_, header, kHeaderBytes) < kHeaderBytes)
            return false;
        uint32_t size = 0;
        std::memcpy(&size, header + sizeof time, sizeof size);
        if (jack_ringbuffer_read_space(ring_) < kHeaderBytes + size)
            return false;
        std::memcpy(&time, header, sizeof time);
        jack_ringbuffer_read_advance(ring_, kHeaderBytes);
        bytes.resize(size);
        jack_ringbuffer_read(ring_, reinterpret_cast<char*>(bytes.data()), size);
        return true;
    }

private:
    jack_ringbuffer_t* ring_;
};

std::vector<uint8_t> packet(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i == 0 ? 0xF0 : i & 0x7F);
    return bytes;
}

template <class Ring>
void PushPop(benchmark::State& state) {
    Ring ring(kCapacity);
    const auto in = packet(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out;
    out.reserve(in.size());
    uint64_t time = 0;
    for (auto _ : state) {
        if (!ring.push(++time, in.data(), static_cast<uint32_t>(in.size())) || !ring.pop(time, out))
            state.SkipWithError("the ring lost a packet");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Ring>
void Burst(benchmark::State& state) {
    Ring ring(kCapacity);
    const auto in = packet(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out;
    out.reserve(in.size());
    uint64_t time = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            ring.push(++time, in.data(), static_cast<uint32_t>(in.size()));
        for (int i = 0; i < kBurst; ++i)
            ring.pop(time, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// Thread 0 produces, thread 1 consumes; both count the same packets, so the
// ring is empty again when the run ends. A full or empty ring yields, which
// keeps a loaded machine from spinning a whole time slice away.
template <class Ring>
void Threads(benchmark::State& state) {
    static Ring ring(kCapacity);
    const auto in = packet(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out;
    out.reserve(in.size());
    uint64_t time = 0;
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            while (!ring.push(++time, in.data(), static_cast<uint32_t>(in.size())))
                std::this_thread::yield();
        } else {
            while (!ring.pop(time, out))
                std::this_thread::yield();
            benchmark::DoNotOptimize(out.data());
        }
    }
    if (state.thread_index() == 1)
        state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(PushPop, MIDIEventRing)->Arg(3)->Arg(256);
BENCHMARK_TEMPLATE(PushPop, JackEventRing)->Arg(3)->Arg(256);
BENCHMARK_TEMPLATE(Burst, MIDIEventRing)->Arg(3)->Arg(256);
BENCHMARK_TEMPLATE(Burst, JackEventRing)->Arg(3)->Arg(256);
BENCHMARK_TEMPLATE(Threads, MIDIEventRing)->Arg(3)->Arg(256)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Threads, JackEventRing)->Arg(3)->Arg(256)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
