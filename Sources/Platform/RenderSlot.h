// The renderer slot of a graph client whose process callback outlives the
// line (a JACK client or a PipeWire node that also carries the MIDI port):
// the line installs its renderer and removes it when it closes, and removing
// waits out a cycle that may still be drawing with it.
#pragma once

#include "AudioBackend.h"

#include <atomic>
#include <cstdint>
#include <cstring>

// Render thread: hands `renderer` one cycle without MIDI.
inline void renderStereo(const RenderCallback& renderer, uint64_t firstFrameHostTime, uint32_t frames, uint32_t rate,
                         float* left, float* right) noexcept {
    renderer.render(renderer.reference, LineCycle{firstFrameHostTime, frames, rate, left, right, nullptr});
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
    // Render thread, between enter() and leave(): the installed renderer, if any.
    const RenderCallback* renderer() const noexcept { return renderer_.load(); }
    // Render thread, between enter() and leave(): draws `cycle` through the
    // installed renderer, or writes silence without one. True when a renderer drew.
    bool render(const LineCycle& cycle) noexcept;

private:
    std::atomic<const RenderCallback*> renderer_{nullptr};
    std::atomic<bool> inCycle_{false};
};
