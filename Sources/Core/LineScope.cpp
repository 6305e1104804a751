/*
 * Turns the tap's samples into a picture of the line and the bytes decoded from it. update() pulls
 * the samples from next_ on, feeds them one by one to decode() and appends them to history_; when
 * the picture moves, it cuts window_ and frames_ out of that history. Positions are the tap's
 * running indices until frames_ is filled, where they become offsets into the window. Bit
 * positions depend on rate_, so a changed rate starts everything afresh.
 */
#include "LineScope.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int64_t kBaud = 31250;
constexpr uint32_t kStopBit = 9;

}  // namespace

LineScope::LineScope(const LineTap& tap, double windowMS) : tap_(tap), windowMS_(windowMS) {
    restart();
}

int64_t LineScope::windowLength() const {
    return static_cast<int64_t>(std::llround(windowMS_ * static_cast<double>(rate_) / 1000.0));
}

int64_t LineScope::bitCentre(uint32_t k) const {
    // The middle of bit k lies 2k + 1 half bits after the start. At 96000, bit 1 gives 288000 /
    // 62500 = 4 and the stop bit 29; rounding each centre from the frame's start keeps errors from
    // adding up.
    return (static_cast<int64_t>(2 * k + 1) * rate_) / (2 * kBaud);
}

void LineScope::restart() {
    window_.clear();
    frames_.clear();
    rate_ = tap_.rate();
    forget(tap_.written());
    // With both ends at the newest sample, nothing counts as moved until an on sample arrives.
    shownEnd_ = wantedEnd_ = next_;
}

void LineScope::forget(uint64_t from) {
    next_ = from;
    history_.clear();
    historyStart_ = from;
    found_.clear();
    inStep_ = false;
    offRun_ = 0;
    inFrame_ = false;
}

void LineScope::decode(float sample, uint64_t index) {
    const bool on = sample != 0.0f;
    if (inFrame_) {
        const int64_t at = static_cast<int64_t>(index - frameStart_);
        // An exact match is enough because update() passes consecutive indices, and forget()
        // abandons the open frame when samples were lost.
        if (at != bitCentre(nextBit_))
            return;
        // Data bits come lowest first and an off line means 1: for 0x90 only bits 5 and 8 are off,
        // setting 0x10 and 0x80.
        if (nextBit_ < kStopBit) {
            if (!on)
                value_ = static_cast<uint8_t>(value_ | (1u << (nextBit_ - 1)));
            nextBit_ += 1;
            return;
        }
        inFrame_ = false;
        inStep_ = !on;  // an on stop bit: out of step until the line rests
        offRun_ = 0;
        if (!on)
            found_.push_back({frameStart_, value_});
        return;
    }
    if (!on) {
        offRun_ += 1;
        return;
    }
    // No stretch of data bits is off for longer than eight bits.
    if (inStep_ || static_cast<int64_t>(offRun_) > bitCentre(8)) {
        // At 96000 the off run must exceed 26 samples, while eight bits last about 24.6.
        inFrame_ = true;
        frameStart_ = index;
        nextBit_ = 1;
        value_ = 0;
    }
    offRun_ = 0;
}

bool LineScope::update() {
    if (tap_.rate() != rate_) {
        restart();
        return true;
    }
    const uint64_t first = tap_.read(next_, chunk_);
    if (first != next_) {
        // Samples were lost: what follows has no known frame alignment.
        forget(first);
    }
    const uint64_t end = first + chunk_.size();
    next_ = end;
    for (size_t i = 0; i < chunk_.size(); ++i) {
        decode(chunk_[i], first + i);
        // The margin is an eighth of a window: with 8 ms at 96000 the window is 768 samples, and
        // the picture should end 96 samples after the newest on sample.
        if (chunk_[i] != 0.0f)
            wantedEnd_ = first + i + 1 + static_cast<uint64_t>(windowLength() / 8);
    }
    history_.insert(history_.end(), chunk_.begin(), chunk_.end());

    const uint64_t length = static_cast<uint64_t>(windowLength());
    const uint64_t shownEnd = std::min(wantedEnd_, end);
    const bool moved = shownEnd > shownEnd_;
    if (moved) {
        shownEnd_ = shownEnd;
        const uint64_t start = std::max(historyStart_, shownEnd > length ? shownEnd - length : 0);
        window_.assign(history_.begin() + static_cast<std::ptrdiff_t>(start - historyStart_),
                       history_.begin() + static_cast<std::ptrdiff_t>(shownEnd - historyStart_));
        frames_.clear();
        // Start bit, eight data bits and stop bit: 960000 / 31250 gives 30 samples at 96000.
        const int64_t frameLength = (10 * static_cast<int64_t>(rate_)) / kBaud;
        for (const Found& f : found_) {
            if (f.start >= start && f.start < shownEnd) {
                const auto at = static_cast<int64_t>(f.start - start);
                frames_.push_back({at, std::min<int64_t>(at + frameLength, static_cast<int64_t>(window_.size())),
                                   f.value});
            }
        }
    }

    // Keep what a later window could still show.
    if (history_.size() > length) {
        // historyStart_ advances by the number erased, so history_[0] still matches that tap
        // index.
        const uint64_t drop = history_.size() - length;
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
        historyStart_ += drop;
        std::erase_if(found_, [this](const Found& f) { return f.start < historyStart_; });
    }
    return moved;
}
