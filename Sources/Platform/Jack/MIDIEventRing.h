// A single-producer, single-consumer ring of timed MIDI events, sized once.
// The producer is a real-time thread: push never allocates, locks or waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class MIDIEventRing {
public:
    // `capacityBytes` is rounded up to a power of two; every event costs 12
    // bytes of header plus its data.
    explicit MIDIEventRing(size_t capacityBytes);

    MIDIEventRing(const MIDIEventRing&) = delete;
    MIDIEventRing& operator=(const MIDIEventRing&) = delete;

    // Producer. False, and nothing written, when the event does not fit.
    bool push(uint64_t time, const uint8_t* data, uint32_t size) noexcept;
    // Consumer. False when no whole event is waiting.
    bool pop(uint64_t& time, std::vector<uint8_t>& bytes);
    // Only while neither side runs.
    void clear() noexcept;

private:
    static constexpr size_t kHeaderBytes = sizeof(uint64_t) + sizeof(uint32_t);

    void copyIn(uint64_t position, const void* source, size_t count) noexcept;
    void copyOut(uint64_t position, void* target, size_t count) const noexcept;

    std::vector<uint8_t> buffer_;
    size_t mask_;
    // Byte counts since creation; the difference is what is waiting.
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> read_{0};
};
