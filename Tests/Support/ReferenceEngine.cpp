/*
 * Draws queued bytes as the on and off samples of a 31250 baud line. For each sample, render ends
 * a bit that has run out through finishBit and, between bytes, asks findWork for the next one,
 * which begin loads; Panic bytes go before queued ones. Message interval, idle bits and host times
 * hold a byte back. The queue and bit state have no lock, so calls must not overlap.
 */
#include "ReferenceEngine.h"

#include <cmath>
#include <limits>

namespace {

// Expects w from 0 to 143. For w = 20, 20 / 9 is channel 2 and 20 % 9 is position 2, the 0x00 that
// ends that channel's first message.
KVByte sequenceByte(uint32_t w) {
    const uint8_t channel = static_cast<uint8_t>(w / 9);
    switch (w % 9) {
    case 0: return {static_cast<uint8_t>(0xB0 + channel), false, 0};
    case 1: return {0x7B, false, 0};
    case 2: return {0x00, true, 0};
    case 3: return {static_cast<uint8_t>(0xB0 + channel), false, 0};
    case 4: return {0x78, false, 0};
    case 5: return {0x00, true, 0};
    case 6: return {static_cast<uint8_t>(0xE0 + channel), false, 0};
    case 7: return {0x00, false, 0};
    default: return {0x40, true, 0};
    }
}

bool bitOf(uint8_t byte, uint32_t j) {
    return ((byte >> j) & 1) != 0;
}

}  // namespace

ReferenceEngine::ReferenceEngine(uint32_t sampleRate, double ticksPerSecond)
    : rate_(sampleRate), ticksPerSample_(ticksPerSecond / sampleRate) {}

void ReferenceEngine::configure(float amplitude, bool reversed, uint32_t idleBits) {
    // Written as a negation so that NaN, which fails both comparisons, becomes 0.5.
    if (!(amplitude >= 0.5f))
        amplitude = 0.5f;
    if (amplitude > 1.0f)
        amplitude = 1.0f;
    amplitude_ = amplitude;
    reversed_ = reversed;
    idleBits_ = idleBits > 4 ? 4 : idleBits;
}

void ReferenceEngine::setPulseStrategy(uint32_t code) {
    strategy_ = code > 2 ? 0 : code;
}

void ReferenceEngine::setMessageInterval(double ms) {
    if (!std::isfinite(ms))
        ms = 5.0;
    if (ms < 0)
        ms = 0;
    if (ms > 60000)
        ms = 60000;
    // Rounded up so the spacing is not cut short: 5 ms at 44100 Hz is 220.5 samples, kept as 221.
    interval_ = static_cast<uint32_t>(std::ceil(static_cast<double>(rate_) * ms / 1000.0));
}

bool ReferenceEngine::enqueue(const KVByte* bytes, uint32_t count) {
    // A batch goes in whole or is dropped whole; comparing with the free room cannot overflow.
    if (count > 65536 - queue_.size()) {
        dropped += count;
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
        queue_.push_back(bytes[i]);
    written_ += count;
    return true;
}

void ReferenceEngine::panic() {
    panicInProgress_ = true;
    panicRequested_ = true;
    panicTarget_ = written_;
}

uint32_t ReferenceEngine::nextAccumulatorLength() {
    // The remainder carries over, so rounding does not build up: at 44100 Hz from phase 15625 the
    // lengths run 1, 2, 1.
    const uint64_t sum = uint64_t{phase_} + rate_;
    phase_ = static_cast<uint32_t>(sum % 31250);
    return static_cast<uint32_t>(sum / 31250);
}

uint32_t ReferenceEngine::lengthOfBit(uint32_t bit) {
    if (rate_ != 96000)
        return nextAccumulatorLength();
    if (bit == 9)
        return strategy_ == 2 ? 3 : 4;
    return 3;
}

void ReferenceEngine::begin(const KVByte& byte) {
    byte_ = byte;
    if (boundary_) {
        sinceStart_ = 0;
        boundary_ = false;
        started_ = true;
    }
    drawing_ = true;
    bit_ = 0;
    left_ = lengthOfBit(0);
}

void ReferenceEngine::finishBit() {
    const uint32_t k = bit_;
    uint32_t e = 0;
    if (rate_ == 96000 && strategy_ == 0 && k >= 2 && k <= 8) {
        // A lone on bit between two off bits is drawn one sample longer, at the cost of the off
        // bit after it, so the frame keeps its length. 0xFD starts with on 3, off 3, on 4.
        if (!bitOf(byte_.byte, k - 1) && bitOf(byte_.byte, k - 2) && (k == 8 || bitOf(byte_.byte, k)))
            e = 1;
    }
    bit_ = k + 1;
    if (bit_ == 10) {
        drawing_ = false;
        transmitted += 1;
        if (panicByte_)
            panicTransmitted += 1;
        if (byte_.messageEnd) {
            idleLeft_ = idleBits_;
            boundary_ = true;
        } else {
            idleLeft_ = 0;
        }
        if (panicNext_ == 144 && !panicSending_) {
            panicInProgress_ = false;
            panicNext_ = 0;
            panicsCompleted += 1;
        }
    } else {
        left_ = lengthOfBit(bit_);
    }
    extend_ = e;
}

bool ReferenceEngine::findWork(uint32_t i, uint64_t hostTime) {
    if (panicRequested_) {
        panicRequested_ = false;
        // Discards only what was queued before the latest panic(); bytes queued later are sent
        // after the sequence.
        while (taken_ < panicTarget_ && !queue_.empty()) {
            queue_.pop_front();
            taken_ += 1;
            flushed += 1;
        }
        panicSending_ = true;
        panicNext_ = 0;
        panicInProgress_ = true;
        boundary_ = true;
    }
    // The interval counts from message start to message start; started_ lets the very first
    // message go at once.
    if (boundary_ && started_ && sinceStart_ < interval_) {
        phase_ = 15625;
        return false;
    }
    if (panicSending_) {
        const uint32_t w = panicNext_++;
        if (panicNext_ == 144)
            panicSending_ = false;
        begin(sequenceByte(w));
        panicByte_ = true;
        return true;
    }
    if (queue_.empty()) {
        phase_ = 15625;
        return false;
    }
    const KVByte head = queue_.front();
    // Only the head is checked, so a due byte behind it still waits. With 250 ticks per sample, a
    // head 25000 ticks ahead starts at sample 100.
    const uint64_t limit = hostTime + static_cast<uint64_t>(static_cast<double>(i) * ticksPerSample_);
    if (head.hostTime > limit) {
        phase_ = 15625;
        return false;
    }
    queue_.pop_front();
    taken_ += 1;
    begin(head);
    panicByte_ = false;
    return true;
}

void ReferenceEngine::render(float* left, float* right, uint32_t frames, uint64_t hostTime) {
    const float a = reversed_ ? -amplitude_ : amplitude_;
    for (uint32_t i = 0; i < frames; ++i) {
        if (drawing_ && left_ == 0)
            finishBit();
        // Tested after finishBit, so when a byte ends here the next can start on the same sample,
        // without a gap.
        if (!drawing_ && left_ == 0) {
            if (idleLeft_ > 0) {
                left_ = nextAccumulatorLength();
                idleLeft_ -= 1;
            } else {
                findWork(i, hostTime);
            }
        }
        const bool on = drawing_ && (bit_ == 0 || (bit_ <= 8 && !bitOf(byte_.byte, bit_ - 1)));
        if (on || extend_ > 0) {
            left[i] = a;
            right[i] = -a;
        } else {
            left[i] = 0.0f;
            right[i] = 0.0f;
        }
        if (extend_ > 0)
            extend_ -= 1;
        if (left_ > 0)
            left_ -= 1;
        if (sinceStart_ != std::numeric_limits<uint64_t>::max())
            sinceStart_ += 1;
    }
}
