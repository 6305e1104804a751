/*
 * Answers device queries from a JACK client that server() caches and renews under mutex_. Most
 * calls fetch the client first and report -ENODEV or an absent value without one. The newest
 * output unit's client is remembered separately, so that the rate query can tell a restarted
 * server from the one the unit was made on. server() takes mutex_ itself, so no method may call it
 * while holding that lock.
 */
#include "JackAudioHardware.h"

#include "JackOutputUnit.h"

#include <cerrno>
#include <chrono>
#include <thread>

JackAudioHardware::JackAudioHardware(AudioDeviceID device) : device_(device) {}

std::shared_ptr<JackClient> JackAudioHardware::server(AudioDeviceID device) {
    // PipeWire's libjack serves PipeWire's own graph, whose sinks are listed already.
    if (device != device_ || JackClient::libraryIsPipeWire())
        return nullptr;
    std::lock_guard lock(mutex_);
    // A dead client is dropped first, so the next step can look for a server that has started
    // since.
    if (client_ && !client_->alive())
        client_.reset();
    if (!client_)
        client_ = JackClient::shared();
    return client_;
}

OSStatus JackAudioHardware::deviceList(std::vector<AudioDeviceID>& devices) {
    devices.clear();
    if (server(device_))
        devices.push_back(device_);
    return kNoErr;
}

OSStatus JackAudioHardware::outputStreams(AudioDeviceID device, std::vector<uint32_t>& channelsPerStream) {
    const auto client = server(device);
    if (!client)
        return -ENODEV;
    // All physical ports count as one stream: eight ports give {8}.
    channelsPerStream.assign(1, static_cast<uint32_t>(client->physicalPlaybackPorts().size()));
    return kNoErr;
}

std::optional<std::string> JackAudioHardware::deviceName(AudioDeviceID device) {
    if (!server(device))
        return std::nullopt;
    return "JACK (" + JackClient::serverName() + ")";
}

OSStatus JackAudioHardware::sampleRateRanges(AudioDeviceID device, std::vector<AudioValueRange>& ranges) {
    const auto client = server(device);
    if (!client)
        return -ENODEV;
    const double rate = client->sampleRate();
    ranges.assign(1, AudioValueRange{rate, rate});
    return kNoErr;
}

std::optional<float> JackAudioHardware::volumeScalar(AudioDeviceID, uint32_t) {
    return std::nullopt;
}

std::optional<bool> JackAudioHardware::mute(AudioDeviceID, uint32_t) {
    return std::nullopt;
}

OSStatus JackAudioHardware::defaultOutputDevice(AudioDeviceID& device) {
    if (!server(device_))
        return -ENODEV;
    device = device_;
    return kNoErr;
}

OSStatus JackAudioHardware::nominalSampleRate(AudioDeviceID device, double& rate) {
    if (device != device_)
        return -ENODEV;
    {
        // The inner scope releases the lock before server() below takes the same non-recursive
        // mutex; holding on would deadlock.
        std::lock_guard lock(mutex_);
        // Fails while something still holds the unit's dead client, even if server() could reach a
        // new one. With no unit yet, or its client released, lock() gives null and the current
        // server answers.
        if (const auto unitClient = unitClient_.lock(); unitClient && !unitClient->alive())
            return -ENODEV;
    }
    const auto client = server(device);
    if (!client)
        return -ENODEV;
    rate = client->sampleRate();
    return kNoErr;
}

// Success does not mean the rate changed: asking for 44100 at 48000 returns kNoErr, and only
// nominalSampleRate shows it is still 48000.
OSStatus JackAudioHardware::setNominalSampleRate(AudioDeviceID device, double) {
    return server(device) ? kNoErr : -ENODEV;
}

uint64_t JackAudioHardware::dropouts(AudioDeviceID device) {
    const auto client = server(device);
    return client ? client->xruns() : 0;
}

OSStatus JackAudioHardware::newOutputUnit(AudioDeviceID device, std::unique_ptr<OutputUnit>& unit) {
    const auto client = server(device);
    if (!client)
        return -ENODEV;
    unit = std::make_unique<JackOutputUnit>(client, device_);
    std::lock_guard lock(mutex_);
    // Kept as a weak reference, so remembering the client does not prolong its life.
    unitClient_ = client;
    return kNoErr;
}

void JackAudioHardware::sleepMilliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
