// Built-in test sequences: pure builders of timed MIDI messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct TestEvent {
    double delay = 0.0;  // seconds from the start of playback
    std::vector<uint8_t> bytes;  // one complete message, status first

    bool operator==(const TestEvent&) const = default;
};

class TestPattern {
public:
    enum Case : uint8_t { single, scale, chord, velocity, fast, program, bend, stress };

    constexpr TestPattern(Case value) : value_(value) {}

    static std::optional<TestPattern> fromTitle(std::string_view title);
    static const std::array<TestPattern, 8>& all();

    // The title, which is also the identifier.
    std::string_view title() const;
    Case value() const { return value_; }

    // `channel` is 0..15 and is OR-ed into every status byte.
    std::vector<TestEvent> events(uint8_t channel) const;

    // The repeating diagnostic arpeggio.
    static std::vector<TestEvent> diagnostic(uint8_t channel);
    // The dense burst of the message-spacing calibration.
    static std::vector<TestEvent> calibrationBurst(uint8_t channel, uint8_t note);

    bool operator==(const TestPattern&) const = default;

private:
    Case value_;
};
