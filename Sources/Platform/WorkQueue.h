// A serial work queue: work runs one item at a time, in deadline order, and
// items with the same deadline in submission order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class WorkQueue {
public:
    using Work = std::function<void()>;

    virtual ~WorkQueue() = default;

    virtual const std::string& label() const = 0;
    // The clock deadlines are measured on (host ticks).
    virtual uint64_t now() const = 0;
    virtual void async(Work work) = 0;
    virtual void asyncAfter(uint64_t deadline, Work work) = 0;

    void asyncAfterSeconds(double seconds, Work work);
};
