// Opens the hardware output on one device at the chosen rate and feeds it
// from a signal-engine record. Used on the transport queue only, except the
// class-level queries, which may run anywhere.
#pragma once

#include "AudioHardware.h"
#include "HostClock.h"
#include "LineTap.h"
#include "TransportCore.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct AudioDevice {
    AudioDeviceID id = 0;
    std::string name;
    std::vector<int64_t> rates;  // a subset of 96000 and 192000, in that order
    OutputForm output = OutputForm::unknown;

    bool operator==(const AudioDevice&) const = default;
};

struct OutputVolumeStatus {
    std::optional<float> volume;  // 0..1, absent when the device has no volume control
    bool muted = false;

    bool operator==(const OutputVolumeStatus&) const = default;
};

class AudioError : public std::runtime_error {
public:
    explicit AudioError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// Throws an AudioError "<what> failed: <the cause in words> (<status>)." when status is not 0.
void check(OSStatus status, std::string_view what);

class AudioOutputEngine {
public:
    AudioOutputEngine(std::shared_ptr<AudioHardware> hardware, std::shared_ptr<HostClock> clock);
    // Releases the output like stop(), leaving `device` alone.
    ~AudioOutputEngine();

    AudioOutputEngine(const AudioOutputEngine&) = delete;
    AudioOutputEngine& operator=(const AudioOutputEngine&) = delete;

    static std::vector<AudioDevice> devices(AudioHardware& hardware);
    static OutputVolumeStatus outputVolumeStatus(AudioHardware& hardware, AudioDeviceID device);

    // Throws AudioError naming the failing step; a failed start leaves the output stopped.
    void start(AudioDeviceID device, int64_t rate, float amplitude, bool reversed, int64_t idleBits,
               double messageIntervalMS, uint32_t pulseStrategy);
    void stop();

    // The nominal rate `device` runs at now; 0 when it cannot be read.
    double currentNominalRate() const;

    // What became of the bytes queued since this object was made, across
    // every start: sent (Panic output not included), dropped because the line
    // was full, flushed by a Panic or left unsent when the output stopped.
    struct Totals {
        uint64_t sent = 0;
        uint64_t dropped = 0;
        uint64_t flushed = 0;
    };
    Totals totals() const;

    AudioHardware& hardware() const { return *hardware_; }

    // While started: the output unit, the engine record it draws from, the
    // device and the rate; null, 0 and the last rate otherwise.
    OutputUnit* unit() const { return unit_.get(); }
    KVEngine* renderer() const { return renderer_; }
    AudioDeviceID device() const { return device_; }
    int64_t sampleRate() const { return sampleRate_; }
    // Whether the device still plays at the rate the output started with.
    bool deviceKeepsRate() const;

    // What every output of this engine draws, for a view; any thread.
    LineTap& lineTap() const { return *lineTap_; }

private:
    void release();

    std::unique_ptr<OutputUnit> unit_;
    KVEngine* renderer_ = nullptr;
    AudioDeviceID device_ = 0;
    int64_t sampleRate_ = 96000;

    Totals retired_;  // of the renderers already released

    std::shared_ptr<AudioHardware> hardware_;
    std::shared_ptr<HostClock> clock_;
    // The device whose rate this engine asked for, until released.
    std::optional<AudioDeviceID> rateRequested_;
    std::unique_ptr<LineTap> lineTap_ = std::make_unique<LineTap>();
};
