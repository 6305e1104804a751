/*
 * Plays a render callback through a PipeWire stream that is either handed over at construction or
 * opened by the first setStreamFormat. A stream and a callback must both be in place before
 * initialize or start succeeds. start lends the stream a pointer to renderer_ and stop takes it
 * back, so the callback can change only while the unit is stopped.
 */
#include "PipeWireOutputUnit.h"

#include <cerrno>
#include <cmath>

PipeWireOutputUnit::PipeWireOutputUnit(AudioDeviceID device, std::shared_ptr<PipeWireStream> stream, Open open)
    : device_(device), stream_(std::move(stream)), open_(std::move(open)) {}

PipeWireOutputUnit::~PipeWireOutputUnit() {
    stop();
}

OSStatus PipeWireOutputUnit::setDevice(AudioDeviceID device) {
    return device == device_ ? kNoErr : kParamErr;
}

OSStatus PipeWireOutputUnit::setStreamFormat(const StreamFormat& format) {
    // Written as a negation so that NaN fails too. The upper bound keeps the rounded rate within
    // uint32_t.
    if (format.channelsPerFrame != 2 || !(format.sampleRate >= 1.0) || format.sampleRate > 1e7)
        return -EINVAL;
    const auto rate = static_cast<uint32_t>(std::lround(format.sampleRate));
    // An open stream keeps its rate: 96000 on a 96000 stream succeeds, 48000 is refused rather
    // than reopened.
    if (stream_)
        return stream_->rate() == rate ? kNoErr : -EINVAL;
    return open_(rate, stream_);
}

OSStatus PipeWireOutputUnit::setRenderCallback(KVRenderCallback callback, void* reference) {
    // While started, the stream's callback reads renderer_ through its address, so it must not
    // change.
    if (started_)
        return -EBUSY;
    renderer_ = PipeWireStream::Renderer{callback, reference};
    return kNoErr;
}

OSStatus PipeWireOutputUnit::initialize() {
    if (renderer_.callback == nullptr || !stream_)
        return kParamErr;
    return stream_->lost() ? -ENODEV : kNoErr;
}

OSStatus PipeWireOutputUnit::start() {
    if (started_)
        return kNoErr;
    if (renderer_.callback == nullptr || !stream_)
        return kParamErr;
    if (stream_->lost())
        return -ENODEV;
    if (const OSStatus status = stream_->installRenderer(&renderer_); status != kNoErr)
        return status;
    started_ = true;
    return kNoErr;
}

OSStatus PipeWireOutputUnit::stop() {
    if (!started_)
        return kNoErr;
    // Waits out a cycle in progress: the render callback's record may be freed next.
    stream_->removeRenderer(&renderer_);
    started_ = false;
    return kNoErr;
}

OSStatus PipeWireOutputUnit::uninitialize() {
    return kNoErr;
}

// A cycle's buffer is stamped with the cycle's start, when its callback runs.
uint64_t PipeWireOutputUnit::eventLatency() const {
    const uint32_t rate = stream_ ? stream_->rate() : 0;
    if (rate == 0)
        return kEventMargin;
    // Rounds up to whole nanoseconds: 1024 frames at 96000 give 10,666,667, then the margin is
    // added.
    return (uint64_t{stream_->quantum()} * 1'000'000'000ull + rate - 1) / rate + kEventMargin;
}
