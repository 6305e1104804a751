// Creation, settings, the byte queue, counters and the Panic request.
#include "KVEngineRecord.h"

#include <bit>
#include <cmath>
#include <new>

extern "C" {

KVEngine* kv_create(uint32_t sampleRate, double hostTicksPerSecond) {
    // A non-finite tick rate would make every due time meaningless.
    if (sampleRate < kv::kBaud || !(hostTicksPerSecond > 0.0) || !std::isfinite(hostTicksPerSecond))
        return nullptr;
    // Value-initialisation zero-fills the whole record, touching every page
    // before the render thread ever sees it.
    KVEngine* engine = new (std::nothrow) KVEngine();
    if (engine == nullptr)
        return nullptr;
    engine->sampleRate = sampleRate;
    // Host ticks per sample: 1000000000 ticks a second at 48000 Hz give about 20833.3. The
    // renderer multiplies this by a sample's index to decide which bytes are due.
    engine->ticksPerSample = hostTicksPerSecond / static_cast<double>(sampleRate);
    // Supplies the starting values that are not zero, such as the amplitude, the phase and the
    // message boundary.
    kv_reset(engine);
    return engine;
}

void kv_destroy(KVEngine* engine) {
    delete engine;
}

void kv_reset(KVEngine* e) {
    // Every field but the ring, the rate and the tick rate. The ring keeps its
    // old bytes: no slot is read before it is written again.
    e->writeIndex.store(0);
    e->readIndex.store(0);
    e->dropped.store(0);
    e->transmitted.store(0);
    e->panicTransmitted.store(0);
    e->flushed.store(0);
    e->inFlight.store(0);
    e->amplitude.store(std::bit_cast<uint32_t>(0.9f));
    e->reversed.store(1);
    e->idleBits.store(0);
    e->pulseStrategy.store(0);
    e->phase = kv::kPhaseHalf;
    e->bitSamplesLeft = 0;
    e->bitIndex = 0;
    e->idleBitsLeft = 0;
    e->extendSamplesLeft = 0;
    e->active = false;
    e->messageIntervalSamples.store(0);
    e->samplesSinceMessageStart = 0;
    // The first byte opens a message, while messageStarted, still false, keeps the message
    // interval from delaying it.
    e->atMessageBoundary = true;
    e->messageStarted = false;
    e->panicInProgress.store(false);
    e->current = KVByte{};
    e->panicRequest.store(0);
    e->panicIndex = 0;
    e->panicActive = false;
    e->currentIsPanic = false;
    e->tap.store(nullptr);
}

void kv_configure(KVEngine* engine, float amplitude, bool reversed, uint32_t idleBits) {
    // NaN fails both comparisons; it is taken as the lowest level, never drawn.
    float level = amplitude > 1.0f ? 1.0f : (amplitude >= 0.5f ? amplitude : 0.5f);
    engine->amplitude.store(std::bit_cast<uint32_t>(level));
    engine->reversed.store(reversed ? 1 : 0);
    engine->idleBits.store(idleBits > 4 ? 4 : idleBits);
}

void kv_set_tap(KVEngine* engine, const KVTap* tap) {
    engine->tap.store(tap, std::memory_order_release);
}

void kv_set_pulse_strategy(KVEngine* engine, uint32_t code) {
    // An unknown code falls back to 0, the strategy that lengthens lone pulses at 96 kHz.
    engine->pulseStrategy.store(code <= 2 ? code : 0);
}

void kv_set_message_interval(KVEngine* engine, double milliseconds) {
    // NaN and both infinities become 5 ms before the clamp.
    double ms = std::isfinite(milliseconds) ? milliseconds : 5.0;
    ms = ms < 0.0 ? 0.0 : (ms > 60000.0 ? 60000.0 : ms);
    // Rounded up so that the gap is never shorter than asked: 5 ms at 44100 Hz is 220.5 samples,
    // stored as 221.
    double samples = std::ceil(static_cast<double>(engine->sampleRate) * ms / 1000.0);
    // Only reachable with absurd rates; keeps the conversion defined.
    if (samples > 4294967295.0)
        samples = 4294967295.0;
    engine->messageIntervalSamples.store(static_cast<uint32_t>(samples));
}

bool kv_enqueue(KVEngine* engine, const KVByte* bytes, uint32_t count) {
    const uint32_t write = engine->writeIndex.load(std::memory_order_relaxed);
    const uint32_t read = engine->readIndex.load(std::memory_order_acquire);
    // The indices run freely and wrap at 2^32, a multiple of the ring size, so unsigned arithmetic
    // survives the wrap: with read at 4294967295 and write at 9, ten bytes are queued and 65526
    // slots are free.
    const uint32_t free = read - write + static_cast<uint32_t>(KV_RING_SIZE);
    if (count > free) {
        engine->dropped.fetch_add(count);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
        engine->ring[(write + i) % KV_RING_SIZE] = bytes[i];
    // Release makes the copied bytes visible before the renderer can see the new index; storing it
    // earlier would expose unwritten slots.
    engine->writeIndex.store(write + count, std::memory_order_release);
    return true;
}

void kv_panic(KVEngine* engine) {
    // Raised before the request is posted. In the other order a renderer that finished the whole
    // sequence in between would clear the flag first, and it would then stay set.
    engine->panicInProgress.exchange(true);
    const uint64_t position = engine->writeIndex.load(std::memory_order_relaxed);
    // The position plus one, in 64 bits, leaves 0 to mean "no request" even when the write index
    // is 0 or 4294967295. A second Panic before the first is taken replaces it with the later
    // position.
    engine->panicRequest.exchange(position + 1);
}

uint32_t kv_pending(const KVEngine* engine) {
    return engine->writeIndex.load(std::memory_order_acquire) - engine->readIndex.load(std::memory_order_acquire);
}

uint64_t kv_panic_transmitted(const KVEngine* engine) {
    return engine->panicTransmitted.load();
}

uint32_t kv_in_flight(const KVEngine* engine) {
    return engine->inFlight.load();
}

uint64_t kv_flushed(const KVEngine* engine) {
    return engine->flushed.load();
}

uint64_t kv_dropped(const KVEngine* engine) {
    return engine->dropped.load();
}

uint64_t kv_transmitted(const KVEngine* engine) {
    return engine->transmitted.load();
}

bool kv_panic_pending(const KVEngine* engine) {
    // Covers both stages: a request the renderer has not taken yet, and a sequence whose last byte
    // has not been drawn to its end.
    return engine->panicRequest.load() != 0 || engine->panicInProgress.load();
}

}  // extern "C"

namespace kv {

// Nine bytes for each of 16 channels: All Notes Off, All Sound Off and a centred pitch bend. Byte
// 13 is channel 1, position 4: 0x78.
KVByte panicByte(uint32_t w) {
    const uint8_t channel = static_cast<uint8_t>(w / 9);
    static constexpr uint8_t kStatus[9] = {0xB0, 0x7B, 0x00, 0xB0, 0x78, 0x00, 0xE0, 0x00, 0x40};
    const uint32_t position = w % 9;
    uint8_t byte = kStatus[position];
    // Only the status bytes carry the channel, in their low four bits.
    if (position == 0 || position == 3 || position == 6)
        byte = static_cast<uint8_t>(byte + channel);
    // Each third byte ends a message, so the idle bits and the message interval apply within the
    // sequence too.
    return KVByte{byte, position == 2 || position == 5 || position == 8, 0};
}

}  // namespace kv
