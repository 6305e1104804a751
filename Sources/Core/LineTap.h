// The newest samples of the line as drawn (left minus right), for a view on
// another thread. The render thread writes them after drawing each buffer;
// readers copy without ever holding it up. Fixed size, allocated once.
// Writing happens only while enabled, so a tap nobody reads costs one load
// per buffer.
#pragma once

#include "TransportCore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class LineTap {
public:
    static constexpr uint64_t kCapacity = uint64_t{1} << 16;

    LineTap();

    LineTap(const LineTap&) = delete;
    LineTap& operator=(const LineTap&) = delete;

    // What the engine calls after each buffer (see kv_set_tap); valid while this tap lives.
    const KVTap* engineTap() const { return &engineTap_; }

    // Render thread, one at a time. No allocation, lock or wait.
    void write(const float* left, const float* right, uint32_t frames) noexcept;

    // Any thread.
    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    // The rate of the samples written from now on: set before an output starts.
    void setRate(uint32_t rate) { rate_.store(rate, std::memory_order_relaxed); }
    uint32_t rate() const { return rate_.load(std::memory_order_relaxed); }
    // Samples written since the tap was made: the index the next one gets.
    uint64_t written() const { return written_.load(std::memory_order_acquire); }

    // Any thread. Replaces `out` with the samples from index `from` to the
    // newest that are still held intact, and returns the index of the first
    // one (later than `from` when older ones were overwritten meanwhile).
    uint64_t read(uint64_t from, std::vector<float>& out) const;

private:
    static void drawn(void* tap, const float* left, const float* right, uint32_t frames) noexcept;

    std::unique_ptr<std::atomic<float>[]> slots_;
    // Before a buffer's samples go in, `begun_` says how far the writer will
    // have got; after, `written_` says it has. A reader that may have seen a
    // slot of the new buffer sees `begun_` move too.
    alignas(64) std::atomic<uint64_t> begun_{0};
    std::atomic<uint64_t> written_{0};
    alignas(64) std::atomic<bool> enabled_{false};
    std::atomic<uint32_t> rate_{96000};
    KVTap engineTap_;
};
