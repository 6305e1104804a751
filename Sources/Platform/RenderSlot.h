// The renderer slot of a graph client whose process callback outlives the
// line (a JACK client or a PipeWire node that also carries the MIDI port):
// the line installs its renderer and removes it when it closes, and removing
// waits out a cycle that may still be drawing with it.
#pragma once

#include "AudioBackend.h"

#include <atomic>
#include <cstdint>

// Render thread: hands `renderer` the two channel buffers of `frames` frames
// and the host time of their first frame. Packs on the stack: no allocation,
// lock or wait.
inline int32_t renderStereo(const RenderCallback& renderer, uint64_t firstFrameHostTime, uint32_t frames, float* left,
                            float* right) noexcept {
    const auto bytes = static_cast<uint32_t>(sizeof(float) * frames);
    KVAudioBuffer buffers[2] = {{1, bytes, left}, {1, bytes, right}};
    KVAudioBufferList list{2, buffers};
    const KVAudioTimeStamp stamp{KV_TIMESTAMP_HOST_TIME_VALID, firstFrameHostTime};
    uint32_t flags = 0;
    return renderer.callback(renderer.reference, &flags, &stamp, 0, frames, &list);
}

class RenderSlot {
public:
    // False when another renderer is installed.
    bool install(const RenderCallback* renderer) noexcept;
    // Returns only when no cycle draws with `renderer` any longer and none will again.
    void remove(const RenderCallback* renderer);
    // Off the render thread: returns once no cycle is inside enter()..leave().
    void waitForQuietCycle() const;

    // Render thread: brackets everything a cycle reads that another thread may withdraw.
    void enter() noexcept { inCycle_.store(true); }
    void leave() noexcept { inCycle_.store(false, std::memory_order_release); }
    // Render thread, between enter() and leave(): draws through the installed
    // renderer, or writes silence without one. True when a renderer drew.
    bool render(uint64_t firstFrameHostTime, uint32_t frames, float* left, float* right) noexcept;

private:
    std::atomic<const RenderCallback*> renderer_{nullptr};
    std::atomic<bool> inCycle_{false};
};
