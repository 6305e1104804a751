// The backend of a machine without audio or MIDI services: no devices, and a
// MIDI service that cannot create clients. Always builds, on any machine.
#pragma once

#include "AudioHardware.h"
#include "MIDIService.h"

#include <cerrno>

class NullAudioHardware final : public AudioHardware {
public:
    OSStatus deviceList(std::vector<AudioDeviceID>& devices) override {
        devices.clear();
        return kNoErr;
    }
    OSStatus outputStreams(AudioDeviceID, std::vector<uint32_t>&) override { return -ENODEV; }
    std::optional<std::string> deviceName(AudioDeviceID) override { return std::nullopt; }
    OSStatus sampleRateRanges(AudioDeviceID, std::vector<AudioValueRange>&) override { return -ENODEV; }
    std::optional<float> volumeScalar(AudioDeviceID, uint32_t) override { return std::nullopt; }
    std::optional<bool> mute(AudioDeviceID, uint32_t) override { return std::nullopt; }
    OSStatus defaultOutputDevice(AudioDeviceID&) override { return -ENODEV; }
    OSStatus nominalSampleRate(AudioDeviceID, double&) override { return -ENODEV; }
    OSStatus setNominalSampleRate(AudioDeviceID, double) override { return -ENODEV; }
    bool hasOutputComponent() override { return false; }
    OSStatus newOutputUnit(AudioDeviceID, std::unique_ptr<OutputUnit>&) override { return -ENODEV; }
    void sleepMilliseconds(uint32_t) override {}
};

class NullMIDIService final : public MIDIService {
public:
    OSStatus clientCreate(const std::string&, MIDIClientRef&) override { return -ENODEV; }
    OSStatus destinationCreate(MIDIClientRef, const std::string&, ReadHandler, MIDIEndpointRef&) override {
        return -ENODEV;
    }
    OSStatus endpointDispose(MIDIEndpointRef) override { return kNoErr; }
    OSStatus clientDispose(MIDIClientRef) override { return kNoErr; }
};
