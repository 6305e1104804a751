// The process's one node in the PipeWire graph, "Kelvane MIDI": the virtual
// input's MIDI port and the line's two outputs on the same node, so that one
// process callback takes a cycle's MIDI and draws it into that cycle's buffer.
//
// The node is no stream: the session manager neither links nor moves it and
// gives it no volume. The line links the outputs to the chosen sink itself,
// and asks for its rate and quantum on the node while it is linked; the links
// and the request go with the node, however the process ends.
//
// The process callback runs on PipeWire's data thread. It never allocates,
// locks, logs or waits: the renderer is reached through a render slot, MIDI
// for no line goes to a MIDI pump, and what the thread learns leaves through
// atomics.
#pragma once

#include "MidiPump.h"
#include "PipeWireConnection.h"
#include "RenderSlot.h"

#include <pipewire/filter.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct spa_io_position;

class PipeWireNode {
public:
    static constexpr const char* kName = "Kelvane MIDI";

    // The node of `connection`, made on first use and shared while anyone holds it.
    static std::shared_ptr<PipeWireNode> shared(const std::shared_ptr<PipeWireConnection>& connection,
                                                std::error_code& error);
    // Disconnects; returns only when no process callback runs any longer.
    ~PipeWireNode();
    PipeWireNode(const PipeWireNode&) = delete;
    PipeWireNode& operator=(const PipeWireNode&) = delete;

    const std::shared_ptr<PipeWireConnection>& connection() const { return connection_; }
    // The daemon's id of the node; 0 until it is known.
    uint32_t id() const { return id_.load(); }
    // False once the daemon has gone or failed the node.
    bool alive() const { return connection_->alive() && !failed_.load(std::memory_order_acquire); }

    // The MIDI input port `name`; its events go to the line while one takes
    // them, else to `pump`. One port at a time.
    std::error_code addMidiPort(const std::string& name, MidiPump& pump);
    // Returns only when the process callback no longer reads the port.
    void removeMidiPort();

    // Links the outputs to the sink `sinkId`, asks the graph for `rate` and
    // the line's quantum, and draws through `renderer` from the next cycle on.
    PlatformError attachLine(const RenderCallback* renderer, uint32_t sinkId, uint32_t rate);
    // The renderer removed (waiting out a cycle that draws with it), the links
    // and the request undone.
    void detachLine();

    // What the data thread learns of the line.
    uint32_t graphRate() const { return graphRate_.load(std::memory_order_relaxed); }
    uint32_t quantum() const { return quantum_.load(std::memory_order_relaxed); }
    uint64_t missedCycles() const { return missed_.load(std::memory_order_relaxed); }
    // Host time of the latest cycle; 0 before the first.
    uint64_t lastCycleNs() const { return lastCycleNs_.load(std::memory_order_relaxed); }

    // The graph cycle the line asks for, as a time: about 10.7 ms, which
    // holds on a loaded two-core machine (a quarter of it did not). A user
    // may ask for another with PIPEWIRE_LATENCY (for example 512/96000).
    static constexpr uint32_t kQuantumAt96k = 1024;

private:
    struct MidiInput {
        void* port;
        MidiPump* pump;
    };

    explicit PipeWireNode(std::shared_ptr<PipeWireConnection> connection);
    std::error_code connect();
    // With the loop locked: waits until the daemon knows `port` of the node.
    uint32_t waitForPort(const char* direction, const std::string& channel);
    void setRequest(const char* rate, const char* latency);

    static void onStateChanged(void* self, pw_filter_state old, pw_filter_state state, const char* error);
    static void onProcess(void* self, spa_io_position* position);
    void process(spa_io_position* position) noexcept;
    void passToPump(const MidiInput& midi, const void* sequence, const spa_io_position& position) noexcept;

    std::shared_ptr<PipeWireConnection> connection_;
    pw_filter* filter_ = nullptr;
    spa_hook listener_{};
    void* left_ = nullptr;
    void* right_ = nullptr;
    std::atomic<uint32_t> id_{0};
    std::atomic<bool> failed_{false};

    RenderSlot slot_;
    std::atomic<const MidiInput*> midi_{nullptr};
    MidiInput ownedMidi_{nullptr, nullptr};
    std::vector<pw_proxy*> links_;

    std::atomic<uint32_t> graphRate_{0};
    std::atomic<uint32_t> lineRate_{0};
    std::atomic<uint32_t> quantum_{0};
    std::atomic<uint64_t> missed_{0};
    std::atomic<uint64_t> lastCycleNs_{0};

    // Data thread only: the previous cycle, whose timing the next buffer continues.
    bool havePrevious_ = false;
    uint64_t previousPosition_ = 0;
    uint64_t previousDuration_ = 0;
    uint64_t previousNs_ = 0;
    uint32_t previousRate_ = 0;
};
