// A serial work queue: work runs one item at a time, in deadline order, and
// items with the same deadline in submission order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class SerialQueue {
public:
    using Work = std::function<void()>;

    virtual ~SerialQueue() = default;

    virtual const std::string& label() const = 0;
    // The clock deadlines are measured on (host ticks).
    virtual uint64_t now() const = 0;
    virtual void post(Work work) = 0;
    virtual void postAt(uint64_t deadline, Work work) = 0;

    void postAfter(double seconds, Work work);

    // For a producer that must not allocate, lock or wait (a MIDI service's
    // real-time reader): after signal(), `handler` runs on the queue, and
    // signals that come before it runs are merged into one call. The handler
    // is set once, before the first signal. This default goes through post();
    // the real queue overrides both without allocating or locking.
    virtual void setSignalHandler(Work handler);
    virtual void signal();

private:
    Work signalHandler_;
    std::atomic<bool> signalled_{false};
};
