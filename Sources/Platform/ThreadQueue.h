// A serial queue with one worker thread of its own. Deadlines are on the
// monotonic host clock. Items still pending when the queue is destroyed are
// dropped without running. The worker sleeps on a semaphore, so that a
// signal() from a real-time thread wakes it without a lock or an allocation.
#pragma once

#include "SerialQueue.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <semaphore.h>
#include <vector>

class ThreadQueue final : public SerialQueue {
public:
    explicit ThreadQueue(std::string label);
    ~ThreadQueue() override;

    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    const std::string& label() const override { return label_; }
    uint64_t now() const override;
    void post(Work work) override;
    void postAt(uint64_t deadline, Work work) override;
    void setSignalHandler(Work handler) override;
    void signal() override;

    // True on the queue's own worker thread.
    bool isCurrent() const;

private:
    struct Item {
        uint64_t deadline;
        uint64_t sequence;
        Work work;
    };
    struct Later {
        bool operator()(const Item& a, const Item& b) const {
            return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
        }
    };
    // Shared with the worker, which may outlive the queue object when the
    // last owner lets go from inside a work item.
    struct State {
        State() { sem_init(&wake, 0, 0); }
        ~State() { sem_destroy(&wake); }

        std::mutex mutex;
        sem_t wake;
        std::priority_queue<Item, std::vector<Item>, Later> items;
        uint64_t nextSequence = 0;
        size_t peak = 0;  // the most items held since the storage was last released
        // Written under the mutex, read by the worker without it.
        std::atomic<uint64_t> nextDeadline{kNothingDue};
        std::atomic<bool> stopping{false};
        std::atomic<bool> signalled{false};
        Work signalHandler;  // the worker's own
    };
    static constexpr uint64_t kNothingDue = std::numeric_limits<uint64_t>::max();
    // Storage for this many items is kept between bursts.
    static constexpr size_t kKeptItems = 256;

    static void run(const std::shared_ptr<State>& state);
    // Runs the first item if it is due; false when none is.
    static bool runDue(State& state);
    static void sleep(State& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};
