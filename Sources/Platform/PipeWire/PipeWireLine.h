// The line on PipeWire: an F32 stereo stream (FL, FR) linked to one sink only,
// which forces the graph to its rate for as long as it exists, is never moved
// to another sink, and keeps its own volume at 1.0 unmuted.
//
// Its process callback runs on PipeWire's real-time data thread. It never
// allocates, locks, logs or waits: what the thread learns leaves through
// atomics.
#pragma once

#include "AudioBackend.h"
#include "PipeWireConnection.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct spa_io_position;

class PipeWireLine final : public AudioLine {
public:
    // The graph cycle the stream asks for, as a time: about 10.7 ms, which
    // holds on a loaded two-core machine (a quarter of it did not). A user
    // may ask for another with PIPEWIRE_LATENCY (for example 512/96000).
    static constexpr uint32_t kQuantumAt96k = 1024;
    // How long the graph may take to run the line at its rate.
    static constexpr uint64_t kRateWaitNs = 500'000'000;

    // Connects a stream to `sink` at `rate` and returns it once the graph runs
    // it at that rate.
    static AudioBackend::Opened open(std::shared_ptr<PipeWireConnection> connection,
                                     const PipeWireConnection::Sink& sink, uint32_t rate, RenderCallback renderer);
    // Disconnects; returns only when no process callback runs any longer.
    ~PipeWireLine() override;
    PipeWireLine(const PipeWireLine&) = delete;
    PipeWireLine& operator=(const PipeWireLine&) = delete;

    // One quantum: a cycle's buffer is stamped with the cycle's start, when its callback runs.
    uint64_t eventLatency() const override;
    // Cycles the graph ran without the line: gaps in the positions of the
    // cycles its callback saw, whatever held it up (a stalled process, a
    // machine too busy to wake it).
    uint64_t dropouts() const override { return dropouts_.load(std::memory_order_relaxed); }
    LineLoss loss() const override;
    std::vector<OtherStream> otherStreams() const override;

private:
    PipeWireLine(std::shared_ptr<PipeWireConnection> connection, const PipeWireConnection::Sink& sink,
                 uint32_t rate, RenderCallback renderer);

    static void onStateChanged(void* self, pw_stream_state old, pw_stream_state state, const char* error);
    static void onControlInfo(void* self, uint32_t id, const pw_stream_control* control);
    static void onIoChanged(void* self, uint32_t id, void* area, uint32_t size);
    static void onProcess(void* self);
    void process() noexcept;
    void forceUnityVolume();
    // With the loop locked: waits until the graph has run the stream at its
    // rate, or fails with why it did not.
    PlatformError waitForRate();

    std::shared_ptr<PipeWireConnection> connection_;
    const uint32_t sinkId_;
    const std::string sinkName_;
    const uint32_t rate_;
    const double nsPerFrame_;
    const RenderCallback renderer_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};

    std::atomic<spa_io_position*> position_{nullptr};
    std::atomic<uint32_t> graphRate_{0};
    std::atomic<uint32_t> quantum_{0};
    std::atomic<uint64_t> dropouts_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> streamed_{false};
    std::atomic<uint64_t> lastCycleNs_{0};
    std::atomic<uint32_t> nodeId_{0};

    // Data thread only: the previous cycle, whose timing the next buffer continues.
    bool havePrevious_ = false;
    uint64_t previousPosition_ = 0;
    uint64_t previousDuration_ = 0;
    uint64_t previousNs_ = 0;
    uint32_t previousRate_ = 0;
};
