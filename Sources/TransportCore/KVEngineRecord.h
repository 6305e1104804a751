// The engine record itself. Only TransportCore's sources and its white-box
// tests include this; everything else holds an opaque KVEngine pointer.
#ifndef KELVANE_KVENGINERECORD_H
#define KELVANE_KVENGINERECORD_H

#include "TransportCore.h"

#include <atomic>
#include <cstdint>

// kv_reset sets every field but ring, sampleRate and ticksPerSample: a new
// field gets its starting value there.
struct KVEngine {
    KVByte ring[KV_RING_SIZE];
    // The two indices live on their own cache lines: one is written by the
    // producer, the other by the render thread.
    alignas(64) std::atomic<uint32_t> writeIndex;
    alignas(64) std::atomic<uint32_t> readIndex;
    alignas(64) std::atomic<uint64_t> dropped;
    std::atomic<uint64_t> transmitted;
    std::atomic<uint64_t> panicTransmitted;  // of transmitted, the Panic sequence's bytes
    std::atomic<uint64_t> flushed;           // queued bytes a Panic discarded
    std::atomic<uint32_t> inFlight;          // 1 while a queued byte is on the line
    std::atomic<uint32_t> amplitude;  // bits of a float
    std::atomic<int32_t> reversed;
    std::atomic<uint32_t> idleBits;
    std::atomic<uint32_t> pulseStrategy;
    uint32_t sampleRate;
    // Render-thread state from here on, except where atomic.
    uint32_t phase;
    uint32_t bitSamplesLeft;
    uint32_t bitIndex;
    uint32_t idleBitsLeft;
    uint32_t extendSamplesLeft;
    bool active;
    std::atomic<uint32_t> messageIntervalSamples;
    uint64_t samplesSinceMessageStart;
    bool atMessageBoundary;
    bool messageStarted;
    std::atomic<bool> panicInProgress;
    KVByte current;
    bool currentIsPanic;
    std::atomic<uint64_t> panicRequest;
    uint32_t panicIndex;
    bool panicActive;
    double ticksPerSample;
    std::atomic<const KVTap*> tap;
};

namespace kv {

constexpr uint32_t kBaud = 31250;
constexpr uint32_t kPhaseHalf = kBaud / 2;  // rounds the first bit after a pause
constexpr uint32_t kExactRate = 96000;      // the only rate with fixed bit lengths

// CLOCK_MONOTONIC in nanoseconds: the clock of every host time stamp.
uint64_t hostTimeNow();

// Byte w (0..143) of the Panic sequence.
KVByte panicByte(uint32_t w);

}  // namespace kv

#endif
