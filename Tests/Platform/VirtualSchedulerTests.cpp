/*
 * Checks VirtualScheduler, whose queues run their work on the calling thread as a VirtualClock is
 * moved forward, so results are exact and need no waiting. Tests submit named items to one or more
 * queues, advance the scheduler, then compare the order collected in the fixture's ran, the clock
 * and what is still pending. Deadlines are nanoseconds offset from the fixture's t0, while
 * postAfter takes seconds.
 */
#include "VirtualScheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t ms = 1'000'000;

struct SchedulerTest : testing::Test {
    // Declared before the scheduler and t0, which are both initialized from it. The scheduler
    // shares this clock, so advancing the one moves the other.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    VirtualScheduler scheduler{clock};
    const uint64_t t0 = clock->now();
    std::vector<std::string> ran;

    SerialQueue::Work record(const std::string& name) {
        return [this, name] { ran.push_back(name); };
    }
};

TEST_F(SchedulerTest, NothingRunsUntilTimeIsAdvanced) {
    auto q = scheduler.makeQueue("Kelvane.transport");
    EXPECT_EQ(q->label(), "Kelvane.transport");
    q->post(record("now"));
    q->postAt(t0 + 5 * ms, record("later"));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(scheduler.pendingCount(), 2u);
    // Plain post is due at the current time, so the earliest deadline is t0 itself and not 5 ms
    // later.
    EXPECT_EQ(scheduler.nextDeadline(), t0);

    scheduler.runReady();
    EXPECT_EQ(ran, (std::vector<std::string>{"now"}));
    EXPECT_EQ(scheduler.nextDeadline(), t0 + 5 * ms);
}

TEST_F(SchedulerTest, DeadlineThenSubmissionOrderAcrossQueues) {
    auto a = scheduler.makeQueue("a");
    auto b = scheduler.makeQueue("b");
    a->postAt(t0 + 20 * ms, record("a20"));
    b->postAt(t0 + 10 * ms, record("b10"));
    a->postAt(t0 + 10 * ms, record("a10"));
    b->postAt(t0 + 20 * ms, record("b20"));
    a->postAfter(0.015, record("a15"));
    b->post(record("b0"));
    a->postAt(0, record("a-past"));  // a past deadline is due now, after what came before
    b->postAt(t0 + 30 * ms, record("b30"));

    // The bound is inclusive: both items at 20 ms run, and only the one at 30 ms is left.
    scheduler.runUntil(t0 + 20 * ms);

    // Equal deadlines follow submission order even between queues: b10 was submitted before a10,
    // and a20 before b20.
    EXPECT_EQ(ran, (std::vector<std::string>{"b0", "a-past", "b10", "a10", "a15", "a20", "b20"}));
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    EXPECT_EQ(clock->now(), t0 + 20 * ms);
}

TEST_F(SchedulerTest, ClockReadsEachItemsDeadlineWhileItRuns) {
    auto q = scheduler.makeQueue("q");
    std::vector<uint64_t> seen;
    for (const uint64_t d : {7 * ms, 3 * ms, 12 * ms})
        q->postAt(t0 + d, [&] { seen.push_back(q->now()); });

    scheduler.advance(100 * ms);

    EXPECT_EQ(seen, (std::vector<uint64_t>{t0 + 3 * ms, t0 + 7 * ms, t0 + 12 * ms}));
    // The clock goes on to the end of the advance, not just to the last item at 12 ms.
    EXPECT_EQ(clock->now(), t0 + 100 * ms);
}

TEST_F(SchedulerTest, WorkSubmittedByWorkRunsWhenDueWithinTheSameAdvance) {
    auto q = scheduler.makeQueue("q");
    auto other = scheduler.makeQueue("other");
    q->postAt(t0 + 10 * ms, [&] {
        ran.push_back("first");
        q->postAfter(0.005, record("chained"));  // due at 15 ms
        other->post(record("handed over"));              // due at 10 ms, after "first"
        q->postAfter(0.5, record("too late"));    // beyond this advance
    });
    q->postAt(t0 + 12 * ms, record("second"));

    scheduler.runUntil(t0 + 100 * ms);

    // While "first" runs the clock reads 10 ms, so the work it hands over is due at once and goes
    // ahead of "second" at 12 ms. The chained item follows at 15 ms.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "handed over", "second", "chained"}));
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    // The half second counts from the 10 ms at which "first" ran, not from the end of the advance:
    // 10 + 500 = 510 ms.
    EXPECT_EQ(scheduler.nextDeadline(), t0 + 510 * ms);

    scheduler.drain(1000 * ms);
    EXPECT_EQ(ran.back(), "too late");
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(SchedulerTest, RepeatingWorkDoesNotRunAheadOfTime) {
    // A poll that resubmits itself, as a repeating timer does.
    auto q = scheduler.makeQueue("poll");
    int polls = 0;
    // The function refers to itself by reference in order to resubmit, so it has to stay alive
    // while the scheduler is being advanced.
    std::function<void()> poll = [&] {
        ++polls;
        q->postAfter(0.1, poll);
    };
    q->postAfter(0.1, poll);

    scheduler.advanceSeconds(1.0);
    // Polls fall at 100, 200 and so on up to 1000 ms, the last exactly on the bound. The eleventh
    // is due at 1100 ms, so going on to 1050 ms adds none.
    EXPECT_EQ(polls, 10);
    scheduler.advanceSeconds(0.05);
    EXPECT_EQ(polls, 10);
}

TEST_F(SchedulerTest, DestroyedQueueDropsItsPendingWork) {
    auto kept = scheduler.makeQueue("kept");
    auto gone = scheduler.makeQueue("gone");
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    gone->post([&, token] { ran.push_back("gone now"); });
    // The token is moved into the second item, so the two pending items of this queue are its only
    // owners and watch shows whether both were released.
    gone->postAt(t0 + 5 * ms, [&, token = std::move(token)] { ran.push_back("gone later"); });
    kept->postAt(t0 + 5 * ms, record("kept"));

    gone.reset();

    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    scheduler.advance(10 * ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"kept"}));
}

TEST_F(SchedulerTest, QueueReleasedByItsOwnWorkDropsTheRest) {
    auto q = scheduler.makeQueue("self");
    std::weak_ptr<SerialQueue> watch = q;
    // The closure keeps a second owner of its queue. Once q is reset below, it is the last one,
    // and its body destroys the queue while the scheduler is still running that item.
    q->post([&, owner = q]() mutable {
        ran.push_back("owner");
        owner.reset();
    });
    // Already due when the queue goes away, yet it must be dropped and no longer counted as
    // pending.
    q->post(record("after"));
    q.reset();

    scheduler.advance(1 * ms);

    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ran, (std::vector<std::string>{"owner"}));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
