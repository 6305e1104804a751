#include "RenderSlot.h"

#include <chrono>
#include <cstring>
#include <thread>

bool RenderSlot::install(const RenderCallback* renderer) noexcept {
    const RenderCallback* expected = nullptr;
    return renderer_.compare_exchange_strong(expected, renderer);
}

void RenderSlot::remove(const RenderCallback* renderer) {
    const RenderCallback* expected = renderer;
    if (renderer_.compare_exchange_strong(expected, nullptr))
        waitForQuietCycle();
}

void RenderSlot::waitForQuietCycle() const {
    // The slot was cleared before this load (both sequentially consistent): a
    // cycle that begins later sees it cleared; only one already inside matters.
    while (inCycle_.load())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Real-time thread.
bool RenderSlot::render(uint64_t firstFrameHostTime, uint32_t frames, float* left, float* right) noexcept {
    const RenderCallback* renderer = renderer_.load();
    if (renderer == nullptr || renderer->callback == nullptr) {
        std::memset(left, 0, sizeof(float) * frames);
        std::memset(right, 0, sizeof(float) * frames);
        return false;
    }
    renderStereo(*renderer, firstFrameHostTime, frames, left, right);
    return true;
}
