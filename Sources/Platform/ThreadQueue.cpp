#include "ThreadQueue.h"

#include "HostClock.h"
#include "RealtimePriority.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <pthread.h>

ThreadQueue::ThreadQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    worker_ = std::thread([state = state_, name = label_.substr(0, 15)] {
        // The transport queue carries every byte to the engine.
        realtime::joinBytePath();
        pthread_setname_np(pthread_self(), name.c_str());
        run(state);
        realtime::leaveBytePath();
    });
}

ThreadQueue::~ThreadQueue() {
    std::priority_queue<Item, std::vector<Item>, Later> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping.store(true);
        std::swap(dropped, state_->items);
        state_->nextDeadline.store(kNothingDue);
    }
    sem_post(&state_->wake);
    if (isCurrent())
        worker_.detach();
    else
        worker_.join();
    // `dropped` releases the captures of the items that never ran, outside the lock.
}

uint64_t ThreadQueue::now() const {
    return SystemHostClock().now();
}

bool ThreadQueue::isCurrent() const {
    return std::this_thread::get_id() == worker_.get_id();
}

void ThreadQueue::post(Work work) {
    postAt(0, std::move(work));
}

void ThreadQueue::postAt(uint64_t deadline, Work work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping.load())
            return;
        state_->items.push(Item{deadline, state_->nextSequence++, std::move(work)});
        state_->peak = std::max(state_->peak, state_->items.size());
        state_->nextDeadline.store(state_->items.top().deadline);
    }
    sem_post(&state_->wake);
}

void ThreadQueue::setSignalHandler(Work handler) {
    // Set by the worker itself, which alone reads it.
    post([state = std::weak_ptr<State>(state_), handler = std::move(handler)]() mutable {
        if (auto s = state.lock())
            s->signalHandler = std::move(handler);
    });
}

void ThreadQueue::signal() {
    if (!state_->signalled.exchange(true))
        sem_post(&state_->wake);
}

bool ThreadQueue::runDue(State& state) {
    Work work;
    {
        std::lock_guard lock(state.mutex);
        if (state.items.empty() || state.items.top().deadline > SystemHostClock().now())
            return false;
        work = std::move(const_cast<Item&>(state.items.top()).work);
        state.items.pop();
        // A burst's storage goes back once it has drained.
        if (state.items.empty() && state.peak > kKeptItems) {
            state.peak = 0;
            decltype(state.items) released;
            std::swap(released, state.items);
        }
        state.nextDeadline.store(state.items.empty() ? kNothingDue : state.items.top().deadline);
    }
    work();
    // The work's captures are released here, outside the lock: they may own the queue itself.
    return true;
}

void ThreadQueue::sleep(State& state) {
    const uint64_t deadline = state.nextDeadline.load();
    if (deadline == kNothingDue) {
        while (sem_wait(&state.wake) != 0 && errno == EINTR) {
        }
        return;
    }
    const uint64_t t = SystemHostClock().now();
    if (deadline <= t)
        return;
    // Bounded so that a far deadline cannot overflow into one that has passed.
    constexpr uint64_t kLongestWait = 3600ull * 1'000'000'000;
    const uint64_t until = t + std::min(deadline - t, kLongestWait);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(until / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(until % 1'000'000'000);
    while (sem_clockwait(&state.wake, CLOCK_MONOTONIC, &ts) != 0 && errno == EINTR) {
    }
}

void ThreadQueue::run(const std::shared_ptr<State>& state) {
    while (!state->stopping.load()) {
        // One signal and at most one due item per turn: a stream of signals
        // cannot starve timed work, nor timed work the signals.
        bool worked = false;
        if (state->signalHandler && state->signalled.exchange(false)) {
            state->signalHandler();
            worked = true;
        }
        if (state->nextDeadline.load() <= SystemHostClock().now())
            worked = runDue(*state) || worked;
        if (!worked)
            sleep(*state);
    }
}
