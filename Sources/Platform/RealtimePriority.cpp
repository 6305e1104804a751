#include "RealtimePriority.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace realtime {
namespace {

std::atomic<int> audioPriority{kAudioPriority};

std::mutex& bytePathMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<pid_t>& bytePathThreads() {
    static std::vector<pid_t> threads;
    return threads;
}

void sayRefusedOnce(int error) {
    static std::once_flag said;
    std::call_once(said, [error] {
        std::fprintf(stderr,
                     "Kelvane MIDI: real-time scheduling refused (%s). Audio and MIDI threads run at normal "
                     "priority: when the machine is busy, bytes can reach the line a period late. Allow real-time "
                     "scheduling (an rtprio limit for your user, as the audio group has, or RealtimeKit) for "
                     "sample-exact timing.\n",
                     std::strerror(error));
    });
}

// SCHED_FIFO at `priority`, or at the RLIMIT_RTPRIO limit when only that stands in the way.
int setFifo(pid_t tid, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
        return 0;
    const int error = errno;
    rlimit limit{};
    if (error != EPERM || getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0)
        return error;
    param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(priority)));
    return sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
}

bool apply(pid_t tid, int priority) {
    if (priority <= 0) {
        sched_param param{};
        return sched_setscheduler(tid, SCHED_OTHER, &param) == 0;
    }
    const int error = setFifo(tid, priority);
    if (error != 0)
        sayRefusedOnce(error);
    return error == 0;
}

}  // namespace

bool raiseAudioThread(pthread_t thread) {
    sched_param param{};
    param.sched_priority = std::min(kAudioPriority, sched_get_priority_max(SCHED_FIFO));
    int error = pthread_setschedparam(thread, SCHED_FIFO, &param);
    rlimit limit{};
    if (error == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
        param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kAudioPriority));
        error = pthread_setschedparam(thread, SCHED_FIFO, &param);
    }
    if (error != 0)
        sayRefusedOnce(error);
    return error == 0;
}

int bytePathPriority() {
    return std::clamp(audioPriority.load() - 1, 0, kBytePathCeiling);
}

bool joinBytePath() {
    const pid_t tid = gettid();
    std::lock_guard lock(bytePathMutex());
    bytePathThreads().push_back(tid);
    return apply(tid, bytePathPriority());
}

void leaveBytePath() {
    const pid_t tid = gettid();
    std::lock_guard lock(bytePathMutex());
    auto& threads = bytePathThreads();
    threads.erase(std::remove(threads.begin(), threads.end(), tid), threads.end());
}

void audioPriorityIs(int priority) {
    std::lock_guard lock(bytePathMutex());
    if (audioPriority.exchange(std::max(priority, 0)) == std::max(priority, 0))
        return;
    for (const pid_t tid : bytePathThreads())
        apply(tid, bytePathPriority());
}

}  // namespace realtime
