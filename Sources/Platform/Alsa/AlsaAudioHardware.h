// The ALSA cards as audio devices: every playback PCM device of every card,
// named from the card and the device, with the rates 96000 and 192000 where
// the hardware accepts them, the card's mixer for volume and mute, and output
// units that open the hardware device itself at the exact rate.
//
// Device ids are handed out per card id string and device number and stay
// the same for the life of the process, also across re-plugging.
#pragma once

#include "AlsaCardSource.h"
#include "AlsaOutputUnit.h"
#include "AudioHardware.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AlsaAudioHardware final : public AudioHardware {
public:
    AlsaAudioHardware(std::shared_ptr<AlsaCardSource> source, AudioDeviceID firstId, AudioDeviceID lastId,
                      AlsaOutputOptions options = {});

    // Enumerates the cards again: devices seen for the first time (or back
    // after being gone) are probed once; a device that is busy then stays
    // listed with what an earlier probe found, and is probed again next time.
    OSStatus deviceList(std::vector<AudioDeviceID>& devices) override;
    OSStatus outputStreams(AudioDeviceID device, std::vector<uint32_t>& channelsPerStream) override;
    std::optional<std::string> deviceName(AudioDeviceID device) override;
    OSStatus sampleRateRanges(AudioDeviceID device, std::vector<AudioValueRange>& ranges) override;
    // Element 0 is the card's master control; elements 1 and 2 the left and
    // right channel of the master control, or of the headphone control where
    // the master has no control of that kind.
    std::optional<float> volumeScalar(AudioDeviceID device, uint32_t element) override;
    std::optional<bool> mute(AudioDeviceID device, uint32_t element) override;
    // A device of the card the default PCM plays on, when that is a hardware card.
    OSStatus defaultOutputDevice(AudioDeviceID& device) override;
    // The rate the device was asked for or opened at; fails once the device is gone.
    OSStatus nominalSampleRate(AudioDeviceID device, double& rate) override;
    OSStatus setNominalSampleRate(AudioDeviceID device, double rate) override;
    std::optional<std::string> deviceHolder(AudioDeviceID device) override;
    bool hasOutputComponent() override { return true; }
    // Opens the hardware device; a busy one gives -EBUSY.
    OSStatus newOutputUnit(AudioDeviceID device, std::unique_ptr<OutputUnit>& unit) override;
    void sleepMilliseconds(uint32_t milliseconds) override;

private:
    struct Entry {
        std::string cardId;
        int device = 0;
        int cardIndex = -1;
        std::string name;
        bool present = false;
        OSStatus probeStatus = kNoErr;       // of the last probe
        std::optional<AlsaPcmProbe> probed;  // the last probe that opened the device
        std::shared_ptr<AlsaDeviceStatus> status = std::make_shared<AlsaDeviceStatus>();
    };

    void refresh();  // with mutex_ held
    Entry* present(AudioDeviceID device);  // with mutex_ held; null when not listed
    Entry* stillThere(AudioDeviceID device);  // the same, and its card is still plugged in
    std::optional<AudioDeviceID> idFor(const std::string& cardId, int device);
    std::vector<AlsaMixerControl> mixerOf(AudioDeviceID device);

    std::shared_ptr<AlsaCardSource> source_;
    const AudioDeviceID firstId_;
    const AudioDeviceID lastId_;
    const AlsaOutputOptions options_;

    std::mutex mutex_;
    bool enumerated_ = false;
    std::map<AudioDeviceID, Entry> entries_;
    std::vector<AudioDeviceID> order_;  // the last enumeration, in card and device order
    std::map<std::pair<std::string, int>, AudioDeviceID> ids_;
    AudioDeviceID nextId_;  // 0 once the range is used up
};
