// The ALSA cards as outputs: every playback PCM device of every card, named
// from the card and the device, with the rates 96000 and 192000 where the
// hardware accepts them, the card's mixer for volume and mute, and lines that
// open the hardware device itself at the exact rate.
//
// Device ids are handed out per card id string and device number and stay
// the same for the life of the process, also across re-plugging.
#pragma once

#include "AlsaCardSource.h"
#include "AlsaLine.h"
#include "AudioBackend.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AlsaAudioBackend final : public AudioBackend {
public:
    AlsaAudioBackend(std::shared_ptr<AlsaCardSource> source, DeviceId firstId, DeviceId lastId,
                     AlsaOutputOptions options = {});

    // Enumerates the cards again: devices seen for the first time (or back
    // after being gone) are probed once; a device that is busy then stays
    // listed with what an earlier probe found, and is probed again next time.
    // The volume is the card's master control, or its headphone control where
    // the master has none of that kind; the weaker channel counts.
    std::vector<OutputDevice> devices() override;
    // A device of the card the default PCM plays on, when that is a hardware card.
    std::optional<DeviceId> defaultDevice() override;
    // Opens the hardware device; a busy one names the program that holds it.
    Opened openLine(DeviceId device, uint32_t rate, RenderCallback renderer) override;

private:
    struct Entry {
        std::string cardId;
        int device = 0;
        int cardIndex = -1;
        std::string name;
        bool present = false;
        int probeStatus = 0;                 // of the last probe
        std::optional<AlsaPcmProbe> probed;  // the last probe that opened the device
    };

    void refresh();  // with mutex_ held
    Entry* present(DeviceId device);  // with mutex_ held; null when not listed
    Entry* stillThere(DeviceId device);  // the same, and its card is still plugged in
    std::optional<DeviceId> idFor(const std::string& cardId, int device);
    void readMixer(const Entry& entry, OutputDevice& device);

    std::shared_ptr<AlsaCardSource> source_;
    const DeviceId firstId_;
    const DeviceId lastId_;
    const AlsaOutputOptions options_;

    std::mutex mutex_;
    bool enumerated_ = false;
    std::map<DeviceId, Entry> entries_;
    std::vector<DeviceId> order_;  // the last enumeration, in card and device order
    std::map<std::pair<std::string, int>, DeviceId> ids_;
    DeviceId nextId_;  // 0 once the range is used up
};
