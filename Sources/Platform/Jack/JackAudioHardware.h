// The running JACK server as one audio device: its physical playback ports
// are the device's channels, its rate the only rate, and it has no volume or
// mute control. Queries may come from any thread.
#pragma once

#include "AudioHardware.h"
#include "JackClient.h"

#include <memory>
#include <mutex>

class JackAudioHardware final : public AudioHardware {
public:
    explicit JackAudioHardware(AudioDeviceID device);

    OSStatus deviceList(std::vector<AudioDeviceID>& devices) override;
    OSStatus outputStreams(AudioDeviceID device, std::vector<uint32_t>& channelsPerStream) override;
    std::optional<std::string> deviceName(AudioDeviceID device) override;
    OSStatus sampleRateRanges(AudioDeviceID device, std::vector<AudioValueRange>& ranges) override;
    std::optional<float> volumeScalar(AudioDeviceID device, uint32_t element) override;
    std::optional<bool> mute(AudioDeviceID device, uint32_t element) override;
    OSStatus defaultOutputDevice(AudioDeviceID& device) override;
    // The server's rate; a failed read once the server has shut down.
    OSStatus nominalSampleRate(AudioDeviceID device, double& rate) override;
    // Accepted, but the server keeps its rate: only the rate it runs at can be used.
    OSStatus setNominalSampleRate(AudioDeviceID device, double rate) override;
    uint64_t dropouts(AudioDeviceID device) override;
    bool hasOutputComponent() override { return true; }
    OSStatus newOutputUnit(AudioDeviceID device, std::unique_ptr<OutputUnit>& unit) override;
    void sleepMilliseconds(uint32_t milliseconds) override;

private:
    // The live client for `device`, opening one when the server has come (back).
    std::shared_ptr<JackClient> server(AudioDeviceID device);

    const AudioDeviceID device_;
    std::mutex mutex_;
    std::shared_ptr<JackClient> client_;
    // The client of the newest output unit: when its server is gone, so is the device,
    // even if another server has started since.
    std::weak_ptr<JackClient> unitClient_;
};
