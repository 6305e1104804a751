// The line on JACK: the shared client's two outputs connected to the first
// two playback ports, drawn by its process callback while the line is open.
#pragma once

#include "AudioBackend.h"
#include "JackClient.h"

#include <memory>

class JackLine final : public AudioLine {
public:
    static AudioBackend::Opened open(std::shared_ptr<JackClient> client, uint32_t rate, RenderCallback renderer);
    // Removes the renderer (waiting out a cycle that draws with it) and the connections it made.
    ~JackLine() override;

    // One period: a buffer is stamped with its cycle's start, when its callback runs.
    uint64_t eventLatency() const override;
    uint64_t dropouts() const override;
    LineLoss loss() const override;
    std::vector<OtherStream> otherStreams() const override;

private:
    JackLine(std::shared_ptr<JackClient> client, uint32_t rate, RenderCallback renderer);

    std::shared_ptr<JackClient> client_;
    const uint32_t rate_;
    const RenderCallback renderer_;
    const uint64_t xrunsAtOpen_;
    bool installed_ = false;
};
