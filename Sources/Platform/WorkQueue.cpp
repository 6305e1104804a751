#include "WorkQueue.h"

#include "HostClock.h"

void WorkQueue::asyncAfterSeconds(double seconds, Work work) {
    asyncAfter(now() + hostTicks(seconds), std::move(work));
}

// Queues drop their pending items when destroyed, so `this` outlives them.
void WorkQueue::setSignalHandler(Work handler) {
    async([this, handler = std::move(handler)]() mutable { signalHandler_ = std::move(handler); });
}

void WorkQueue::signal() {
    if (signalled_.exchange(true))
        return;
    async([this] {
        signalled_.store(false);
        if (signalHandler_)
            signalHandler_();
    });
}
