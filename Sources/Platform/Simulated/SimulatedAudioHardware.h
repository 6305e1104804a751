// Audio devices that a test describes and changes, and output units that
// render when the test pulls frames.
#pragma once

#include "AudioHardware.h"
#include "VirtualClock.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class SimulatedOutputUnit;

// The output-unit steps at which a test can inject a failing status.
enum class OutputStep { create, setDevice, setStreamFormat, setRenderCallback, initialize, start };

struct SimulatedDevice {
    AudioDeviceID id = 0;
    std::vector<uint32_t> outputStreams{2};
    OSStatus outputStreamsStatus = kNoErr;
    std::optional<std::string> name = std::string("Simulated Output");
    OutputForm form = OutputForm::unknown;
    std::vector<AudioValueRange> rateRanges{{44100.0, 192000.0}};
    std::array<std::optional<float>, 3> volume{};
    std::array<std::optional<bool>, 3> mute{};
    double nominalRate = 48000.0;
    // What a rate request does: the rate reads as requested after this many
    // reads; a negative number means it never switches.
    int switchAfterReads = 0;
    // When set, a switched rate reads as this value instead (e.g. 95999.5).
    std::optional<double> switchedRateReads;
    OSStatus setRateStatus = kNoErr;
    bool present = true;
    // The program that holds the device, as the platform names it.
    std::optional<std::string> holder;
    uint64_t dropouts = 0;
};

class SimulatedAudioHardware final : public AudioHardware {
public:
    explicit SimulatedAudioHardware(std::shared_ptr<VirtualClock> clock);
    ~SimulatedAudioHardware() override;

    SimulatedDevice& addDevice(SimulatedDevice device);
    // Null when there is no such device.
    SimulatedDevice* device(AudioDeviceID id);
    // Unplugs a device: it leaves the list and every query of it fails.
    void unplug(AudioDeviceID id);

    std::optional<AudioDeviceID> defaultDevice;
    OSStatus deviceListStatus = kNoErr;
    bool outputComponentAvailable = true;
    bool createReturnsNoInstance = false;
    std::map<OutputStep, OSStatus> failures;
    // What the units state as their event latency (host ticks). A test's
    // pulls happen exactly on time, so none is needed unless a test sets it.
    uint64_t eventLatency = 0;

    // What the output units were asked to do, in order ("create", "setDevice 2",
    // "start", "stop", "uninitialize", "dispose", ...).
    std::vector<std::string> events;
    // The unit that is not yet disposed, if any; the newest when several are.
    SimulatedOutputUnit* unit();
    int liveUnits() const { return static_cast<int>(units_.size()); }

    VirtualClock& clock() { return *clock_; }

    OSStatus deviceList(std::vector<AudioDeviceID>& devices) override;
    OSStatus outputStreams(AudioDeviceID device, std::vector<uint32_t>& channelsPerStream) override;
    std::optional<std::string> deviceName(AudioDeviceID device) override;
    OutputForm outputForm(AudioDeviceID device) override;
    OSStatus sampleRateRanges(AudioDeviceID device, std::vector<AudioValueRange>& ranges) override;
    std::optional<float> volumeScalar(AudioDeviceID device, uint32_t element) override;
    std::optional<bool> mute(AudioDeviceID device, uint32_t element) override;
    OSStatus defaultOutputDevice(AudioDeviceID& device) override;
    OSStatus nominalSampleRate(AudioDeviceID device, double& rate) override;
    OSStatus setNominalSampleRate(AudioDeviceID device, double rate) override;
    std::optional<std::string> deviceHolder(AudioDeviceID device) override;
    uint64_t dropouts(AudioDeviceID device) override;
    bool hasOutputComponent() override { return outputComponentAvailable; }
    OSStatus newOutputUnit(AudioDeviceID device, std::unique_ptr<OutputUnit>& unit) override;
    void sleepMilliseconds(uint32_t milliseconds) override;

private:
    friend class SimulatedOutputUnit;
    struct RateRequest {
        double rate;
        int readsLeft;
    };

    SimulatedDevice* presentDevice(AudioDeviceID id);
    OSStatus failure(OutputStep step) const;

    std::shared_ptr<VirtualClock> clock_;
    std::vector<SimulatedDevice> devices_;
    std::map<AudioDeviceID, RateRequest> rateRequests_;
    std::vector<SimulatedOutputUnit*> units_;
};
