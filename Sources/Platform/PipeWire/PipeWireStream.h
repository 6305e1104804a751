// The line on PipeWire: an F32 stereo stream (FL, FR) linked to one sink only,
// which forces the graph to its rate for as long as it exists, is never moved
// to another sink, and keeps its own volume at 1.0 unmuted.
//
// Its process callback runs on PipeWire's real-time data thread. It never
// allocates, locks, logs or waits: the render callback is reached through an
// atomic slot, and what the thread learns leaves through atomics.
#pragma once

#include "PipeWireConnection.h"
#include "PlatformTypes.h"
#include "TransportCore.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct spa_io_position;

class PipeWireStream {
public:
    struct Renderer {
        KVRenderCallback callback = nullptr;
        void* reference = nullptr;
    };

    // The graph cycle the stream asks for, as a time: about 10.7 ms, which
    // holds on a loaded two-core machine (a quarter of it did not). A user
    // may ask for another with PIPEWIRE_LATENCY (for example 512/96000).
    static constexpr uint32_t kQuantumAt96k = 1024;

    // Connects a stream to the sink named `sinkName` at `rate`. Null, with the
    // cause in `status`, when the daemon refuses it.
    static std::shared_ptr<PipeWireStream> connect(std::shared_ptr<PipeWireConnection> connection,
                                                   const std::string& sinkName, uint32_t rate, OSStatus& status);
    // Disconnects; returns only when no process callback runs any longer.
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    uint32_t rate() const { return rate_; }
    // The rate the graph ran the stream at in its latest cycle; 0 before the first.
    uint32_t graphRate() const { return graphRate_.load(std::memory_order_relaxed); }
    // Frames per cycle: the graph's latest, or what the stream asked for before the first.
    uint32_t quantum() const { return quantum_.load(std::memory_order_relaxed); }
    // True once the stream cannot carry the line any longer: the sink went
    // away, the daemon went away or failed the stream, or the graph stopped
    // driving it.
    bool lost() const;

    // Makes `renderer` the one the process callback feeds, unless another is installed (-EBUSY).
    OSStatus installRenderer(const Renderer* renderer);
    // Returns only when the process callback no longer runs `renderer` and never will again.
    void removeRenderer(const Renderer* renderer);

private:
    PipeWireStream(std::shared_ptr<PipeWireConnection> connection, uint32_t rate);

    static void onStateChanged(void* self, pw_stream_state old, pw_stream_state state, const char* error);
    static void onControlInfo(void* self, uint32_t id, const pw_stream_control* control);
    static void onIoChanged(void* self, uint32_t id, void* area, uint32_t size);
    static void onProcess(void* self);
    void process() noexcept;
    void forceUnityVolume();
    void waitForQuietCycle() const;

    std::shared_ptr<PipeWireConnection> connection_;
    const uint32_t rate_;
    const double nsPerFrame_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};

    std::atomic<const Renderer*> renderer_{nullptr};
    std::atomic<bool> inCycle_{false};
    std::atomic<spa_io_position*> position_{nullptr};
    std::atomic<uint32_t> graphRate_{0};
    std::atomic<uint32_t> quantum_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> streamed_{false};
    std::atomic<uint64_t> lastCycleNs_{0};

    // Data thread only: the previous cycle, whose timing the next buffer continues.
    bool havePrevious_ = false;
    uint64_t previousPosition_ = 0;
    uint64_t previousDuration_ = 0;
    uint64_t previousNs_ = 0;
};
