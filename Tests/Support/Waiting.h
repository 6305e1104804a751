// Waiting from a test's thread: for work run on a queue, or for a condition
// that other threads or processes make true.
#pragma once

#include "SerialQueue.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

template <typename Work>
void runOn(SerialQueue& queue, Work work) {
    std::promise<void> done;
    queue.post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

// Polls `done` every few milliseconds until it holds or `limit` has passed.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
