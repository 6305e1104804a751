#include "WorkQueue.h"

#include "HostClock.h"

void WorkQueue::asyncAfterSeconds(double seconds, Work work) {
    asyncAfter(now() + hostTicks(seconds), std::move(work));
}
