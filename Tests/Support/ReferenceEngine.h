// A plain, sample-by-sample model of the signal engine, written apart from
// the real renderer so that the two can be checked against each other. It
// favours obviousness over speed: a deque for the queue, one sample per step.
#pragma once

#include "TransportCore.h"

#include <cstdint>
#include <deque>
#include <vector>

class ReferenceEngine {
public:
    ReferenceEngine(uint32_t sampleRate, double ticksPerSecond);

    void configure(float amplitude, bool reversed, uint32_t idleBits);
    void setPulseStrategy(uint32_t code);
    void setMessageInterval(double milliseconds);
    bool enqueue(const KVByte* bytes, uint32_t count);
    void panic();
    void render(float* left, float* right, uint32_t frames, uint64_t hostTime);

    uint64_t transmitted = 0;
    uint64_t dropped = 0;
    uint64_t flushed = 0;  // queued bytes discarded by a Panic
    uint64_t panicsCompleted = 0;
    uint64_t panicTransmitted = 0;  // Panic sequence bytes sent, complete sequences or not
    uint32_t pending() const { return static_cast<uint32_t>(queue_.size()); }
    bool panicPending() const { return panicRequested_ || panicInProgress_; }

private:
    uint32_t nextAccumulatorLength();
    uint32_t lengthOfBit(uint32_t bit);
    void begin(const KVByte& byte);
    void finishBit();
    bool findWork(uint32_t i, uint64_t hostTime);  // false: wait this sample

    uint32_t rate_;
    double ticksPerSample_;
    float amplitude_ = 0.9f;
    bool reversed_ = true;
    uint32_t idleBits_ = 0;
    uint32_t strategy_ = 0;
    uint32_t interval_ = 0;

    std::deque<KVByte> queue_;
    uint64_t written_ = 0;  // bytes ever queued
    uint64_t taken_ = 0;    // bytes ever taken or flushed

    bool panicRequested_ = false;
    uint64_t panicTarget_ = 0;
    bool panicInProgress_ = false;
    bool panicSending_ = false;
    uint32_t panicNext_ = 0;

    uint32_t phase_ = 15625;
    bool drawing_ = false;
    KVByte byte_{};
    bool panicByte_ = false;
    uint32_t bit_ = 0;
    uint32_t left_ = 0;  // samples left in the current bit or idle bit
    uint32_t idleLeft_ = 0;
    uint32_t extend_ = 0;
    uint64_t sinceStart_ = 0;
    bool boundary_ = true;
    bool started_ = false;
};
