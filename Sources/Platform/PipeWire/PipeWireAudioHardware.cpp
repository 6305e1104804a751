/*
 * Answers device queries by looking ids up in the live connection, and keeps the streams that set
 * a device's rate. The usual path is deviceList, which connects and hands out ids, then
 * setNominalSampleRate, which opens a stream and parks it in pending_, then newOutputUnit, which
 * takes that stream over. streams_ remembers the latest stream opened per device without owning
 * it, so that nominalSampleRate can read the real rate from it. mutex_ guards the maps and the
 * connection, and is released before a stream is opened.
 */
#include "PipeWireAudioHardware.h"

#include "PipeWireOutputUnit.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

PipeWireAudioHardware::PipeWireAudioHardware(AudioDeviceID firstId, AudioDeviceID lastId)
    : firstId_(firstId), lastId_(lastId), next_(firstId) {}

// Only deviceList passes true. The other queries use the connection it made and do not bring up a
// new one, so after the daemon has gone they fail until the list is read again.
std::shared_ptr<PipeWireConnection> PipeWireAudioHardware::connection(bool reconnect) {
    std::lock_guard lock(mutex_);
    if (connection_ && !connection_->alive())
        connection_.reset();
    if (!connection_ && reconnect)
        connection_ = PipeWireConnection::shared();
    return connection_;
}

AudioDeviceID PipeWireAudioHardware::idFor(uint64_t generation, uint32_t globalId) {
    // Called with mutex_ held.
    const Key key{generation, globalId};
    if (const auto it = ids_.find(key); it != ids_.end())
        return it->second;
    // Zero is the answer when the ids run out; deviceList skips such a sink and
    // defaultOutputDevice turns it into -ENOENT.
    if (next_ > lastId_ || next_ < firstId_)
        return 0;
    const AudioDeviceID id = next_++;
    ids_[key] = id;
    keys_[id] = key;
    return id;
}

// Resolves an id to its key under the lock, then asks the connection for the sink without it.
// `owner`, when given, receives the connection that was asked, so that a caller's further calls go
// to the same one.
std::optional<PipeWireConnection::Sink> PipeWireAudioHardware::sinkOf(AudioDeviceID device,
                                                                      std::shared_ptr<PipeWireConnection>* owner) {
    const auto live = connection(false);
    if (!live)
        return std::nullopt;
    Key key;
    {
        std::lock_guard lock(mutex_);
        const auto it = keys_.find(device);
        if (it == keys_.end())
            return std::nullopt;
        key = it->second;
    }
    // Global ids mean something only within one connection: an id made for node 42 of generation 1
    // must not reach node 42 of generation 2.
    if (key.first != live->generation())
        return std::nullopt;
    if (owner != nullptr)
        *owner = live;
    return live->sink(key.second);
}

OSStatus PipeWireAudioHardware::deviceList(std::vector<AudioDeviceID>& devices) {
    devices.clear();
    const auto live = connection(true);
    // Without a daemon the list is empty, which is not an error.
    if (!live)
        return kNoErr;
    const auto sinks = live->sinks();
    std::lock_guard lock(mutex_);
    for (const auto& sink : sinks) {
        if (const AudioDeviceID id = idFor(live->generation(), sink.globalId); id != 0)
            devices.push_back(id);
    }
    return kNoErr;
}

OSStatus PipeWireAudioHardware::outputStreams(AudioDeviceID device, std::vector<uint32_t>& channelsPerStream) {
    const auto sink = sinkOf(device, nullptr);
    if (!sink)
        return -ENODEV;
    // A sink is reported as a single stream that carries all its channels.
    channelsPerStream.assign(1, sink->formats.channels);
    return kNoErr;
}

std::optional<std::string> PipeWireAudioHardware::deviceName(AudioDeviceID device) {
    std::shared_ptr<PipeWireConnection> live;
    const auto sink = sinkOf(device, &live);
    if (!sink)
        return std::nullopt;
    // Two sinks the desktop shows alike (two of the same interface) get the
    // node name too, so that the stored choice finds the same one again.
    for (const auto& other : live->sinks()) {
        if (other.globalId != sink->globalId && other.description == sink->description)
            return sink->description + " (" + sink->name + ")";
    }
    return sink->description;
}

OutputForm PipeWireAudioHardware::outputForm(AudioDeviceID device) {
    const auto sink = sinkOf(device, nullptr);
    return sink ? sink->form : OutputForm::unknown;
}

OSStatus PipeWireAudioHardware::sampleRateRanges(AudioDeviceID device, std::vector<AudioValueRange>& ranges) {
    const auto sink = sinkOf(device, nullptr);
    if (!sink)
        return -ENODEV;
    ranges = sink->formats.rates;
    return kNoErr;
}

std::optional<float> PipeWireAudioHardware::volumeScalar(AudioDeviceID device, uint32_t element) {
    // Channels count from 1, so element 2 reads channelVolumes[1]; element 0, the whole device,
    // has no volume here.
    if (element == 0)
        return std::nullopt;
    const auto sink = sinkOf(device, nullptr);
    if (!sink || element > sink->volume.channelVolumes.size())
        return std::nullopt;
    return desktopLevel(sink->volume.volume.value_or(1.0f) * sink->volume.channelVolumes[element - 1]);
}

std::optional<bool> PipeWireAudioHardware::mute(AudioDeviceID device, uint32_t element) {
    // The reverse of volumeScalar: mute exists only for element 0. A sink that reports no mute
    // gives an empty result, not false.
    if (element != 0)
        return std::nullopt;
    const auto sink = sinkOf(device, nullptr);
    return sink ? sink->volume.mute : std::nullopt;
}

OSStatus PipeWireAudioHardware::defaultOutputDevice(AudioDeviceID& device) {
    const auto live = connection(false);
    if (!live)
        return -ENODEV;
    const auto name = live->defaultSinkName();
    if (!name)
        return -ENOENT;
    for (const auto& sink : live->sinks()) {
        if (sink.name != *name)
            continue;
        std::lock_guard lock(mutex_);
        device = idFor(live->generation(), sink.globalId);
        return device != 0 ? kNoErr : -ENOENT;
    }
    return -ENOENT;
}

OSStatus PipeWireAudioHardware::nominalSampleRate(AudioDeviceID device, double& rate) {
    if (!sinkOf(device, nullptr))
        return -ENODEV;
    std::shared_ptr<PipeWireStream> stream;
    {
        std::lock_guard lock(mutex_);
        // The entry is a weak reference, so a stream that has been closed since locks to null and
        // ends in -ENODEV below.
        if (const auto it = streams_.find(device); it != streams_.end())
            stream = it->second.lock();
    }
    // Only the line's own stream sees the rate the graph really runs at.
    if (!stream || stream->lost())
        return -ENODEV;
    const uint32_t graphRate = stream->graphRate();
    // No rate is known yet; -EAGAIN keeps this case apart from having no stream at all.
    if (graphRate == 0)
        return -EAGAIN;
    rate = graphRate;
    return kNoErr;
}

OSStatus PipeWireAudioHardware::openStream(AudioDeviceID device, uint32_t rate,
                                           std::shared_ptr<PipeWireStream>& stream) {
    std::shared_ptr<PipeWireConnection> live;
    const auto sink = sinkOf(device, &live);
    if (!sink)
        return -ENODEV;
    OSStatus status = kNoErr;
    stream = PipeWireStream::connect(live, sink->name, rate, status);
    if (!stream)
        return status;
    std::lock_guard lock(mutex_);
    // Takes the place of any earlier stream's entry for this device; ownership stays with the
    // caller.
    streams_[device] = stream;
    return kNoErr;
}

OSStatus PipeWireAudioHardware::setNominalSampleRate(AudioDeviceID device, double rate) {
    // Negated so that NaN is refused too; the upper bound keeps the rounded value within uint32_t.
    if (!(rate >= 1.0) || rate > 1e7)
        return kParamErr;
    const auto wanted = static_cast<uint32_t>(std::lround(rate));
    {
        std::lock_guard lock(mutex_);
        if (const auto it = pending_.find(device); it != pending_.end()) {
            // A repeated request keeps the stream already held: 44100.3 rounds to 44100 and
            // matches it. A lost stream is replaced even at the same rate.
            if (it->second->rate() == wanted && !it->second->lost())
                return kNoErr;
        }
    }
    // The old pending stream is let go before the new one opens, so the two requests do not
    // overlap. If opening then fails, nothing is pending for the device.
    releaseNominalSampleRate(device);
    std::shared_ptr<PipeWireStream> stream;
    if (const OSStatus status = openStream(device, wanted, stream); status != kNoErr)
        return status;
    std::lock_guard lock(mutex_);
    pending_[device] = std::move(stream);
    return kNoErr;
}

void PipeWireAudioHardware::releaseNominalSampleRate(AudioDeviceID device) {
    std::shared_ptr<PipeWireStream> released;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = pending_.find(device); it != pending_.end()) {
            released = std::move(it->second);
            pending_.erase(it);
        }
    }
    // Closed outside the lock: closing waits for the daemon.
}

OSStatus PipeWireAudioHardware::newOutputUnit(AudioDeviceID device, std::unique_ptr<OutputUnit>& unit) {
    if (!sinkOf(device, nullptr))
        return -ENODEV;
    std::shared_ptr<PipeWireStream> stream;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = pending_.find(device); it != pending_.end()) {
            // Ownership moves to the unit, so a later releaseNominalSampleRate no longer closes
            // this stream.
            stream = std::move(it->second);
            pending_.erase(it);
        }
    }
    // The stream is null when no rate was set beforehand; the callback lets the unit open one
    // itself. It captures this object, which must therefore outlive the unit's use of it.
    unit = std::make_unique<PipeWireOutputUnit>(
        device, std::move(stream),
        [this, device](uint32_t rate, std::shared_ptr<PipeWireStream>& opened) {
            return openStream(device, rate, opened);
        });
    return kNoErr;
}

void PipeWireAudioHardware::sleepMilliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
