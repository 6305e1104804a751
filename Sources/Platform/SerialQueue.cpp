#include "SerialQueue.h"

#include "HostClock.h"

void SerialQueue::postAfter(double seconds, Work work) {
    postAt(now() + hostTicks(seconds), std::move(work));
}

// Queues drop their pending items when destroyed, so `this` outlives them.
void SerialQueue::setSignalHandler(Work handler) {
    post([this, handler = std::move(handler)]() mutable { signalHandler_ = std::move(handler); });
}

void SerialQueue::signal() {
    if (signalled_.exchange(true))
        return;
    post([this] {
        signalled_.store(false);
        if (signalHandler_)
            signalHandler_();
    });
}
