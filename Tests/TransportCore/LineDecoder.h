// A small UART reader for rendered lines: finds each start bit and reads the
// byte at the middle of every bit. Enough to tell which bytes left the engine
// and where their frames began.
#pragma once

#include "Rendering.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct LineFrame {
    size_t start = 0;  // first sample of the start bit
    uint8_t byte = 0;
};

inline std::vector<LineFrame> decodeFrames(const Rendered& r, uint32_t sampleRate, size_t from = 0) {
    const double samplesPerBit = static_cast<double>(sampleRate) / 31250.0;
    const auto middle = [&](double bit) { return static_cast<size_t>((bit + 0.5) * samplesPerBit); };
    std::vector<LineFrame> frames;
    for (size_t start = firstOn(r, from); start != SIZE_MAX;) {
        const auto on = [&](double bit) {
            const size_t s = start + middle(bit);
            return r.left[s] != r.right[s];
        };
        if (start + middle(9) >= r.size()) {
            ADD_FAILURE() << "frame at sample " << start << " runs past the rendered line";
            break;
        }
        uint8_t byte = 0;
        for (int j = 0; j < 8; ++j) {
            if (!on(j + 1))
                byte = static_cast<uint8_t>(byte | (1u << j));
        }
        EXPECT_TRUE(on(0)) << "start bit too short at sample " << start;
        EXPECT_FALSE(on(9)) << "no stop bit in the frame at sample " << start;
        frames.push_back(LineFrame{start, byte});
        start = firstOn(r, start + middle(9) + 1);
    }
    return frames;
}

inline std::vector<uint8_t> frameBytes(const std::vector<LineFrame>& frames) {
    std::vector<uint8_t> bytes;
    for (const LineFrame& f : frames)
        bytes.push_back(f.byte);
    return bytes;
}
