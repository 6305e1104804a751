// Sound cards as a test describes them: what enumeration shows, what a probe
// of each device finds, the mixer, the default PCM, and how a device opens
// (a PCM of alsa-lib's user-space plugins, or a refusal such as -EBUSY).
// A test edits `machine` to plug, unplug, occupy or renumber cards.
#pragma once

#include "AlsaCardSource.h"

#include <functional>
#include <map>

class AlsaDescribedCardSource final : public AlsaCardSource {
public:
    struct Device {
        int device = 0;
        std::string name;
        AlsaPcmProbe probe;
        // Opens the device for playback; absent: it opens with probe.status
        // when that is a failure, else with -ENODEV.
        std::function<int(snd_pcm_t*&)> open;
    };
    struct Card {
        int index = 0;
        std::string id;
        std::string name;
        std::vector<Device> devices;
        std::vector<AlsaMixerControl> mixer;
    };

    std::vector<Card> machine;
    int defaultStatus = 0;
    AlsaDefaultPcm defaultPlayback;

    // Probes made so far, per card id and device ("PCH,0").
    std::map<std::string, int> probes;

    std::vector<AlsaCard> cards() override;
    int cardIndex(const std::string& id) override;
    AlsaPcmProbe probe(int card, int device, const std::vector<uint32_t>& rates) override;
    std::vector<AlsaMixerControl> mixer(int card) override;
    int defaultPcm(AlsaDefaultPcm& pcm) override;
    int openPlayback(int card, int device, snd_pcm_t*& pcm) override;

private:
    Card* cardAt(int index);
    Device* deviceAt(int card, int device);
};
