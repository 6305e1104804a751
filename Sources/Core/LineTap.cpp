/*
 * A ring of kCapacity samples with one writer and readers that never block it. write() announces
 * its reach in begun_, fills the slots, then publishes written_; read() copies up to written_ and
 * afterwards uses begun_ to discard what was overwritten during the copy. While disabled, neither
 * counter moves, so indices count written samples, not time.
 */
#include "LineTap.h"

#include <algorithm>

LineTap::LineTap() : slots_(std::make_unique<std::atomic<float>[]>(kCapacity)), engineTap_{&LineTap::drawn, this} {
    for (uint64_t i = 0; i < kCapacity; ++i)
        slots_[i].store(0.0f, std::memory_order_relaxed);
}

// Render thread.
void LineTap::drawn(void* tap, const float* left, const float* right, uint32_t frames) noexcept {
    static_cast<LineTap*>(tap)->write(left, right, frames);
}

// Render thread.
void LineTap::write(const float* left, const float* right, uint32_t frames) noexcept {
    if (!enabled_.load(std::memory_order_relaxed))
        return;
    const uint64_t start = written_.load(std::memory_order_relaxed);
    const uint64_t end = start + frames;
    // This must precede the slot stores. Their release pairs with the acquire loads in read(), so
    // a reader that copied a new sample also sees this begun_.
    begun_.store(end, std::memory_order_relaxed);
    // Only the newest kCapacity of a longer buffer could be kept anyway.
    for (uint64_t i = frames > kCapacity ? frames - kCapacity : 0; i < frames; ++i)
        slots_[(start + i) % kCapacity].store(left[i] - right[i], std::memory_order_release);
    written_.store(end, std::memory_order_release);
}

uint64_t LineTap::read(uint64_t from, std::vector<float>& out) const {
    const uint64_t end = written_.load(std::memory_order_acquire);
    uint64_t first = std::max(from, end > kCapacity ? end - kCapacity : 0);
    out.clear();
    if (first >= end)
        return end;
    out.resize(end - first);
    for (uint64_t i = first; i < end; ++i)
        out[i - first] = slots_[i % kCapacity].load(std::memory_order_acquire);
    // Slots the writer reached again while they were copied hold newer samples: drop them.
    const uint64_t begun = begun_.load(std::memory_order_relaxed);
    // If begun_ is 70000, indices below 4464 may be overwritten: a copy starting at 4000 loses its
    // first 464 samples. When the whole copy was overtaken, `out` ends up empty and the result
    // equals `end`.
    const uint64_t intact = begun > kCapacity ? begun - kCapacity : 0;
    if (intact > first) {
        const uint64_t lost = std::min(intact, end) - first;
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lost));
        first += lost;
    }
    return first;
}
