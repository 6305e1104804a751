/*
 * Plays one line through the shared JACK client. Opening connects the outputs, then installs the
 * renderer in the client's render slot; destruction removes them in reverse order. Loss and
 * dropouts are measured against the rate and the xrun count stored at construction.
 */
#include "JackLine.h"

JackLine::JackLine(std::shared_ptr<JackClient> client, uint32_t rate, RenderCallback renderer)
    : client_(std::move(client)), rate_(rate), renderer_(renderer), xrunsAtOpen_(client_->xruns()) {}

AudioBackend::Opened JackLine::open(std::shared_ptr<JackClient> client, uint32_t rate, RenderCallback renderer) {
    std::unique_ptr<JackLine> line(new JackLine(std::move(client), rate, renderer));
    if (const std::error_code error = line->client_->connectOutputs())
        return {nullptr, {"Connect to the playback ports", error, {}}};
    if (!line->client_->renderSlot().install(&line->renderer_)) {
        // The destructor skips a line that was not installed, so the connections are undone here.
        line->client_->disconnectOutputs();
        return {nullptr, errnoError("Install renderer", EBUSY)};
    }
    line->installed_ = true;
    return {std::move(line), {}};
}

JackLine::~JackLine() {
    if (!installed_)
        return;
    client_->renderSlot().remove(&renderer_);
    client_->disconnectOutputs();
}

uint64_t JackLine::eventLatency() const {
    return graphEventLatency(client_->bufferFrames(), client_->sampleRate());
}

uint64_t JackLine::dropouts() const {
    // Xruns from before the line do not count: 9 now and 7 at construction give 2.
    return client_->xruns() - xrunsAtOpen_;
}

LineLoss JackLine::loss() const {
    // Checked before the rate, so a stopped server is reported as such even if the rate changed
    // too.
    if (!client_->alive())
        return {LineLoss::Cause::serverStopped, 0};
    if (const uint32_t rate = client_->sampleRate(); rate != rate_)
        return {LineLoss::Cause::rateChanged, rate};
    return {};
}

std::vector<OtherStream> JackLine::otherStreams() const {
    std::vector<OtherStream> others;
    for (const std::string& client : client_->otherSources())
        others.push_back({client, {}});
    return others;
}
