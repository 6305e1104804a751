// The byte path's place under the audio thread, read back from the kernel.
#include "DispatchQueue.h"
#include "RealtimePriority.h"

#include <gtest/gtest.h>

#include <future>
#include <sched.h>
#include <unistd.h>

namespace {

struct Scheduling {
    int policy;
    int priority;
    bool operator==(const Scheduling&) const = default;
};

Scheduling schedulingOf(pid_t tid) {
    sched_param param{};
    sched_getparam(tid, &param);
    return {sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK, param.sched_priority};
}

pid_t workerOf(DispatchQueue& queue) {
    std::promise<pid_t> tid;
    queue.async([&] { tid.set_value(gettid()); });
    return tid.get_future().get();
}

class RealtimePriority : public testing::Test {
protected:
    void SetUp() override {
        sched_param param{};
        param.sched_priority = 1;
        std::thread probe([&] { allowed_ = sched_setscheduler(0, SCHED_FIFO, &param) == 0; });
        probe.join();
        if (!allowed_)
            GTEST_SKIP() << "real-time scheduling is not allowed here";
    }
    void TearDown() override { realtime::audioPriorityIs(realtime::kAudioPriority); }

    bool allowed_ = false;
};

TEST_F(RealtimePriority, TheBytePathFollowsTheAudioThreadAndNeverRanksAboveIt) {
    DispatchQueue queue("transport");
    const pid_t worker = workerOf(queue);
    EXPECT_EQ(schedulingOf(worker), (Scheduling{SCHED_FIFO, realtime::kBytePathCeiling}));

    // A JACK server whose clients run at 5: the byte path goes to 4, at once.
    realtime::audioPriorityIs(5);
    EXPECT_EQ(schedulingOf(worker), (Scheduling{SCHED_FIFO, 4}));
    // At 1 there is no room below it; at 0 the audio thread is not real-time.
    for (const int audio : {1, 0}) {
        realtime::audioPriorityIs(audio);
        EXPECT_EQ(schedulingOf(worker), (Scheduling{SCHED_OTHER, 0})) << "audio at " << audio;
    }
    // A queue started now takes the current place too.
    DispatchQueue later("later");
    EXPECT_EQ(schedulingOf(workerOf(later)), (Scheduling{SCHED_OTHER, 0}));

    realtime::audioPriorityIs(realtime::kAudioPriority);
    EXPECT_EQ(schedulingOf(worker), (Scheduling{SCHED_FIFO, realtime::kBytePathCeiling}));
}

}  // namespace
