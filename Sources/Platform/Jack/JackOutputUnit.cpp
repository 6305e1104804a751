/*
 * Feeds the shared JACK client's outputs from a render callback. The callback must be set before
 * initialize or start, which both refuse without one; start connects the ports and then installs
 * the renderer, and stop undoes this in reverse. setDevice and setStreamFormat only check their
 * argument and change nothing.
 */
#include "JackOutputUnit.h"

#include <cerrno>
#include <cmath>

JackOutputUnit::JackOutputUnit(std::shared_ptr<JackClient> client, AudioDeviceID device)
    : client_(std::move(client)), device_(device) {}

JackOutputUnit::~JackOutputUnit() {
    stop();
}

OSStatus JackOutputUnit::setDevice(AudioDeviceID device) {
    return device == device_ ? kNoErr : kParamErr;
}

OSStatus JackOutputUnit::setStreamFormat(const StreamFormat& format) {
    if (!client_->alive())
        return -ENODEV;
    // The negated comparison also rejects a NaN rate; with the server at 44100, a rate of 44100.4
    // passes and 44101 does not.
    if (format.channelsPerFrame != 2 || !(std::fabs(format.sampleRate - client_->sampleRate()) < 1.0))
        return -EINVAL;
    return kNoErr;
}

OSStatus JackOutputUnit::setRenderCallback(KVRenderCallback callback, void* reference) {
    // The client is given the address of renderer_, so the record must not change while started.
    if (started_)
        return -EBUSY;
    renderer_ = JackClient::Renderer{callback, reference};
    return kNoErr;
}

OSStatus JackOutputUnit::initialize() {
    if (renderer_.callback == nullptr)
        return kParamErr;
    return client_->alive() ? kNoErr : -ENODEV;
}

OSStatus JackOutputUnit::start() {
    if (started_)
        return kNoErr;
    if (renderer_.callback == nullptr)
        return kParamErr;
    if (const OSStatus status = client_->connectOutputs(); status != kNoErr)
        return status;
    if (const OSStatus status = client_->installRenderer(&renderer_); status != kNoErr) {
        client_->disconnectOutputs();
        return status;
    }
    started_ = true;
    return kNoErr;
}

OSStatus JackOutputUnit::stop() {
    if (!started_)
        return kNoErr;
    // Waits out a cycle in progress: the render callback's record may be freed next.
    client_->removeRenderer(&renderer_);
    client_->disconnectOutputs();
    started_ = false;
    return kNoErr;
}

OSStatus JackOutputUnit::uninitialize() {
    return kNoErr;
}

// A cycle's buffer is stamped with the cycle's start, when its callback runs.
uint64_t JackOutputUnit::eventLatency() const {
    const uint32_t rate = client_->sampleRate();
    if (rate == 0)
        return kEventMargin;
    // Rounded up to a whole nanosecond: 256 frames at 48000 Hz give 5333334 ns before the margin.
    return (uint64_t{client_->bufferFrames()} * 1'000'000'000ull + rate - 1) / rate + kEventMargin;
}
