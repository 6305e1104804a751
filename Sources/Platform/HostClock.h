// The host clock: CLOCK_MONOTONIC in nanoseconds, the unit of every MIDI and
// audio time stamp, so there are 1e9 ticks per second.
#pragma once

#include <cstdint>
#include <ctime>

// The host clock read. Real-time safe: a vDSO clock read, nothing else.
inline uint64_t monotonicNanoseconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

class HostClock {
public:
    virtual ~HostClock() = default;
    virtual uint64_t now() const = 0;

    static constexpr double ticksPerSecond() { return 1e9; }
};

class SystemHostClock final : public HostClock {
public:
    uint64_t now() const override { return monotonicNanoseconds(); }
};

// Seconds to host ticks, for deadlines.
uint64_t hostTicks(double seconds);
