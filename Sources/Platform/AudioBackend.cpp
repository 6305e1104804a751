#include "AudioBackend.h"

#include <algorithm>

bool OutputDevice::offers(uint32_t rate) const {
    return std::any_of(rates.begin(), rates.end(), [rate](const RateRange& range) { return range.contains(rate); });
}

uint64_t graphEventLatency(uint32_t periodFrames, uint32_t rate) {
    // The hop from the MIDI thread to the engine.
    constexpr uint64_t kMargin = 1'000'000;  // 1 ms
    if (rate == 0)
        return kMargin;
    return (uint64_t{periodFrames} * 1'000'000'000ull + rate - 1) / rate + kMargin;
}
