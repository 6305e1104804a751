// Several audio backends seen as one device list. Each backend owns a range
// of device ids, so ids stay unique within the process.
#pragma once

#include "AudioHardware.h"

#include <memory>
#include <vector>

class CompositeAudioHardware final : public AudioHardware {
public:
    struct Part {
        std::shared_ptr<AudioHardware> hardware;
        AudioDeviceID firstId;  // the ids this backend hands out: firstId..lastId
        AudioDeviceID lastId;
    };

    explicit CompositeAudioHardware(std::vector<Part> parts);

    OSStatus deviceList(std::vector<AudioDeviceID>& devices) override;
    OSStatus outputStreams(AudioDeviceID device, std::vector<uint32_t>& channelsPerStream) override;
    std::optional<std::string> deviceName(AudioDeviceID device) override;
    OutputForm outputForm(AudioDeviceID device) override;
    OSStatus sampleRateRanges(AudioDeviceID device, std::vector<AudioValueRange>& ranges) override;
    std::optional<float> volumeScalar(AudioDeviceID device, uint32_t element) override;
    std::optional<bool> mute(AudioDeviceID device, uint32_t element) override;
    // The first backend that names a default device.
    OSStatus defaultOutputDevice(AudioDeviceID& device) override;
    OSStatus nominalSampleRate(AudioDeviceID device, double& rate) override;
    OSStatus setNominalSampleRate(AudioDeviceID device, double rate) override;
    void releaseNominalSampleRate(AudioDeviceID device) override;
    std::optional<std::string> deviceHolder(AudioDeviceID device) override;
    uint64_t dropouts(AudioDeviceID device) override;
    bool hasOutputComponent() override;
    OSStatus newOutputUnit(AudioDeviceID device, std::unique_ptr<OutputUnit>& unit) override;
    void sleepMilliseconds(uint32_t milliseconds) override;

private:
    AudioHardware* owner(AudioDeviceID device) const;

    std::vector<Part> parts_;
};
