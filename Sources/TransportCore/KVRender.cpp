// The frame renderer. Render thread only.
//
// The per-sample rule (end of bit, look for a byte, draw) is applied in runs:
// within one bit, idle bit or wait, nothing changes until its last sample, so
// the run is drawn in one step and the state advanced by its length. The
// samples come out exactly as the per-sample rule gives them. The queue and
// the Panic request are looked at when a wait begins, so input arriving while
// a buffer is being rendered is taken at the next look, at the latest at the
// next buffer.
#include "KVEngineRecord.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace {

// Runs at least this long are cleared with memset.
constexpr uint32_t kMemsetRun = 16;

// Render thread.
uint32_t accumulatorLength(KVEngine* e) {
    const uint64_t sum = static_cast<uint64_t>(e->phase) + e->sampleRate;
    e->phase = static_cast<uint32_t>(sum % kv::kBaud);
    return static_cast<uint32_t>(sum / kv::kBaud);
}

// Render thread.
uint32_t bitLength(KVEngine* e, uint32_t bitIndex) {
    if (e->sampleRate == kv::kExactRate) {
        if (bitIndex == 9)
            return e->pulseStrategy.load(std::memory_order_relaxed) == 2 ? 3 : 4;
        return 3;
    }
    return accumulatorLength(e);
}

bool dataBit(uint8_t byte, uint32_t j) {
    return ((byte >> j) & 1u) != 0;
}

// Render thread.
bool lineOn(const KVEngine* e) {
    if (!e->active)
        return false;
    if (e->bitIndex == 0)
        return true;
    if (e->bitIndex <= 8)
        return !dataBit(e->current.byte, e->bitIndex - 1);
    return false;
}

// Render thread.
void startByte(KVEngine* e, const KVByte& byte) {
    e->current = byte;
    if (e->atMessageBoundary) {
        e->samplesSinceMessageStart = 0;
        e->atMessageBoundary = false;
        e->messageStarted = true;
    }
    e->active = true;
    e->bitIndex = 0;
    e->bitSamplesLeft = bitLength(e, 0);
}

// Render thread, when bit bitIndex has ended: moves on to the next bit, or
// finishes the byte and counts it. At 96 kHz a bit is 3 samples, shorter than
// 32 us; under the default pulse strategy a lone on bit between two off bits
// is held one sample longer so its pulse is never shorter than a bit.
void endOfBit(KVEngine* e) {
    const uint32_t k = e->bitIndex;
    uint32_t extend = 0;
    if (e->sampleRate == kv::kExactRate && k >= 2 && k <= 8 &&
        e->pulseStrategy.load(std::memory_order_relaxed) == 0) {
        const uint8_t b = e->current.byte;
        const bool endedOn = !dataBit(b, k - 1);
        const bool beforeOff = dataBit(b, k - 2);
        const bool nextOff = k == 8 || dataBit(b, k);
        extend = (endedOn && beforeOff && nextOff) ? 1 : 0;
    }
    e->bitIndex = k + 1;
    if (e->bitIndex == 10) {
        e->active = false;
        e->transmitted.fetch_add(1);
        if (e->currentIsPanic)
            e->panicTransmitted.fetch_add(1);
        else
            e->inFlight.store(0, std::memory_order_relaxed);
        if (e->current.messageEnd) {
            e->idleBitsLeft = e->idleBits.load(std::memory_order_relaxed);
            e->atMessageBoundary = true;
        } else {
            e->idleBitsLeft = 0;
        }
        if (e->panicIndex == KV_PANIC_BYTES && !e->panicActive) {
            e->panicInProgress.exchange(false);
            e->panicIndex = 0;
        }
    } else {
        e->bitSamplesLeft = bitLength(e, e->bitIndex);
    }
    e->extendSamplesLeft = extend;
}

// Render thread. Flushes what was queued before the request and arms the sequence.
void servePanic(KVEngine* e, uint64_t request) {
    const uint32_t target = static_cast<uint32_t>(request - 1);
    const uint32_t read = e->readIndex.load(std::memory_order_relaxed);
    if (target - read <= static_cast<uint32_t>(KV_RING_SIZE)) {
        e->flushed.fetch_add(target - read);
        e->readIndex.store(target, std::memory_order_release);
    }
    e->panicActive = true;
    e->panicIndex = 0;
    e->panicInProgress.exchange(true);
    e->atMessageBoundary = true;
}

// The due limit of sample i of a buffer that starts at hostTime.
uint64_t dueLimit(const KVEngine* e, uint64_t hostTime, uint64_t i) {
    return hostTime + static_cast<uint64_t>(static_cast<double>(i) * e->ticksPerSample);
}

// Samples from i until the first sample whose due limit reaches due (known to
// be later than sample i), at most `remaining`.
uint32_t samplesUntilDue(const KVEngine* e, uint64_t hostTime, uint32_t i, uint32_t remaining, uint64_t due) {
    const uint64_t end = static_cast<uint64_t>(i) + remaining;
    const double estimate = static_cast<double>(due - hostTime) / e->ticksPerSample;
    if (estimate >= static_cast<double>(end) + 2.0)
        return remaining;
    uint64_t j = estimate > static_cast<double>(i + 1) ? static_cast<uint64_t>(estimate) : i + 1;
    while (j > i + 1 && dueLimit(e, hostTime, j - 1) >= due)
        --j;
    while (j < end && dueLimit(e, hostTime, j) < due)
        ++j;
    return static_cast<uint32_t>(std::min(j, end) - i);
}

// Render thread, between bytes: starts the next idle bit, panic byte or due
// byte and returns 0; otherwise returns how many samples from i the line stays
// idle (up to the message interval, the next byte's due time or the buffer end).
uint32_t lookForWork(KVEngine* e, uint64_t hostTime, uint32_t i, uint32_t remaining) {
    if (e->idleBitsLeft > 0) {
        e->bitSamplesLeft = accumulatorLength(e);
        e->idleBitsLeft -= 1;
        return 0;
    }
    if (const uint64_t request = e->panicRequest.exchange(0); request != 0)
        servePanic(e, request);

    const uint32_t interval = e->messageIntervalSamples.load(std::memory_order_relaxed);
    if (e->atMessageBoundary && e->messageStarted && e->samplesSinceMessageStart < interval) {
        e->phase = kv::kPhaseHalf;
        return static_cast<uint32_t>(std::min<uint64_t>(interval - e->samplesSinceMessageStart, remaining));
    }
    if (e->panicActive) {
        const uint32_t w = e->panicIndex;
        e->panicIndex = w + 1;
        if (e->panicIndex == KV_PANIC_BYTES)
            e->panicActive = false;
        e->currentIsPanic = true;
        startByte(e, kv::panicByte(w));
        return 0;
    }
    const uint32_t read = e->readIndex.load(std::memory_order_relaxed);
    const uint32_t write = e->writeIndex.load(std::memory_order_acquire);
    if (read == write) {
        e->phase = kv::kPhaseHalf;
        return remaining;
    }
    const KVByte head = e->ring[read % KV_RING_SIZE];
    if (head.hostTime > dueLimit(e, hostTime, i)) {
        e->phase = kv::kPhaseHalf;
        return samplesUntilDue(e, hostTime, i, remaining, head.hostTime);
    }
    e->readIndex.store(read + 1, std::memory_order_release);
    e->currentIsPanic = false;
    e->inFlight.store(1, std::memory_order_relaxed);
    startByte(e, head);
    return 0;
}

// Render thread. Long runs are nearly always silence (an idle or waiting
// line): those are cleared like memset clears, the short ones stored directly.
void fill(float* left, float* right, uint32_t count, float value) {
    // Off is +0.0 on both channels, never -0.0.
    if (value == 0.0f && count >= kMemsetRun) {
        std::memset(left, 0, count * sizeof(float));
        std::memset(right, 0, count * sizeof(float));
        return;
    }
    const float negated = value == 0.0f ? 0.0f : -value;
    for (uint32_t k = 0; k < count; ++k) {
        left[k] = value;
        right[k] = negated;
    }
}

}  // namespace

extern "C" void kv_render(KVEngine* e, float* left, float* right, uint32_t frames, uint64_t hostTime) {
    if (frames == 0)
        return;
    const float amplitude = std::bit_cast<float>(e->amplitude.load(std::memory_order_relaxed));
    const float on = e->reversed.load(std::memory_order_relaxed) != 0 ? -amplitude : amplitude;

    uint32_t i = 0;
    while (i < frames) {
        if (e->active && e->bitSamplesLeft == 0)
            endOfBit(e);
        const uint32_t remaining = frames - i;
        uint32_t wait = 0;
        if (!e->active && e->bitSamplesLeft == 0)
            wait = lookForWork(e, hostTime, i, remaining);

        uint32_t run;
        if (e->extendSamplesLeft > 0)
            run = 1;
        else if (wait > 0)
            run = wait;
        else
            run = std::min(e->bitSamplesLeft, remaining);

        fill(left + i, right + i, run, (e->extendSamplesLeft > 0 || lineOn(e)) ? on : 0.0f);

        e->extendSamplesLeft -= std::min(e->extendSamplesLeft, run);
        e->bitSamplesLeft -= std::min(e->bitSamplesLeft, run);
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        e->samplesSinceMessageStart =
            kMax - e->samplesSinceMessageStart < run ? kMax : e->samplesSinceMessageStart + run;
        i += run;
    }
}
