// The hop from a graph's real-time process callback to the receiver of a
// virtual input: the callback queues each event with its host time and wakes
// the pump's MIDI thread, which hands the events on in order. The ring is
// sized before the callback can run; nothing on the real-time side allocates,
// locks or waits, and an event that does not fit is counted as lost.
#pragma once

#include "MIDIEventRing.h"
#include "MidiBackend.h"

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <thread>

class MidiPump {
public:
    static constexpr size_t kRingBytes = 1u << 18;

    explicit MidiPump(MidiReceiver receiver);
    // Stops the MIDI thread: the receiver is not called again once this returns.
    ~MidiPump();
    MidiPump(const MidiPump&) = delete;
    MidiPump& operator=(const MidiPump&) = delete;

    // Real-time thread: queues one event.
    void push(uint64_t hostTime, const uint8_t* data, uint32_t size) noexcept {
        if (ring_.push(hostTime, data, size))
            pending_ = true;
        else
            lost_.fetch_add(1, std::memory_order_relaxed);
    }
    // Real-time thread, once per cycle: wakes the MIDI thread when events were queued.
    void wake() noexcept;

    uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

private:
    void run();

    MidiReceiver receiver_;
    MIDIEventRing ring_{kRingBytes};
    std::atomic<uint64_t> lost_{0};
    bool pending_ = false;  // real-time thread only
    sem_t ready_{};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
