// The line on PipeWire: the outputs of the process's node (PipeWireNode)
// linked to one sink only, the graph asked to run at the line's rate while it
// is open, drawn by the node's process callback, which hands the line the
// cycle's MIDI of the node's own input.
#pragma once

#include "AudioBackend.h"
#include "PipeWireNode.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class PipeWireLine final : public AudioLine {
public:
    // How long the graph may take to run the line at its rate once it runs it.
    static constexpr uint64_t kRateWaitNs = 500'000'000;

    // Links the node to `sink` at `rate` and returns the line once the graph
    // runs it at that rate.
    static AudioBackend::Opened open(std::shared_ptr<PipeWireConnection> connection,
                                     const PipeWireConnection::Sink& sink, uint32_t rate, RenderCallback renderer);
    // Unlinks; returns only when no process callback draws for it any longer.
    ~PipeWireLine() override;
    PipeWireLine(const PipeWireLine&) = delete;
    PipeWireLine& operator=(const PipeWireLine&) = delete;

    // One quantum: what arrives without a time stamp is drawn a cycle later.
    uint64_t eventLatency() const override;
    // Cycles the graph ran without the line: gaps in the positions of the
    // cycles its callback saw, whatever held it up (a stalled process, a
    // machine too busy to wake it).
    uint64_t dropouts() const override;
    LineLoss loss() const override;
    std::vector<OtherStream> otherStreams() const override;

private:
    PipeWireLine(std::shared_ptr<PipeWireNode> node, const PipeWireConnection::Sink& sink, uint32_t rate,
                 RenderCallback renderer);
    // Waits until the graph has run the line at its rate, or says why it did not.
    PlatformError waitForRate();

    std::shared_ptr<PipeWireNode> node_;
    const uint32_t sinkId_;
    const std::string sinkName_;
    const uint32_t rate_;
    const RenderCallback renderer_;
    uint64_t missedAtOpen_ = 0;
    bool attached_ = false;
};
