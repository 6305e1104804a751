#include "RealtimePriority.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace realtime {
namespace {

using Outcome = RealtimeKitAnswer::Outcome;

class SystemScheduler final : public Scheduler {
public:
    int setFifo(pid_t tid, int priority) override {
        sched_param param{};
        param.sched_priority = priority;
        return sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
    }
    int setNormal(pid_t tid) override {
        sched_param param{};
        // Keeps the reset-on-fork flag RealtimeKit sets: only a privileged thread may clear it.
        return sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
    }
    int rtprioLimit() override {
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) != 0)
            return 0;
        return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, sched_get_priority_max(SCHED_FIFO)));
    }
    RealtimeKitAnswer realtimeKitCeiling(std::chrono::nanoseconds bound) override {
        return realtimeKit().maxRealtimePriority(bound);
    }
    RealtimeKitAnswer askRealtimeKit(pid_t tid, int priority, std::chrono::nanoseconds bound) override {
        return realtimeKit().makeThreadRealtime(tid, priority, bound);
    }

private:
    // Opened when first needed: where the kernel allows real-time scheduling, the bus is never touched.
    RealtimeKit& realtimeKit() {
        if (!realtimeKit_)
            realtimeKit_ = std::make_unique<RealtimeKit>();
        return *realtimeKit_;
    }
    std::unique_ptr<RealtimeKit> realtimeKit_;
};

// Never destroyed: threads may leave the byte path while the process exits.
RealtimePolicy& processPolicy() {
    static RealtimePolicy* policy = new RealtimePolicy(*new SystemScheduler);
    return *policy;
}

std::string describe(const RealtimeKitAnswer& answer, std::chrono::nanoseconds bound) {
    switch (answer.outcome) {
    case Outcome::Granted:  // with a ceiling of 0
        return "allows no real-time priority";
    case Outcome::Refused:
        return "refused (" + answer.reason + ")";
    case Outcome::Absent:
        return "is not available (" + answer.reason + ")";
    case Outcome::TimedOut:
        break;
    }
    return "did not answer within " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()) + " ms";
}

}  // namespace

RealtimePolicy::RealtimePolicy(Scheduler& scheduler, std::chrono::nanoseconds realtimeKitBound)
    : scheduler_(scheduler), realtimeKitBound_(realtimeKitBound) {}

int RealtimePolicy::priorityOf(Tier tier) const {
    if (tier == Tier::Audio)
        return std::min(kAudioPriority, ceiling_);
    return std::clamp(std::min(audioPriority_, ceiling_) - 1, 0, kBytePathCeiling);
}

int RealtimePolicy::bytePathPriority() const {
    std::lock_guard lock(mutex_);
    return route_ == Route::Normal ? 0 : priorityOf(Tier::BytePath);
}

bool RealtimePolicy::raiseAudioThread(pid_t tid) {
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        granted = grantFollowed(tid, Tier::Audio);
    }
    deliver();
    return granted;
}

bool RealtimePolicy::joinBytePath(pid_t tid) {
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        bytePath_.push_back(tid);
        granted = grantFollowed(tid, Tier::BytePath);
    }
    deliver();
    return granted;
}

void RealtimePolicy::leaveBytePath(pid_t tid) {
    std::lock_guard lock(mutex_);
    bytePath_.erase(std::remove(bytePath_.begin(), bytePath_.end(), tid), bytePath_.end());
}

void RealtimePolicy::audioPriorityIs(int priority) {
    {
        std::lock_guard lock(mutex_);
        priority = std::max(priority, 0);
        if (priority == audioPriority_)
            return;
        audioPriority_ = priority;
        for (const pid_t tid : bytePath_)
            grant(tid, Tier::BytePath);
    }
    deliver();
}

// A grant that lowers the ceiling moves the byte path down with it, so that it stays below the audio thread.
bool RealtimePolicy::grantFollowed(pid_t tid, Tier tier) {
    const int before = ceiling_;
    const bool granted = grant(tid, tier);
    if (ceiling_ < before) {
        for (const pid_t other : bytePath_)
            if (other != tid)
                grant(other, Tier::BytePath);
    }
    return granted;
}

bool RealtimePolicy::grant(pid_t tid, Tier tier) {
    if (route_ == Route::Normal)
        return false;
    int priority = priorityOf(tier);
    if (priority <= 0) {
        // No room below the audio thread: normal priority is the right place, not a refusal.
        scheduler_.setNormal(tid);
        return false;
    }
    if (route_ == Route::RealtimeKit)
        return grantFromRealtimeKit(tid, tier, EPERM);
    int error = scheduler_.setFifo(tid, priority);
    if (error == EPERM) {
        // An rtprio limit below what we ask for: everything ranks under it instead.
        const int limit = scheduler_.rtprioLimit();
        if (limit > 0 && limit < priority) {
            ceiling_ = limit;
            priority = priorityOf(tier);
            if (priority <= 0) {
                route_ = Route::Kernel;
                scheduler_.setNormal(tid);
                return false;
            }
            error = scheduler_.setFifo(tid, priority);
        }
    }
    if (error == 0) {
        route_ = Route::Kernel;
        return true;
    }
    if (error != EPERM) {
        refuse(std::strerror(error));
        return false;
    }
    return grantFromRealtimeKit(tid, tier, error);
}

bool RealtimePolicy::grantFromRealtimeKit(pid_t tid, Tier tier, int kernelError) {
    const std::string kernel = std::strerror(kernelError);
    if (route_ != Route::RealtimeKit) {
        const RealtimeKitAnswer ceiling = scheduler_.realtimeKitCeiling(realtimeKitBound_);
        if (ceiling.outcome != Outcome::Granted || ceiling.value <= 0) {
            giveUp(kernel + "; RealtimeKit " + describe(ceiling, realtimeKitBound_));
            return false;
        }
        route_ = Route::RealtimeKit;
        ceiling_ = std::min(ceiling_, ceiling.value);
    }
    const int priority = priorityOf(tier);
    if (priority <= 0) {
        scheduler_.setNormal(tid);
        return false;
    }
    const RealtimeKitAnswer answer = scheduler_.askRealtimeKit(tid, priority, realtimeKitBound_);
    if (answer.outcome == Outcome::Granted)
        return true;
    giveUp(kernel + "; RealtimeKit " + describe(answer, realtimeKitBound_));
    return false;
}

// Any answer but a grant ends the asking: a service that is gone or hung is
// not waited for again, and the threads it raised come down too, so that none
// ranks above an audio thread it refused.
void RealtimePolicy::giveUp(const std::string& cause) {
    route_ = Route::Normal;
    for (const pid_t tid : bytePath_)
        scheduler_.setNormal(tid);
    refuse(cause);
}

void RealtimePolicy::refuse(const std::string& cause) {
    if (!line_.empty())
        return;
    line_ = "Real-time scheduling refused (" + cause +
            "). Audio and MIDI threads run at normal priority: when the machine is busy, bytes can reach the line "
            "a period late. Allow real-time scheduling (an rtprio limit for your user, as the audio group has, or "
            "RealtimeKit) for sample-exact timing.";
    // Where a handler takes it (the window's log), that one says it on stderr.
    std::lock_guard lock(handlerMutex_);
    if (!handler_)
        std::fprintf(stderr, "Kelvane MIDI: %s\n", line_.c_str());
}

void RealtimePolicy::deliver() {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        line = line_;
    }
    if (line.empty())
        return;
    std::lock_guard lock(handlerMutex_);
    if (handler_ && !delivered_) {
        delivered_ = true;
        handler_(line);
    }
}

void RealtimePolicy::onRefused(std::function<void(const std::string&)> handler) {
    {
        std::lock_guard lock(handlerMutex_);
        handler_ = std::move(handler);
        delivered_ = false;
    }
    deliver();
}

pid_t threadId(pthread_t thread) {
    if (pthread_equal(thread, pthread_self()))
        return gettid();
    // A thread's CPU-time clock id is ~tid << 3 with two flag bits, as the
    // kernel defines it and glibc hands it out: before glibc 2.42 brought
    // pthread_gettid_np, the one way to another thread's id from its handle.
    clockid_t clock{};
    if (pthread_getcpuclockid(thread, &clock) != 0)
        return -1;
    return static_cast<pid_t>(~(clock >> 3));
}

bool raiseAudioThread(pthread_t thread) {
    const pid_t tid = threadId(thread);
    return tid > 0 && processPolicy().raiseAudioThread(tid);
}

bool joinBytePath() {
    return processPolicy().joinBytePath(gettid());
}

void leaveBytePath() {
    processPolicy().leaveBytePath(gettid());
}

void audioPriorityIs(int priority) {
    processPolicy().audioPriorityIs(priority);
}

int bytePathPriority() {
    return processPolicy().bytePathPriority();
}

void onRefused(std::function<void(const std::string&)> handler) {
    processPolicy().onRefused(std::move(handler));
}

}  // namespace realtime
