// A host clock that moves only when a test moves it.
#pragma once

#include "HostClock.h"

#include <atomic>

class VirtualClock final : public HostClock {
public:
    explicit VirtualClock(uint64_t start = 1'000'000'000) : now_(start) {}

    uint64_t now() const override { return now_.load(); }
    void set(uint64_t t) { now_.store(t); }
    void advance(uint64_t ticks) { now_.fetch_add(ticks); }
    void advanceSeconds(double seconds) { advance(hostTicks(seconds)); }

private:
    // Atomic so that a render thread in a threaded test may read it.
    std::atomic<uint64_t> now_;
};
