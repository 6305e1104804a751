/*
 * Plays an audio line for tests by calling the renderer on the puller's own thread. A pull grows
 * the two channel vectors, has the renderer fill the new tail at the backend clock's current time,
 * and then may move that clock on. Device state is not cached: loss and other streams are looked
 * up in the backend on each call, so a test changes them there. Closing takes the same mutex as a
 * pull, so it waits for a render in progress before the line leaves the backend's list.
 */
#include "SimulatedLine.h"

#include "SimulatedAudioBackend.h"

#include <algorithm>

SimulatedLine::SimulatedLine(SimulatedAudioBackend& backend, DeviceId device, uint32_t rate, RenderCallback renderer)
    : backend_(backend), device_(device), rate_(rate), renderer_(renderer) {}

SimulatedLine::~SimulatedLine() {
    {
        // No pull draws once closing has begun.
        std::lock_guard lock(renderMutex_);
    }
    backend_.events.push_back("close");
    auto& lines = backend_.lines_;
    lines.erase(std::remove(lines.begin(), lines.end(), this), lines.end());
}

uint64_t SimulatedLine::eventLatency() const {
    return backend_.eventLatency;
}

// The first matching cause wins, so a stopped server hides a removed device, and a removed device
// hides a rate change. A line opened at 48000 on a device now at 44100 reports rateChanged with
// 44100.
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

namespace {

// The events a test hands a cycle, as a graph backend's port would.
class SimulatedMidi final : public CycleMidi {
public:
    explicit SimulatedMidi(const std::vector<SimulatedLine::Event>& events) : events_(events) {}
    bool next(CycleEvent& event) noexcept override {
        if (index_ >= events_.size())
            return false;
        const auto& [frame, bytes] = events_[index_++];
        event = CycleEvent{frame, bytes.data(), static_cast<uint32_t>(bytes.size())};
        return true;
    }

private:
    const std::vector<SimulatedLine::Event>& events_;
    size_t index_ = 0;
};

}  // namespace

void SimulatedLine::pull(uint32_t frames, std::vector<float>& left, std::vector<float>& right, bool advanceClock,
                         const std::vector<Event>& events) {
    std::lock_guard lock(renderMutex_);
    const size_t at = left.size();
    left.resize(at + frames);
    right.resize(at + frames);
    SimulatedMidi midi(events);
    // The pointers are taken after both resizes, which may move the storage. An empty event list
    // reaches the renderer as a null MIDI source.
    renderer_.render(renderer_.reference, LineCycle{backend_.clock().now(), frames, rate_, left.data() + at,
                                                    right.data() + at, events.empty() ? nullptr : &midi});
    if (advanceClock) {
        // Whole ticks per buffer, carrying the fraction, so the clock never drifts.
        const double before = renderedFrames_ * 1e9 / rate_;
        renderedFrames_ += frames;
        const double after = renderedFrames_ * 1e9 / rate_;
        // At 48000 frames per second, three pulls of 512 advance 10666666, 10666667 and 10666667
        // ticks, exactly 32000000 together.
        backend_.clock().advance(static_cast<uint64_t>(after) - static_cast<uint64_t>(before));
    }
}


