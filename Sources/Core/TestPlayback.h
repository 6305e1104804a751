// Bookkeeping of test playback: the test notes and bends still in force, so
// that a new test first silences exactly what the last one left. Fixed
// storage: the render thread keeps it without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <span>

class TestPlayback {
public:
    // The most bytes silence() writes: a Note Off for every note held as
    // often as it can count, and a bend centre per channel.
    static constexpr size_t kSilenceBytes = 16 * 128 * 3 * 4 + 16 * 3;

    // Notes a message delivered to the line: Note On and Off, pitch bend.
    void delivered(std::span<const uint8_t> message) noexcept;
    // Writes a Note Off for each test Note On not yet matched (ascending by
    // channel and note, repeated as often as it was struck, at most four
    // times) and a bend centre for each channel left bent; returns the count
    // of bytes. The bookkeeping stays until clear().
    size_t silence(std::span<uint8_t, kSilenceBytes> out) const noexcept;
    void clear() noexcept;

    // Test Note Ons not yet matched by a Note Off, on `channel` (0-15) and `note`.
    uint8_t outstanding(uint8_t channel, uint8_t note) const { return outstanding_[channel * 128u + note]; }
    bool bent(uint8_t channel) const { return bent_[channel]; }

private:
    static constexpr uint8_t kMostCounted = 4;
    std::array<uint8_t, 16 * 128> outstanding_{};
    std::array<bool, 16> bent_{};
};
