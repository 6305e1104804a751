// The audio device layer: device list, device facts, nominal sample rate and
// the hardware output unit. Every query returns a status or an absent value;
// none throws.
#pragma once

#include "OutputUnit.h"
#include "PlatformTypes.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AudioValueRange {
    double minimum = 0.0;
    double maximum = 0.0;
};

// What a device plays through now, as far as its backend can tell: a sound
// card's active port moves between speakers and headphones as the jack is used.
enum class OutputForm { unknown, speakers, headphones, headset };

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    virtual OSStatus deviceList(std::vector<AudioDeviceID>& devices) = 0;
    // Channel count of each output stream of the device; none for input-only devices.
    virtual OSStatus outputStreams(AudioDeviceID device, std::vector<uint32_t>& channelsPerStream) = 0;
    virtual std::optional<std::string> deviceName(AudioDeviceID device) = 0;
    virtual OutputForm outputForm(AudioDeviceID) { return OutputForm::unknown; }
    virtual OSStatus sampleRateRanges(AudioDeviceID device, std::vector<AudioValueRange>& ranges) = 0;
    // Element 0 is the main control, 1 and 2 the first two channels. Absent
    // when the device has no such control or it cannot be read.
    virtual std::optional<float> volumeScalar(AudioDeviceID device, uint32_t element) = 0;
    virtual std::optional<bool> mute(AudioDeviceID device, uint32_t element) = 0;
    virtual OSStatus defaultOutputDevice(AudioDeviceID& device) = 0;
    virtual OSStatus nominalSampleRate(AudioDeviceID device, double& rate) = 0;
    virtual OSStatus setNominalSampleRate(AudioDeviceID device, double rate) = 0;
    // Gives up what setNominalSampleRate holds on the device, where the rate
    // is held on the process's behalf (a sound server's graph): the device
    // returns to the rate the desktop chose.
    virtual void releaseNominalSampleRate(AudioDeviceID) {}
    // The program that holds a busy device, as "name (pid N)", where it can be found.
    virtual std::optional<std::string> deviceHolder(AudioDeviceID) { return std::nullopt; }
    // Cycles the device's server reported missed (JACK's xruns), a running count.
    virtual uint64_t dropouts(AudioDeviceID) { return 0; }

    // False when this build or machine has no audio backend that can make
    // output units; callers report that instead of trying newOutputUnit.
    virtual bool hasOutputComponent() = 0;
    // A new unit for output on `device` (bound to it later by setDevice).
    // A success status with no unit is possible.
    virtual OSStatus newOutputUnit(AudioDeviceID device, std::unique_ptr<OutputUnit>& unit) = 0;

    // The pause of the rate-switch wait.
    virtual void sleepMilliseconds(uint32_t milliseconds) = 0;
};
