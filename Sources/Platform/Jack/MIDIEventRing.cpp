/*
 * Carries variable-length events from one producer thread to one consumer thread through a
 * power-of-two byte buffer. push and pop each load their own counter relaxed and the other side's
 * with acquire, then publish progress with a release store; that pairing is what lets the plain
 * memcpy calls run without a lock. The counters are not wrapped to the buffer size, so a full ring
 * and an empty one stay distinct, and masking turns them into offsets.
 */
#include "MIDIEventRing.h"

#include <algorithm>
#include <bit>
#include <cstring>

MIDIEventRing::MIDIEventRing(size_t capacityBytes)
    // Zero-filled, so every page is touched before the real-time side writes.
    : buffer_(std::bit_ceil(std::max<size_t>(capacityBytes, 64)), 0), mask_(buffer_.size() - 1) {}

void MIDIEventRing::copyIn(uint64_t position, const void* source, size_t count) noexcept {
    const size_t start = static_cast<size_t>(position) & mask_;
    // A run that crosses the end continues at the front: with 64 bytes, position 60 and count 8,
    // four bytes land at offset 60 and four at offset 0.
    const size_t first = std::min(count, buffer_.size() - start);
    std::memcpy(buffer_.data() + start, source, first);
    std::memcpy(buffer_.data(), static_cast<const uint8_t*>(source) + first, count - first);
}

void MIDIEventRing::copyOut(uint64_t position, void* target, size_t count) const noexcept {
    const size_t start = static_cast<size_t>(position) & mask_;
    const size_t first = std::min(count, buffer_.size() - start);
    std::memcpy(target, buffer_.data() + start, first);
    std::memcpy(static_cast<uint8_t*>(target) + first, buffer_.data(), count - first);
}

bool MIDIEventRing::push(uint64_t time, const uint8_t* data, uint32_t size) noexcept {
    const uint64_t written = written_.load(std::memory_order_relaxed);
    const uint64_t read = read_.load(std::memory_order_acquire);
    const uint64_t room = buffer_.size() - (written - read);
    // With 64 bytes, written 100 and read 60, room is 24: 12 data bytes just fit and 13 are
    // refused.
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

bool MIDIEventRing::pop(uint64_t& time, std::vector<uint8_t>& bytes) {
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
    // Stored only after the copying, since push may reuse these bytes once it sees the new count.
    read_.store(read + kHeaderBytes + size, std::memory_order_release);
    return true;
}

void MIDIEventRing::clear() noexcept {
    read_.store(written_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
