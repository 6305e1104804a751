// A transport on the simulated platform with a running output, and a pump
// that interleaves the transport's work with rendering in virtual time.
#pragma once

#include "Rendering.h"
#include "SigrokDecoder.h"
#include "SimulatedPlatform.h"
#include "Transport.h"

#include <memory>
#include <vector>

struct TransportHarness {
    explicit TransportHarness(int64_t rate = 96000, double intervalMS = 0.0, uint32_t bufferFrames = 64);

    // Starts output on the headphones at the harness's rate.
    void start();
    // Runs virtual time forward by `seconds`: before each buffer, the work
    // due by then runs; the unit then renders one buffer.
    void run(double seconds);
    // MIDI into the virtual input, taken for the line before this returns (in
    // a cycle of no frames, which moves no time); time 0 stands for now.
    void send(const std::vector<uint8_t>& bytes, uint64_t time = 0);
    // One test batch, taken for the line after the test lead without rendering.
    void sendTest(const std::vector<uint8_t>& bytes);
    // A cycle of no frames: the line takes what waits, and draws nothing.
    void takeNow();
    // Fills the line until a three-byte batch no longer fits, without rendering.
    void fillLine();
    // The transport's snapshot now.
    Transport::Snapshot snapshot(bool checkDevice = false);

    double seconds() const;  // virtual time since the harness was made
    size_t sampleAt(double secondsSinceStart) const;  // index into the output of that time
    DecodedLine decode() const;

    SimulatedPlatform sim;
    std::shared_ptr<Transport> transport;
    MIDIVirtualPort::Receive input;
    Rendered out;
    int64_t rate;
    double intervalMS;
    uint32_t bufferFrames;
    uint64_t origin;
    uint64_t outputOrigin = 0;  // host time of the first rendered sample
};
