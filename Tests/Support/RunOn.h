// Runs work on a queue from a test's thread and waits for it.
#pragma once

#include "WorkQueue.h"

#include <future>

template <typename Work>
void runOn(WorkQueue& queue, Work work) {
    std::promise<void> done;
    queue.async([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}
