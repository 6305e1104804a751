// A single-producer, single-consumer ring of timed MIDI events, sized once.
// The producer may be a real-time thread: push never allocates, locks or
// waits. Header-only: the backends and the transport share it.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

class MIDIEventRing {
public:
    // `capacityBytes` is rounded up to a power of two; every event costs
    // kHeaderBytes plus its data.
    static constexpr size_t kHeaderBytes = sizeof(uint64_t) + sizeof(uint32_t);

    explicit MIDIEventRing(size_t capacityBytes)
        // Zero-filled, so every page is touched before the real-time side writes.
        : buffer_(std::bit_ceil(std::max<size_t>(capacityBytes, 64)), 0), mask_(buffer_.size() - 1) {}

    MIDIEventRing(const MIDIEventRing&) = delete;
    MIDIEventRing& operator=(const MIDIEventRing&) = delete;

    size_t capacity() const { return buffer_.size(); }

    // Producer. False, and nothing written, when the event does not fit.
    bool push(uint64_t time, const uint8_t* data, uint32_t size) noexcept {
        const uint64_t written = written_.load(std::memory_order_relaxed);
        const uint64_t read = read_.load(std::memory_order_acquire);
        const uint64_t room = buffer_.size() - (written - read);
        if (kHeaderBytes + size > room)
            return false;
        copyIn(written, &time, sizeof time);
        copyIn(written + sizeof time, &size, sizeof size);
        if (size > 0)
            copyIn(written + kHeaderBytes, data, size);
        // One store publishes the whole event, so the consumer never sees half of it.
        written_.store(written + kHeaderBytes + size, std::memory_order_release);
        return true;
    }

    // Consumer. False when no whole event is waiting. `bytes` keeps its
    // storage from call to call.
    bool pop(uint64_t& time, std::vector<uint8_t>& bytes) {
        const uint64_t read = read_.load(std::memory_order_relaxed);
        const uint64_t written = written_.load(std::memory_order_acquire);
        if (written == read)
            return false;
        uint32_t size = 0;
        copyOut(read, &time, sizeof time);
        copyOut(read + sizeof time, &size, sizeof size);
        bytes.resize(size);
        if (size > 0)
            copyOut(read + kHeaderBytes, bytes.data(), size);
        read_.store(read + kHeaderBytes + size, std::memory_order_release);
        return true;
    }

    // Consumer. Hands the next event to `take(time, first, second)` in place,
    // as the up to two runs of bytes it spans in the ring, then drops it.
    // False when no whole event is waiting. Allocates nothing: a real-time
    // consumer may use it.
    template <typename Take>
    bool consume(Take&& take) {
        size_t size = 0;
        const bool found = peek([&](uint64_t time, std::span<const uint8_t> first, std::span<const uint8_t> second) {
            take(time, first, second);
            size = first.size() + second.size();
        });
        if (found)
            read_.store(read_.load(std::memory_order_relaxed) + kHeaderBytes + size, std::memory_order_release);
        return found;
    }

    // Consumer. Hands the next event to `look(time, first, second)` without
    // taking it; false when none is waiting.
    template <typename Look>
    bool peek(Look&& look) const {
        const uint64_t read = read_.load(std::memory_order_relaxed);
        if (written_.load(std::memory_order_acquire) == read)
            return false;
        uint64_t time = 0;
        uint32_t size = 0;
        copyOut(read, &time, sizeof time);
        copyOut(read + sizeof time, &size, sizeof size);
        const size_t start = static_cast<size_t>(read + kHeaderBytes) & mask_;
        const size_t first = std::min<size_t>(size, buffer_.size() - start);
        look(time, std::span<const uint8_t>(buffer_.data() + start, first),
             std::span<const uint8_t>(buffer_.data(), size - first));
        return true;
    }

    // Consumer. The time of the next event, without taking it.
    bool peekTime(uint64_t& time) const {
        const uint64_t read = read_.load(std::memory_order_relaxed);
        if (written_.load(std::memory_order_acquire) == read)
            return false;
        copyOut(read, &time, sizeof time);
        return true;
    }

    // Any thread: whether nothing waits (a snapshot).
    bool empty() const { return written_.load(std::memory_order_acquire) == read_.load(std::memory_order_acquire); }

    // Only while neither side runs.
    void clear() noexcept { read_.store(written_.load(std::memory_order_relaxed), std::memory_order_relaxed); }

private:
    void copyIn(uint64_t position, const void* source, size_t count) noexcept {
        const size_t start = static_cast<size_t>(position) & mask_;
        const size_t first = std::min(count, buffer_.size() - start);
        std::memcpy(buffer_.data() + start, source, first);
        std::memcpy(buffer_.data(), static_cast<const uint8_t*>(source) + first, count - first);
    }
    void copyOut(uint64_t position, void* target, size_t count) const noexcept {
        const size_t start = static_cast<size_t>(position) & mask_;
        const size_t first = std::min(count, buffer_.size() - start);
        std::memcpy(target, buffer_.data() + start, first);
        std::memcpy(static_cast<uint8_t*>(target) + first, buffer_.data(), count - first);
    }

    std::vector<uint8_t> buffer_;
    size_t mask_;
    // Byte counts since creation; the difference is what is waiting.
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> read_{0};
};
