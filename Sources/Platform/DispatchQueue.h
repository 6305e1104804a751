// A serial queue with one worker thread of its own. Deadlines are on the
// monotonic host clock. Items still pending when the queue is destroyed are
// dropped without running.
#pragma once

#include "WorkQueue.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

class DispatchQueue final : public WorkQueue {
public:
    explicit DispatchQueue(std::string label);
    ~DispatchQueue() override;

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const override { return label_; }
    uint64_t now() const override;
    void async(Work work) override;
    void asyncAfter(uint64_t deadline, Work work) override;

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
        std::mutex mutex;
        std::condition_variable wake;
        std::priority_queue<Item, std::vector<Item>, Later> items;
        uint64_t nextSequence = 0;
        size_t peak = 0;  // the most items held since the storage was last released
        bool stopping = false;
    };
    // Storage for this many items is kept between bursts.
    static constexpr size_t kKeptItems = 256;

    static void run(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};
