// Decodes a rendered line with sigrok-cli's uart (31250 baud) and midi
// decoders, so the frame renderer is checked by a decoder no one here wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DecodedByte {
    uint64_t startSample = 0;  // where sigrok places the byte: in its first data bit
    uint8_t byte = 0;
};

struct DecodedLine {
    std::vector<DecodedByte> bytes;
    std::vector<std::string> warnings;  // frame errors and the like
    std::vector<std::string> midi;      // the midi decoder's messages

    std::vector<uint8_t> values() const;
};

// One logic level per sample: 1 while the line is idle (off), 0 while current
// flows (on). The MIDI receiver's UART sees exactly this.
std::vector<uint8_t> lineLevels(const std::vector<float>& left, const std::vector<float>& right);

// What a complete Panic puts on the line, spelled out: for each channel All
// Sound Off, Reset All Controllers and the pitch bend centred.
std::vector<uint8_t> completePanic();

// The first sample of the start bit of the frame sigrok placed at `decodedAt`:
// the falling edge before it.
uint64_t frameStart(const std::vector<uint8_t>& levels, uint64_t decodedAt);

// Runs sigrok-cli on the levels; fails the current test when it cannot run.
DecodedLine decodeLine(const std::vector<uint8_t>& levels, uint32_t sampleRate);
