// The machine's own sound cards, read through alsa-lib: the control
// interface for cards and devices, the hardware PCM (hw:<card>,<device>) for
// probing and playback, the simple mixer for volume and mute.
#pragma once

#include "AlsaCardSource.h"

class AlsaSystemCardSource final : public AlsaCardSource {
public:
    std::vector<AlsaCard> cards() override;
    int cardIndex(const std::string& id) override;
    AlsaPcmProbe probe(int card, int device, const std::vector<uint32_t>& rates) override;
    std::vector<AlsaMixerControl> mixer(int card) override;
    // Opens "default" for a moment and asks which card it plays on.
    int defaultPcm(AlsaDefaultPcm& pcm) override;
    int openPlayback(int card, int device, snd_pcm_t*& pcm) override;
};
