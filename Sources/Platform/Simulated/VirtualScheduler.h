// Virtual time for work queues. Every queue made here shares one timetable:
// work runs only when a test advances time, in deadline order and, at equal
// deadlines, in submission order, with the clock set to each item's deadline.
#pragma once

#include "VirtualClock.h"
#include "SerialQueue.h"

#include <map>
#include <optional>
#include <memory>
#include <tuple>

class VirtualScheduler {
public:
    explicit VirtualScheduler(std::shared_ptr<VirtualClock> clock);

    // A serial queue in virtual time. Its pending items are dropped when it is destroyed.
    std::shared_ptr<SerialQueue> makeQueue(const std::string& label);

    // Runs every item due up to t (including items they submit), then sets the clock to t.
    void runUntil(uint64_t t);
    void advance(uint64_t ticks) { runUntil(clock_->now() + ticks); }
    void advanceSeconds(double seconds) { advance(hostTicks(seconds)); }
    // Runs what is due now.
    void runReady() { runUntil(clock_->now()); }
    // Runs until nothing is left, as long as the next deadline is within `limit` ticks of now.
    void drain(uint64_t limit);

    size_t pendingCount() const;
    // Deadline of the next pending item, or none.
    std::optional<uint64_t> nextDeadline() const;
    VirtualClock& clock() { return *clock_; }

private:
    friend class VirtualQueue;
    struct Timetable;

    std::shared_ptr<VirtualClock> clock_;
    std::shared_ptr<Timetable> timetable_;
};
