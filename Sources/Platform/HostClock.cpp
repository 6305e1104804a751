/*
 * Rounds seconds to the nearest nanosecond tick: 0.0015 gives 1500000, negatives give 0.
 */
#include "HostClock.h"

#include <cmath>

uint64_t hostTicks(double seconds) {
    return seconds <= 0.0 ? 0 : static_cast<uint64_t>(std::llround(seconds * 1e9));
}
