// The host clock: CLOCK_MONOTONIC in nanoseconds, the unit of every MIDI and
// audio time stamp. Its timebase is 1/1, so there are 1e9 ticks per second.
#pragma once

#include <cstdint>

struct HostTimebase {
    uint32_t numer = 1;
    uint32_t denom = 1;
};

class HostClock {
public:
    virtual ~HostClock() = default;
    virtual uint64_t now() const = 0;
    virtual HostTimebase timebase() const { return {}; }

    // Host ticks per second from the timebase.
    double ticksPerSecond() const;
};

class SystemHostClock final : public HostClock {
public:
    uint64_t now() const override;
};

// Seconds to host ticks, for deadlines.
uint64_t hostTicks(double seconds);
