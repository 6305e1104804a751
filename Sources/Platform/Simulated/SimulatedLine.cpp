#include "SimulatedLine.h"

#include "RenderSlot.h"
#include "SimulatedAudioBackend.h"

#include <algorithm>

SimulatedLine::SimulatedLine(SimulatedAudioBackend& backend, DeviceId device, uint32_t rate, RenderCallback renderer)
    : backend_(backend), device_(device), rate_(rate), renderer_(renderer) {}

SimulatedLine::~SimulatedLine() {
    {
        std::lock_guard lock(renderMutex_);
    }
    // Touch the render reference as a real backend may until the line is
    // closed: a record freed too early shows up here under AddressSanitizer.
    if (renderer_.reference != nullptr)
        (void)kv_pending(static_cast<const KVEngine*>(renderer_.reference));
    backend_.events.push_back("close");
    auto& lines = backend_.lines_;
    lines.erase(std::remove(lines.begin(), lines.end(), this), lines.end());
}

uint64_t SimulatedLine::eventLatency() const {
    return backend_.eventLatency;
}

LineLoss SimulatedLine::loss() const {
    if (!backend_.serverRunning)
        return {LineLoss::Cause::serverStopped, 0};
    const SimulatedDevice* d = backend_.device(device_);
    if (d == nullptr || !d->present)
        return {LineLoss::Cause::deviceRemoved, 0};
    if (d->rate != rate_)
        return {LineLoss::Cause::rateChanged, d->rate};
    if (d->lineDisconnected)
        return {LineLoss::Cause::disconnected, 0};
    return {};
}

std::vector<OtherStream> SimulatedLine::otherStreams() const {
    const SimulatedDevice* d = backend_.device(device_);
    return d != nullptr ? d->otherStreams : std::vector<OtherStream>{};
}

int32_t SimulatedLine::pull(uint32_t frames, std::vector<float>& left, std::vector<float>& right, bool advanceClock) {
    std::lock_guard lock(renderMutex_);
    const size_t at = left.size();
    left.resize(at + frames);
    right.resize(at + frames);
    const int32_t status =
        renderStereo(renderer_, backend_.clock().now(), frames, left.data() + at, right.data() + at);
    if (advanceClock) {
        // Whole ticks per buffer, carrying the fraction, so the clock never drifts.
        const double before = renderedFrames_ * 1e9 / rate_;
        renderedFrames_ += frames;
        const double after = renderedFrames_ * 1e9 / rate_;
        backend_.clock().advance(static_cast<uint64_t>(after) - static_cast<uint64_t>(before));
    }
    return status;
}

int32_t SimulatedLine::pullRaw(uint32_t frames, const KVAudioTimeStamp* timeStamp, KVAudioBufferList* buffers) {
    std::lock_guard lock(renderMutex_);
    uint32_t flags = 0;
    return renderer_.callback(renderer_.reference, &flags, timeStamp, 0, frames, buffers);
}
