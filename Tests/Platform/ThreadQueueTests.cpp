/*
 * Runs ThreadQueue on its real worker thread and checks order, deadlines and destruction. Work
 * items record into locals of the test, and a promise set by an item tells the test thread when
 * those locals may be read, so plain vectors and counters need no lock. Where the queue is itself
 * a local, whatever its items refer to is declared before it and so outlives the worker. Tests
 * that need a known backlog hold the worker on a Gate, submit their work, then open it.
 */
#include "ThreadQueue.h"
#include "HostClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Guards against a hang; never part of what is asserted.
constexpr auto kGenerous = std::chrono::seconds(30);
// In nanoseconds, the unit of postAt deadlines. An hour is far longer than kGenerous, so work due
// then stays pending for as long as a test waits.
constexpr uint64_t kHour = 3600ull * 1'000'000'000;

// Gives false on a timeout instead of blocking for good, so a caller can fail through ASSERT_TRUE.
bool finished(std::future<void>& f) {
    return f.wait_for(kGenerous) == std::future_status::ready;
}

// Holds the worker until released, so that everything submitted meanwhile is pending together.
struct Gate {
    std::promise<void> open;
    // Must stay below the promise: members are initialized in declaration order, and this one
    // reads it.
    std::shared_future<void> opened = open.get_future().share();
    void block(ThreadQueue& queue) {
        // The closure carries its own copy of the shared future, so it holds no reference to the
        // Gate.
        queue.post([f = opened] { f.wait(); });
    }
};

TEST(ThreadQueue, AsyncWorkRunsInSubmissionOrderOnTheWorker) {
    constexpr int kItems = 2000;
    // Declared before the queue, whose destruction joins the worker that touches them.
    std::vector<int> order;
    bool alwaysCurrent = true;
    std::promise<void> done;
    ThreadQueue queue("Kelvane.test");
    EXPECT_EQ(queue.label(), "Kelvane.test");
    EXPECT_FALSE(queue.isCurrent());
    for (int i = 0; i < kItems; ++i) {
        queue.post([&, i] {
            order.push_back(i);
            alwaysCurrent = alwaysCurrent && queue.isCurrent();
        });
    }
    // Submitted last, so it runs after the 2000 items. Setting the promise also makes their writes
    // visible to the thread that waits on it, which is why the vector and the bool can be read
    // without a lock.
    queue.post([&] { done.set_value(); });
    auto f = done.get_future();
    ASSERT_TRUE(finished(f));

    ASSERT_EQ(order.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(order[i], i);
    EXPECT_TRUE(alwaysCurrent);
}

TEST(ThreadQueue, DelayedWorkRunsInDeadlineThenSubmissionOrderAndNeverEarly) {
    struct Ran {
        int id;
        uint64_t at;
    };
    std::vector<Ran> ran;
    std::promise<void> done;
    Gate gate;
    ThreadQueue queue("Kelvane.test");
    gate.block(queue);

    const uint64_t now = queue.now();
    constexpr uint64_t ms = 1'000'000;
    // Submitted out of order; equal deadlines keep their submission order.
    const std::vector<std::pair<int, uint64_t>> items = {
        {5, now + 30 * ms}, {2, now + 10 * ms}, {3, now + 10 * ms}, {0, 0},
        {4, now + 20 * ms}, {1, now - 1},      {6, now + 30 * ms},
    };
    // Each id is the expected position. Deadline 0 comes first, then now - 1, then 2 and 3 (both
    // at 10 ms, in submission order), 4 at 20 ms, and 5 and 6 at 30 ms.
    for (const auto& [id, deadline] : items)
        queue.postAt(deadline, [&ran, &queue, id = id] { ran.push_back({id, queue.now()}); });
    // Shares the latest deadline and is submitted after 5 and 6, so it signals once the others
    // have run.
    queue.postAt(now + 30 * ms, [&] { done.set_value(); });
    gate.open.set_value();

    auto f = done.get_future();
    ASSERT_TRUE(finished(f));
    ASSERT_EQ(ran.size(), items.size());
    for (size_t i = 0; i < ran.size(); ++i) {
        EXPECT_EQ(ran[i].id, static_cast<int>(i));
        for (const auto& [id, deadline] : items) {
            if (id == ran[i].id) {
                EXPECT_GE(ran[i].at, deadline) << "item " << id << " ran before its deadline";
            }
        }
    }
}

TEST(ThreadQueue, EarlierWorkIsNotHeldUpByAWaitForALaterDeadline) {
    std::promise<void> early;
    std::atomic<bool> lateRan{false};
    ThreadQueue queue("Kelvane.test");
    // Submitted first, so the worker may already be waiting for this deadline when the 1 ms item
    // arrives. If that wait were not cut short, finished() would time out after 30 seconds.
    queue.postAt(queue.now() + kHour, [&] { lateRan = true; });
    queue.postAfter(0.001, [&] { early.set_value(); });
    auto f = early.get_future();
    ASSERT_TRUE(finished(f));
    EXPECT_FALSE(lateRan);
}

TEST(ThreadQueue, PendingWorkIsDroppedOnDestructionAndItsCapturesReleased) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<int> runs{0};
    {
        ThreadQueue queue("Kelvane.test");
        queue.postAt(queue.now() + kHour, [token, &runs] { ++runs; });
        // The largest deadline must count as far in the future. If arithmetic on it wrapped
        // around, the item would look due and runs would not stay 0.
        queue.postAt(std::numeric_limits<uint64_t>::max(), [token, &runs] { ++runs; });
        // Moving the token here leaves the pending closures as its only owners, so watch expires
        // only if each of them is destroyed.
        queue.postAfter(3600.0, [token = std::move(token), &runs] { ++runs; });
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(runs, 0);
}

// The last owner of a queue can be a work item of that very queue (a closure
// holding its own object): releasing it there must neither deadlock nor crash,
// and what was still pending is dropped.
TEST(ThreadQueue, LastOwnerReleasedInsideItsOwnWork) {
    // Either the body lets go of the last owner while it is still running, or the body does
    // nothing and the owner goes when the closure itself is destroyed.
    enum class Where { inBody, withCaptures };
    for (const Where where : {Where::inBody, Where::withCaptures}) {
        SCOPED_TRACE(where == Where::inBody ? "in the body" : "with the captures");
        auto queue = std::make_shared<ThreadQueue>("Kelvane.test");
        std::weak_ptr<ThreadQueue> watchQueue = queue;
        Gate gate;
        gate.block(*queue);

        // Signals once the queue it holds has been destroyed. It shares the
        // promise, which the waiting test may otherwise release mid-signal.
        struct Owner {
            std::shared_ptr<ThreadQueue> queue;
            std::shared_ptr<std::promise<void>> released = std::make_shared<std::promise<void>>();
            // The queue is reset explicitly because members are destroyed only after this body,
            // which would put the signal before the queue's destruction.
            ~Owner() {
                queue.reset();
                released->set_value();
            }
        };
        auto owner = std::make_shared<Owner>();
        owner->queue = std::move(queue);
        auto f = owner->released->get_future();
        // The shared_ptr now lives in the Owner, so work is submitted through this reference. It
        // is valid only until the gate opens, since the queue may be gone right after.
        ThreadQueue& q = *owner->queue;
        if (where == Where::inBody)
            q.post([owner]() mutable { owner.reset(); });
        else
            q.post([owner] {});

        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watchToken = token;
        std::atomic<bool> laterRan{false};
        q.post([token = std::move(token), &laterRan] { laterRan = true; });

        owner.reset();  // the pending item is now the only owner
        // Opening the gate only now ensures that the last release happens on the worker. Had the
        // item run earlier, this thread's owner would have been the last one.
        gate.open.set_value();

        ASSERT_TRUE(finished(f));
        EXPECT_TRUE(watchQueue.expired());
        EXPECT_TRUE(watchToken.expired());
        EXPECT_FALSE(laterRan);
    }
}

TEST(ThreadQueue, WorkFromManyThreadsRunsExactlyOnceInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kItems = 5000;
    // Touched by the worker only.
    std::vector<std::vector<int>> seen(kThreads);
    // A plain int is enough because the items that increment it run one at a time on the worker.
    int total = 0;
    std::promise<void> done;
    ThreadQueue queue("Kelvane.test");

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                queue.post([&, t, i] {
                    seen[t].push_back(i);
                    // The item that brings the total to 4 * 5000 = 20000 signals, whichever thread
                    // submitted it.
                    if (++total == kThreads * kItems)
                        done.set_value();
                });
            }
        });
    }
    for (auto& p : producers)
        p.join();
    auto f = done.get_future();
    ASSERT_TRUE(finished(f));

    for (int t = 0; t < kThreads; ++t) {
        // The exact size together with the values 0 to 4999 in order rules out lost, repeated and
        // reordered items. The interleaving between threads is left open.
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kItems)) << "thread " << t;
        for (int i = 0; i < kItems; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

}  // namespace
