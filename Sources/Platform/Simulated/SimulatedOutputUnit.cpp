/*
 * Imitates an output unit whose setup steps are logged in the hardware's event list and can each
 * be made to fail. Setup stores the device, format and callback; start() then needs a callback and
 * a prior initialize(), and pulls render only while the unit is running. Pulls, stop() and
 * destruction share one mutex, so the running flag cannot be cleared in the middle of a callback.
 */
#include "SimulatedOutputUnit.h"

#include "SimulatedAudioHardware.h"

#include <algorithm>
#include <cerrno>

SimulatedOutputUnit::SimulatedOutputUnit(SimulatedAudioHardware& hardware) : hardware_(hardware) {}

SimulatedOutputUnit::~SimulatedOutputUnit() {
    {
        // Waits for a pull in progress; one that gets the lock afterwards finds the unit stopped
        // and returns 0.
        std::lock_guard lock(renderMutex_);
        running_.store(false);
    }
    // Touch the render reference as a real unit may until it is disposed: a
    // record freed too early shows up here under AddressSanitizer.
    if (reference_ != nullptr)
        (void)kv_pending(static_cast<const KVEngine*>(reference_));
    hardware_.events.push_back("dispose");
    auto& units = hardware_.units_;
    units.erase(std::remove(units.begin(), units.end(), this), units.end());
}

OSStatus SimulatedOutputUnit::setDevice(AudioDeviceID device) {
    // Logged before the failure check, as in the other steps, so a failed attempt shows in the
    // event list too. A failure leaves the previous device in place.
    hardware_.events.push_back("setDevice " + std::to_string(device));
    if (const OSStatus status = hardware_.failure(OutputStep::setDevice); status != kNoErr)
        return status;
    if (hardware_.presentDevice(device) == nullptr)
        return -ENODEV;
    device_ = device;
    return kNoErr;
}

OSStatus SimulatedOutputUnit::setStreamFormat(const StreamFormat& format) {
    hardware_.events.push_back("setStreamFormat");
    if (const OSStatus status = hardware_.failure(OutputStep::setStreamFormat); status != kNoErr)
        return status;
    // Written as a negated comparison so that a NaN rate is rejected along with zero and negative
    // ones.
    if (format.channelsPerFrame != 2 || !(format.sampleRate > 0.0))
        return kParamErr;
    format_ = format;
    return kNoErr;
}

OSStatus SimulatedOutputUnit::setRenderCallback(KVRenderCallback callback, void* reference) {
    hardware_.events.push_back("setRenderCallback");
    if (const OSStatus status = hardware_.failure(OutputStep::setRenderCallback); status != kNoErr)
        return status;
    callback_ = callback;
    reference_ = reference;
    return kNoErr;
}

OSStatus SimulatedOutputUnit::initialize() {
    hardware_.events.push_back("initialize");
    if (const OSStatus status = hardware_.failure(OutputStep::initialize); status != kNoErr)
        return status;
    initialized_ = true;
    return kNoErr;
}

OSStatus SimulatedOutputUnit::start() {
    hardware_.events.push_back("start");
    if (const OSStatus status = hardware_.failure(OutputStep::start); status != kNoErr)
        return status;
    // Only these two are required: a unit started without a device or format still runs.
    if (!initialized_ || callback_ == nullptr)
        return kParamErr;
    running_.store(true);
    return kNoErr;
}

OSStatus SimulatedOutputUnit::stop() {
    hardware_.events.push_back("stop");
    // The mutex is not recursive, so the callback must not call stop() from its own thread.
    std::lock_guard lock(renderMutex_);
    running_.store(false);
    return kNoErr;
}

OSStatus SimulatedOutputUnit::uninitialize() {
    hardware_.events.push_back("uninitialize");
    initialized_ = false;
    return kNoErr;
}

uint64_t SimulatedOutputUnit::eventLatency() const {
    return hardware_.eventLatency;
}

int32_t SimulatedOutputUnit::pull(uint32_t frames, std::vector<float>& left, std::vector<float>& right,
                                  bool advanceClock) {
    std::lock_guard lock(renderMutex_);
    // Checked under the lock, so no callback starts once stop() has returned, unless the unit is
    // started again.
    if (!running_.load())
        return 0;
    const size_t at = left.size();
    left.resize(at + frames);
    right.resize(at + frames);
    // An error status does not undo anything: the channels keep their added frames and the clock
    // still advances.
    const int32_t status =
        renderStereo(callback_, reference_, hardware_.clock().now(), frames, left.data() + at, right.data() + at);
    if (advanceClock && format_.sampleRate > 0.0) {
        // Whole ticks per buffer, carrying the fraction, so the clock never drifts.
        const double before = renderedFrames_ * 1e9 / format_.sampleRate;
        renderedFrames_ += frames;
        const double after = renderedFrames_ * 1e9 / format_.sampleRate;
        // At 44100 frames per second, two pulls of 256 advance 5804988 and then 5804989 ticks,
        // because the second picks up the fraction the first left over.
        hardware_.clock().advance(static_cast<uint64_t>(after) - static_cast<uint64_t>(before));
    }
    return status;
}

// Passes the time stamp and buffers through unchanged, null included, and drops the flags the
// callback sets. Neither the clock nor the rendered frame count moves, so raw pulls do not disturb
// the timing of pull().
int32_t SimulatedOutputUnit::pullRaw(uint32_t frames, const KVAudioTimeStamp* timeStamp, KVAudioBufferList* buffers) {
    std::lock_guard lock(renderMutex_);
    if (!running_.load())
        return 0;
    uint32_t flags = 0;
    return callback_(reference_, &flags, timeStamp, 0, frames, buffers);
}
