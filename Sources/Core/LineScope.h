// The last few milliseconds of the line that carried traffic, and the bytes
// read back from it: what the window's line view shows. It reads a LineTap
// from where it left off and decodes the samples as a receiver would, so the
// bytes under the frames are what the line carries, not what was meant.
// When the line falls idle, the last picture stays. One thread.
#pragma once

#include "LineTap.h"

#include <cstdint>
#include <vector>

class LineScope {
public:
    // A frame read back from the line; samples counted from the window's start.
    struct Frame {
        int64_t start = 0;
        int64_t end = 0;
        uint8_t value = 0;
        bool operator==(const Frame&) const = default;
    };

    LineScope(const LineTap& tap, double windowMS);

    // Forgets the picture and reads on from the newest sample, looking for a
    // frame's start afresh.
    void restart();
    // Takes what was drawn since the last call; true when the picture moved.
    bool update();

    // The samples shown: up to windowLength(), ending a little after the
    // newest frame (or where the line had got to).
    const std::vector<float>& window() const { return window_; }
    // The frames that start within the window, oldest first.
    const std::vector<Frame>& frames() const { return frames_; }
    // Samples in a full window at the rate of the picture.
    int64_t windowLength() const;
    uint32_t rate() const { return rate_; }

private:
    // Bit k's middle, in samples from its frame's start.
    int64_t bitCentre(uint32_t k) const;
    void decode(float sample, uint64_t index);
    void forget(uint64_t from);

    const LineTap& tap_;
    double windowMS_;
    uint32_t rate_ = 0;
    uint64_t next_ = 0;  // the tap's index of the next sample to take

    // The newest samples taken (enough for a window ending at any later
    // sample), from tap index historyStart_, and the frames found in them.
    std::vector<float> history_;
    uint64_t historyStart_ = 0;
    struct Found {
        uint64_t start;
        uint8_t value;
    };
    std::vector<Found> found_;
    uint64_t wantedEnd_ = 0;  // where the picture should end: a little after the newest on sample
    uint64_t shownEnd_ = 0;

    // The receiver: a frame starts at an on sample once it is in step, and it
    // is in step after a stop bit, or after an off stretch longer than any
    // inside a frame.
    bool inStep_ = false;
    uint64_t offRun_ = 0;
    bool inFrame_ = false;
    uint64_t frameStart_ = 0;
    uint32_t nextBit_ = 0;
    uint8_t value_ = 0;

    std::vector<float> chunk_;
    std::vector<float> window_;
    std::vector<Frame> frames_;
};
