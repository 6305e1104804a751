// The 96 kHz bit-timing strategies; each one's code is the engine's and the stored setting's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The values must stay 0 to 2 without gaps, as pulseStrategyFromCode() checks just that range. A
// new strategy also needs an entry in kPulseStrategies and in both switches.
enum class PulseStrategy : uint32_t { tail = 0, fixed3Stop = 1, none = 2 };

constexpr std::array<PulseStrategy, 3> kPulseStrategies = {PulseStrategy::tail, PulseStrategy::fixed3Stop,
                                                           PulseStrategy::none};

constexpr uint32_t code(PulseStrategy s) {
    return static_cast<uint32_t>(s);
}

constexpr std::optional<PulseStrategy> pulseStrategyFromCode(int64_t value) {
    // Checked at 64 bits before the cast, which would otherwise cut 4294967296 down to 0 and
    // return `tail`.
    if (value < 0 || value > 2)
        return std::nullopt;
    return static_cast<PulseStrategy>(value);
}

constexpr std::string_view title(PulseStrategy s) {
    switch (s) {
    case PulseStrategy::tail: return "Extend single pulses + long stop";
    case PulseStrategy::fixed3Stop: return "Long stop";
    case PulseStrategy::none: return "Round down";
    }
    return {};
}

// Ten bits at 31250 baud last 30.72 samples at 96 kHz; the texts below amount to 31 with the long
// stop and 30 when rounded down.
constexpr std::string_view description(PulseStrategy s) {
    switch (s) {
    case PulseStrategy::tail:
        return "At 96 kHz, extends isolated current-on data pulses by one sample and uses a four-sample STOP bit.";
    case PulseStrategy::fixed3Stop:
        return "At 96 kHz, uses three samples for START and data bits and four samples for every STOP bit.";
    case PulseStrategy::none:
        return "At 96 kHz, rounds every bit down to three samples, including STOP, without pulse extension.";
    }
    return {};
}
