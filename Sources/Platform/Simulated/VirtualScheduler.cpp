/*
 * Runs queued work in virtual time on the thread that advances it. Queues post into one shared
 * timetable, a map sorted by deadline and then by submission, and runUntil() takes items from its
 * front, moving the clock forward to each deadline before the work runs. Nothing here locks, so
 * the scheduler and its queues must be used from one thread.
 */
#include "VirtualScheduler.h"

#include <optional>


// Owned jointly by the scheduler and its queues, so a queue that outlives the scheduler can still
// post and clean up.
struct VirtualScheduler::Timetable {
    struct Key {
        uint64_t deadline;
        uint64_t sequence;
        // The sequence makes each key unique, so items with equal deadlines do not replace one
        // another in the map.
        bool operator<(const Key& o) const {
            return std::tie(deadline, sequence) < std::tie(o.deadline, o.sequence);
        }
    };
    struct Entry {
        uint64_t queueId;
        SerialQueue::Work work;
    };
    std::map<Key, Entry> items;
    uint64_t nextSequence = 0;
    uint64_t nextQueueId = 1;
};

class VirtualQueue final : public SerialQueue {
public:
    VirtualQueue(std::string label, std::shared_ptr<VirtualClock> clock,
                 std::shared_ptr<VirtualScheduler::Timetable> timetable)
        : label_(std::move(label)), clock_(std::move(clock)), timetable_(std::move(timetable)),
          id_(timetable_->nextQueueId++) {}

    ~VirtualQueue() override {
        // Drop what this queue still had pending.
        for (auto it = timetable_->items.begin(); it != timetable_->items.end();) {
            if (it->second.queueId == id_)
                it = timetable_->items.erase(it);
            else
                ++it;
        }
    }

    const std::string& label() const override { return label_; }
    uint64_t now() const override { return clock_->now(); }
    void post(Work work) override { postAt(clock_->now(), std::move(work)); }
    // With the clock at 100, a deadline of 40 is stored as 100 and runs after items already
    // waiting at 100.
    void postAt(uint64_t deadline, Work work) override {
        // A deadline in the past runs with what is due now, in submission order.
        const uint64_t due = deadline < clock_->now() ? clock_->now() : deadline;
        timetable_->items.emplace(VirtualScheduler::Timetable::Key{due, timetable_->nextSequence++},
                                  VirtualScheduler::Timetable::Entry{id_, std::move(work)});
    }

private:
    std::string label_;
    std::shared_ptr<VirtualClock> clock_;
    std::shared_ptr<VirtualScheduler::Timetable> timetable_;
    uint64_t id_;
};

VirtualScheduler::VirtualScheduler(std::shared_ptr<VirtualClock> clock)
    : clock_(std::move(clock)), timetable_(std::make_shared<Timetable>()) {}

std::shared_ptr<SerialQueue> VirtualScheduler::makeQueue(const std::string& label) {
    return std::make_shared<VirtualQueue>(label, clock_, timetable_);
}

void VirtualScheduler::runUntil(uint64_t t) {
    while (!timetable_->items.empty()) {
        auto it = timetable_->items.begin();
        if (it->first.deadline > t)
            break;
        // The clock is never set back: if a test has moved it past a deadline directly, the late
        // item runs at the current time.
        if (it->first.deadline > clock_->now())
            clock_->set(it->first.deadline);
        // The item leaves the timetable before it runs, because the work may post more items or
        // destroy its own queue, which erases that queue's entries.
        SerialQueue::Work work = std::move(it->second.work);
        timetable_->items.erase(it);
        work();
    }
    if (t > clock_->now())
        clock_->set(t);
}

void VirtualScheduler::drain(uint64_t limit) {
    // The end is fixed on entry, so work that keeps rescheduling itself later cannot extend it.
    // From 100 with a limit of 50, an item at 150 runs and one at 151 stays; the clock stops at
    // the last deadline run.
    const uint64_t end = clock_->now() + limit;
    while (auto next = nextDeadline()) {
        if (*next > end)
            break;
        runUntil(*next);
    }
}

size_t VirtualScheduler::pendingCount() const {
    return timetable_->items.size();
}

std::optional<uint64_t> VirtualScheduler::nextDeadline() const {
    if (timetable_->items.empty())
        return std::nullopt;
    return timetable_->items.begin()->first.deadline;
}
