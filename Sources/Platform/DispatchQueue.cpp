#include "DispatchQueue.h"

#include "HostClock.h"
#include "RealtimePriority.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>

DispatchQueue::DispatchQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    worker_ = std::thread([state = state_, name = label_.substr(0, 15)] {
        // The transport queue carries every byte to the engine.
        realtime::joinBytePath();
        pthread_setname_np(pthread_self(), name.c_str());
        run(state);
        realtime::leaveBytePath();
    });
}

DispatchQueue::~DispatchQueue() {
    std::priority_queue<Item, std::vector<Item>, Later> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        std::swap(dropped, state_->items);
    }
    state_->wake.notify_all();
    if (isCurrent())
        worker_.detach();
    else
        worker_.join();
    // `dropped` releases the captures of the items that never ran, outside the lock.
}

uint64_t DispatchQueue::now() const {
    return SystemHostClock().now();
}

bool DispatchQueue::isCurrent() const {
    return std::this_thread::get_id() == worker_.get_id();
}

void DispatchQueue::async(Work work) {
    asyncAfter(0, std::move(work));
}

void DispatchQueue::asyncAfter(uint64_t deadline, Work work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping)
            return;
        state_->items.push(Item{deadline, state_->nextSequence++, std::move(work)});
        state_->peak = std::max(state_->peak, state_->items.size());
    }
    state_->wake.notify_one();
}

void DispatchQueue::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
        if (state->items.empty()) {
            state->wake.wait(lock);
            continue;
        }
        const uint64_t t = SystemHostClock().now();
        const uint64_t deadline = state->items.top().deadline;
        if (deadline > t) {
            // Bounded so that a far deadline cannot overflow the wait into a
            // timeout that has already passed, which would spin the worker.
            constexpr uint64_t kLongestWait = 3600ull * 1'000'000'000;
            state->wake.wait_for(lock, std::chrono::nanoseconds(std::min(deadline - t, kLongestWait)));
            continue;
        }
        Work work = std::move(const_cast<Item&>(state->items.top()).work);
        state->items.pop();
        // A burst's storage goes back once it has drained.
        if (state->items.empty() && state->peak > kKeptItems) {
            state->peak = 0;
            decltype(state->items) released;
            std::swap(released, state->items);
        }
        lock.unlock();
        work();
        // Release the work's captures before taking the lock again: they may
        // own the queue itself.
        work = nullptr;
        lock.lock();
    }
}
