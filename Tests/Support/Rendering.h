// Helpers that render an engine into plain sample vectors.
#pragma once

#include "TransportCore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct EngineDeleter {
    void operator()(KVEngine* e) const { kv_destroy(e); }
};
using EnginePtr = std::unique_ptr<KVEngine, EngineDeleter>;

// An engine as the application configures it, with the given settings.
EnginePtr makeEngine(uint32_t sampleRate, uint32_t strategy = 0, double intervalMS = 0.0, bool reversed = false,
                     float amplitude = 0.9f, uint32_t idleBits = 0, double ticksPerSecond = 1e9);

struct Rendered {
    std::vector<float> left;
    std::vector<float> right;
    size_t size() const { return left.size(); }
};

// Renders `frames` samples in buffers whose sizes come from `nextSize` (called
// before each buffer with the frames still to do); each buffer's host time is
// startHostTime plus its first sample's offset at ticksPerSample.
Rendered renderFrames(KVEngine* engine, size_t frames, const std::function<uint32_t(size_t)>& nextSize,
                      uint64_t startHostTime = 0, double ticksPerSample = 0.0);
Rendered renderFrames(KVEngine* engine, size_t frames, uint32_t bufferSize = 512);

void enqueue(KVEngine* engine, const std::vector<uint8_t>& bytes, bool messageEndOnLast = true,
             uint64_t hostTime = 0);

// The on/off runs of the line from `from` to `to`, e.g. "+3 .3 +4". The line
// is on where the two channels differ.
std::string runs(const Rendered& r, size_t from, size_t to);

// Index of the first on sample at or after `from`, or SIZE_MAX.
size_t firstOn(const Rendered& r, size_t from = 0);
