// The main thread's work queue: the Qt event loop. Work may be submitted from
// any thread; it always runs on the thread that created the queue.
#pragma once

#include "HostClock.h"
#include "SerialQueue.h"

#include <QObject>

class QtMainQueue final : public SerialQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    const std::string& label() const override { return label_; }
    // CLOCK_MONOTONIC in nanoseconds, the host clock.
    uint64_t now() const override { return clock_.now(); }
    void post(Work work) override;
    void postAt(uint64_t deadline, Work work) override;

private:
    std::string label_ = "main";
    SystemHostClock clock_;
    // Receives the queued calls and owns the timers; lives on the main thread.
    QObject* context_;
};
