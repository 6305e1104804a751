// Outputs that a test describes and changes, and lines that render when the
// test pulls frames.
#pragma once

#include "AudioBackend.h"
#include "VirtualClock.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class SimulatedLine;

struct SimulatedDevice {
    DeviceId id = 0;
    std::string name = "Simulated Output";
    std::string systemName;  // "sim-<id>" unless a test names it
    uint32_t channels = 2;
    std::vector<RateRange> rates{{44100, 192000}};
    OutputForm form = OutputForm::unknown;
    std::optional<float> volume;
    bool muted = false;
    bool present = true;
    // The rate it runs at now. A line switches it to its own rate unless
    // another program holds it (`heldAtRate`).
    uint32_t rate = 48000;
    std::optional<uint32_t> heldAtRate;
    // The server plays the line into another output, or none: the line reads as disconnected.
    bool lineDisconnected = false;
    std::vector<OtherStream> otherStreams;
};

class SimulatedAudioBackend final : public AudioBackend {
public:
    explicit SimulatedAudioBackend(std::shared_ptr<VirtualClock> clock);
    ~SimulatedAudioBackend() override;

    SimulatedDevice& addDevice(SimulatedDevice device);
    // Null when there is no such device.
    SimulatedDevice* device(DeviceId id);
    // Unplugs a device: it leaves the list and its line is lost.
    void unplug(DeviceId id);

    std::optional<DeviceId> defaultId;
    // False: the sound server went away; no devices, and every line is lost.
    bool serverRunning = true;
    // The next line opened fails with this error, once.
    std::optional<PlatformError> openFailure;
    // What the lines state as their event latency (host ticks). A test's
    // pulls happen exactly on time, so none is needed unless a test sets it.
    uint64_t eventLatency = 0;
    // Whether its outputs are a graph's, whose own MIDI port the line takes in the cycle.
    bool drawsGraphMidi = false;

    // What was asked of the lines, in order ("open 2 96000", "close").
    std::vector<std::string> events;
    // How often the device list was read.
    int listings = 0;
    // The line that is open, if any; the newest when several are.
    SimulatedLine* line();
    int openLines() const { return static_cast<int>(lines_.size()); }

    VirtualClock& clock() { return *clock_; }

    std::vector<OutputDevice> devices() override;
    std::optional<DeviceId> defaultDevice() override;
    Opened openLine(DeviceId device, uint32_t rate, RenderCallback renderer) override;

private:
    friend class SimulatedLine;
    SimulatedDevice* presentDevice(DeviceId id);

    std::shared_ptr<VirtualClock> clock_;
    std::vector<SimulatedDevice> devices_;
    std::vector<SimulatedLine*> lines_;
};
