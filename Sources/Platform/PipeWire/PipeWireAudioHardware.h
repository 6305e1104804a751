// The PipeWire daemon's audio sinks as devices: every Audio/Sink node with
// two or more channels under the name the desktop shows, the default sink
// from the "default" metadata, the rates its formats allow, and its volume and
// mute on the desktop's scale. Queries may come from any thread.
#pragma once

#include "AudioHardware.h"
#include "PipeWireConnection.h"
#include "PipeWireStream.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class PipeWireAudioHardware final : public AudioHardware {
public:
    // Hands out device ids from `firstId` to `lastId`, never the same twice.
    PipeWireAudioHardware(AudioDeviceID firstId, AudioDeviceID lastId);

    OSStatus deviceList(std::vector<AudioDeviceID>& devices) override;
    OSStatus outputStreams(AudioDeviceID device, std::vector<uint32_t>& channelsPerStream) override;
    std::optional<std::string> deviceName(AudioDeviceID device) override;
    // The card's active port (a laptop's one sink moves between speakers and
    // headphones), else the form factor or icon of the sink or its card.
    OutputForm outputForm(AudioDeviceID device) override;
    OSStatus sampleRateRanges(AudioDeviceID device, std::vector<AudioValueRange>& ranges) override;
    // No main element: the two line channels' own levels, on the desktop's scale.
    std::optional<float> volumeScalar(AudioDeviceID device, uint32_t element) override;
    std::optional<bool> mute(AudioDeviceID device, uint32_t element) override;
    OSStatus defaultOutputDevice(AudioDeviceID& device) override;
    // The rate the graph runs the device's line stream at; a failed read once
    // that stream is lost, and while none is open.
    OSStatus nominalSampleRate(AudioDeviceID device, double& rate) override;
    // Opens the line's stream, which forces the graph to `rate` while it exists.
    OSStatus setNominalSampleRate(AudioDeviceID device, double rate) override;
    // Closes the stream a rate request opened, unless an output unit took it over.
    void releaseNominalSampleRate(AudioDeviceID device) override;
    bool hasOutputComponent() override { return true; }
    OSStatus newOutputUnit(AudioDeviceID device, std::unique_ptr<OutputUnit>& unit) override;
    void sleepMilliseconds(uint32_t milliseconds) override;

private:
    using Key = std::pair<uint64_t, uint32_t>;  // connection generation, node's global id

    // The live connection, reconnecting when `reconnect` and the daemon has (come) back.
    std::shared_ptr<PipeWireConnection> connection(bool reconnect);
    // The device's sink on the live connection.
    std::optional<PipeWireConnection::Sink> sinkOf(AudioDeviceID device, std::shared_ptr<PipeWireConnection>* owner);
    AudioDeviceID idFor(uint64_t generation, uint32_t globalId);
    OSStatus openStream(AudioDeviceID device, uint32_t rate, std::shared_ptr<PipeWireStream>& stream);

    const AudioDeviceID firstId_;
    const AudioDeviceID lastId_;
    std::mutex mutex_;
    std::shared_ptr<PipeWireConnection> connection_;
    std::map<AudioDeviceID, Key> keys_;
    std::map<Key, AudioDeviceID> ids_;
    AudioDeviceID next_;
    // A rate request's stream until an output unit takes it over.
    std::map<AudioDeviceID, std::shared_ptr<PipeWireStream>> pending_;
    // The newest stream of each device, pending or in a unit: the device's rate.
    std::map<AudioDeviceID, std::weak_ptr<PipeWireStream>> streams_;
};
