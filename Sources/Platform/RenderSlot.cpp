#include "RenderSlot.h"

#include <chrono>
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
bool RenderSlot::render(const LineCycle& cycle) noexcept {
    const RenderCallback* renderer = renderer_.load();
    if (renderer == nullptr || renderer->render == nullptr) {
        std::memset(cycle.left, 0, sizeof(float) * cycle.frames);
        std::memset(cycle.right, 0, sizeof(float) * cycle.frames);
        return false;
    }
    renderer->render(renderer->reference, cycle);
    return true;
}
