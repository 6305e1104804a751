// One real-time policy for every thread that carries samples or bytes. The
// audio thread ranks highest; the byte path (MIDI readers, the transport
// queue) runs just below it, never above, so that an event is handed on
// within one period however busy the machine is. A thread first asks the
// kernel for SCHED_FIFO; where that is refused, RealtimeKit, the desktop's
// service for it, once and within a bound; where that fails too, the threads
// stay at normal priority and the log says once what that means for timing.
#pragma once

#include "RealtimeKit.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace realtime {

// The highest priority the byte path takes, where the audio thread leaves room.
constexpr int kBytePathCeiling = 10;
// Our own audio threads' priority (the ALSA render thread).
constexpr int kAudioPriority = 70;
// The longest a thread waits for RealtimeKit. A service that does not answer
// in time is not asked again, so the process waits this long at most once.
constexpr std::chrono::milliseconds kRealtimeKitBound{500};

// Raises `thread` to the audio tier. False when the system refuses.
bool raiseAudioThread(pthread_t thread);

// Puts the calling thread on the byte path until leaveBytePath(): real-time
// just below the audio thread, and moved whenever that thread's priority
// changes. False when it stays at normal priority.
bool joinBytePath();
void leaveBytePath();

// The audio thread's priority when another party chose it (JACK's process
// thread); 0 when it runs at normal priority, and then the byte path does too.
void audioPriorityIs(int priority);

// The priority the byte path takes now; 0 for normal priority.
int bytePathPriority();

// Receives the one line that says real-time scheduling was refused and what
// that means for timing, without the program's name: at once when it was
// already said, else when it is. Called on the refused thread, which is never
// the render thread; the handler must not call back into this policy.
void onRefused(std::function<void(const std::string&)> handler);

// The kernel's id of `thread`, which RealtimeKit and sched_setscheduler take.
pid_t threadId(pthread_t thread);

// What the policy asks of the system. The process uses the kernel and the
// system bus; tests drive the decisions with their own.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    // SCHED_FIFO at `priority` for `tid`, a thread of this process: 0 or an errno value.
    virtual int setFifo(pid_t tid, int priority) = 0;
    // Normal priority for `tid`: 0 or an errno value.
    virtual int setNormal(pid_t tid) = 0;
    // The highest priority RLIMIT_RTPRIO lets this process take by itself; 0 for none.
    virtual int rtprioLimit() = 0;
    // RealtimeKit's MaxRealtimePriority, then its grant for one thread, each answered within `bound`.
    virtual RealtimeKitAnswer realtimeKitCeiling(std::chrono::nanoseconds bound) = 0;
    virtual RealtimeKitAnswer askRealtimeKit(pid_t tid, int priority, std::chrono::nanoseconds bound) = 0;
};

// The decisions. The process has one, over the system (the functions above);
// a test makes its own over its Scheduler.
class RealtimePolicy {
public:
    explicit RealtimePolicy(Scheduler& scheduler, std::chrono::nanoseconds realtimeKitBound = kRealtimeKitBound);

    bool raiseAudioThread(pid_t tid);
    bool joinBytePath(pid_t tid);
    void leaveBytePath(pid_t tid);
    void audioPriorityIs(int priority);
    int bytePathPriority() const;
    void onRefused(std::function<void(const std::string&)> handler);

private:
    enum class Tier { Audio, BytePath };
    // How threads get real-time scheduling here, learnt from the first that asks.
    enum class Route { Unknown, Kernel, RealtimeKit, Normal };

    int priorityOf(Tier tier) const;
    bool grantFollowed(pid_t tid, Tier tier);
    bool grant(pid_t tid, Tier tier);
    bool grantFromRealtimeKit(pid_t tid, Tier tier, int kernelError);
    void giveUp(const std::string& cause);
    void refuse(const std::string& cause);
    void deliver();

    Scheduler& scheduler_;
    const std::chrono::nanoseconds realtimeKitBound_;

    mutable std::mutex mutex_;
    int audioPriority_ = kAudioPriority;
    // The highest priority the route allows; learnt, never raised.
    int ceiling_ = kAudioPriority;
    Route route_ = Route::Unknown;
    std::vector<pid_t> bytePath_;
    std::string line_;  // said once; empty until then

    // Apart, so that the handler runs outside the decisions' lock.
    std::mutex handlerMutex_;
    std::function<void(const std::string&)> handler_;
    bool delivered_ = false;
};

}  // namespace realtime
