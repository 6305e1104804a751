#include "HostClock.h"

#include <cmath>
#include <ctime>

double HostClock::ticksPerSecond() const {
    const HostTimebase tb = timebase();
    return static_cast<double>(tb.denom) * 1e9 / static_cast<double>(tb.numer);
}

uint64_t SystemHostClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t hostTicks(double seconds) {
    return seconds <= 0.0 ? 0 : static_cast<uint64_t>(std::llround(seconds * 1e9));
}
