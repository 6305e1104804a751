/*
 * Answers questions about the sound cards by opening the matching ALSA interface for the length of
 * one call and reading it out. No state is kept between calls, so each answer reflects the moment
 * it was asked. The Ctl, Pcm and Mixer pointers close their handles on every return path;
 * openPlayback is the exception and passes an open handle on. Failures show up as an empty list, a
 * missing value or a negative errno, depending on the method.
 */
#include "AlsaSystemCardSource.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <memory>

namespace {

std::string hwName(int card) {
    return "hw:" + std::to_string(card);
}

// Card 1, device 3 gives "hw:1,3", which addresses the hardware without alsa-lib's converting
// plugins.
std::string hwName(int card, int device) {
    return "hw:" + std::to_string(card) + "," + std::to_string(device);
}

// unique_ptr calls these deleters for a non-null handle, so early returns need no close of their
// own.
struct CtlClose {
    void operator()(snd_ctl_t* ctl) const { snd_ctl_close(ctl); }
};
struct PcmClose {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
struct MixerClose {
    void operator()(snd_mixer_t* mixer) const { snd_mixer_close(mixer); }
};
using Ctl = std::unique_ptr<snd_ctl_t, CtlClose>;
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;
using Mixer = std::unique_ptr<snd_mixer_t, MixerClose>;

// Null when the card cannot be opened; the callers then pass over that card and go on.
Ctl openCtl(int card) {
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, hwName(card).c_str(), 0) < 0)
        return nullptr;
    return Ctl(ctl);
}

// Places the raw value within the control's own range: with a range of 10 to 74, a value of 58
// gives 48 / 64 = 0.75. The scale is linear in raw steps, not in decibels. An empty range counts
// as no volume, which also avoids dividing by zero.
std::optional<float> volumeOf(snd_mixer_elem_t* elem, snd_mixer_selem_channel_id_t channel) {
    long low = 0;
    long high = 0;
    long value = 0;
    if (snd_mixer_selem_get_playback_volume_range(elem, &low, &high) < 0 || high <= low ||
        snd_mixer_selem_get_playback_volume(elem, channel, &value) < 0)
        return std::nullopt;
    return static_cast<float>(static_cast<double>(value - low) / static_cast<double>(high - low));
}

// True means the channel is switched on, so a muted channel reads false; no value means the switch
// could not be read.
std::optional<bool> switchOf(snd_mixer_elem_t* elem, snd_mixer_selem_channel_id_t channel) {
    int value = 0;
    if (snd_mixer_selem_get_playback_switch(elem, channel, &value) < 0)
        return std::nullopt;
    return value != 0;
}

}  // namespace

std::vector<AlsaCard> AlsaSystemCardSource::cards() {
    std::vector<AlsaCard> result;
    snd_ctl_card_info_t* info = nullptr;
    snd_pcm_info_t* pcmInfo = nullptr;
    // This memory is on the stack until the function returns, so it is taken once here and reused;
    // taking it inside the loop would use more stack with every card.
    snd_ctl_card_info_alloca(&info);
    snd_pcm_info_alloca(&pcmInfo);
    // Starting from -1 asks for the first card, and snd_card_next sets -1 again after the last.
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        const Ctl ctl = openCtl(card);
        if (!ctl || snd_ctl_card_info(ctl.get(), info) < 0)
            continue;
        AlsaCard entry{card, snd_ctl_card_info_get_id(info), snd_ctl_card_info_get_name(info), {}};
        int device = -1;
        while (snd_ctl_pcm_next_device(ctl.get(), &device) == 0 && device >= 0) {
            // The structure carries the question as well as the answer, so device, subdevice and
            // direction are set before the query.
            snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(device));
            snd_pcm_info_set_subdevice(pcmInfo, 0);
            snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_PLAYBACK);
            // Fails for a capture-only device.
            if (snd_ctl_pcm_info(ctl.get(), pcmInfo) < 0)
                continue;
            entry.playback.push_back({device, snd_pcm_info_get_name(pcmInfo)});
        }
        // A card without playback devices is still listed, with an empty playback list.
        result.push_back(std::move(entry));
    }
    return result;
}

int AlsaSystemCardSource::cardIndex(const std::string& id) {
    snd_ctl_card_info_t* info = nullptr;
    snd_ctl_card_info_alloca(&info);
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        const Ctl ctl = openCtl(card);
        // Compares the card's id string, not its display name, and returns the first match. A card
        // that cannot be opened or read counts as no match.
        if (ctl && snd_ctl_card_info(ctl.get(), info) == 0 && id == snd_ctl_card_info_get_id(info))
            return card;
    }
    return -ENODEV;
}

AlsaPcmProbe AlsaSystemCardSource::probe(int card, int device, const std::vector<uint32_t>& rates) {
    AlsaPcmProbe probe;
    snd_pcm_t* raw = nullptr;
    // Non-blocking, so that a device held by another program gives an error at once instead of
    // making the probe wait. The status tells the caller why the other fields are unfilled.
    probe.status = snd_pcm_open(&raw, hwName(card, device).c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (probe.status < 0)
        return probe;
    const Pcm pcm(raw);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // Fills hw with every configuration the device allows; the questions below are put to that
    // full set.
    if (const int err = snd_pcm_hw_params_any(pcm.get(), hw); err < 0) {
        probe.status = err;
        return probe;
    }
    // Keeps alsa-lib's rate conversion out of it, so that the rates found are those the device
    // itself runs at.
    snd_pcm_hw_params_set_rate_resample(pcm.get(), hw, 0);
    unsigned channels = 0;
    if (snd_pcm_hw_params_get_channels_max(hw, &channels) == 0)
        probe.maxChannels = channels;
    for (const uint32_t rate : rates) {
        // Testing does not narrow hw, so one rate does not affect the answer for the next. The
        // final 0 asks for exactly this rate, and the accepted ones keep the caller's order.
        if (snd_pcm_hw_params_test_rate(pcm.get(), hw, rate, 0) == 0)
            probe.rates.push_back(rate);
    }
    return probe;
}

std::vector<AlsaMixerControl> AlsaSystemCardSource::mixer(int card) {
    std::vector<AlsaMixerControl> controls;
    snd_mixer_t* raw = nullptr;
    if (snd_mixer_open(&raw, 0) < 0)
        return controls;
    const Mixer mixer(raw);
    // The order is fixed: the mixer needs a card attached and the simple element class registered
    // before loading can find any elements.
    if (snd_mixer_attach(mixer.get(), hwName(card).c_str()) < 0 ||
        snd_mixer_selem_register(mixer.get(), nullptr, nullptr) < 0 || snd_mixer_load(mixer.get()) < 0)
        return controls;
    for (snd_mixer_elem_t* elem = snd_mixer_first_elem(mixer.get()); elem != nullptr; elem = snd_mixer_elem_next(elem)) {
        if (!snd_mixer_selem_is_active(elem))
            continue;
        const bool volume = snd_mixer_selem_has_playback_volume(elem) != 0;
        const bool onOff = snd_mixer_selem_has_playback_switch(elem) != 0;
        // Drops elements that have nothing to do with playback level, such as capture controls.
        if (!volume && !onOff)
            continue;
        // An element without a right front channel is treated as mono too. Both sides then read
        // the same channel and come out equal, so callers can expect a pair in either case.
        const bool mono = snd_mixer_selem_is_playback_mono(elem) != 0 ||
                          !snd_mixer_selem_has_playback_channel(elem, SND_MIXER_SCHN_FRONT_RIGHT);
        const snd_mixer_selem_channel_id_t left = mono ? SND_MIXER_SCHN_MONO : SND_MIXER_SCHN_FRONT_LEFT;
        const snd_mixer_selem_channel_id_t right = mono ? SND_MIXER_SCHN_MONO : SND_MIXER_SCHN_FRONT_RIGHT;
        AlsaMixerControl control;
        control.name = snd_mixer_selem_get_name(elem);
        control.index = snd_mixer_selem_get_index(elem);
        // A control may have a volume, a switch or both; the part it lacks keeps its initial
        // value.
        if (volume)
            control.volume = {volumeOf(elem, left), volumeOf(elem, right)};
        if (onOff)
            control.on = {switchOf(elem, left), switchOf(elem, right)};
        controls.push_back(std::move(control));
    }
    return controls;
}

int AlsaSystemCardSource::defaultPcm(AlsaDefaultPcm& result) {
    snd_pcm_t* raw = nullptr;
    // The default device can be a chain of plugins, so it has to be opened to learn where it
    // leads. The handle is closed again on return.
    if (const int err = snd_pcm_open(&raw, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); err < 0)
        return err;
    const Pcm pcm(raw);
    snd_pcm_info_t* info = nullptr;
    snd_pcm_info_alloca(&info);
    if (const int err = snd_pcm_info(pcm.get(), info); err < 0)
        return err;
    // A plugin chain reports the card of the hardware it ends on; a sound
    // server's plugin reports none.
    result.card = snd_pcm_info_get_card(info);
    result.device = static_cast<int>(snd_pcm_info_get_device(info));
    return 0;
}

// On success the caller owns the handle and must close it. It stays in non-blocking mode: a write
// to a full buffer returns -EAGAIN rather than waiting.
int AlsaSystemCardSource::openPlayback(int card, int device, snd_pcm_t*& pcm) {
    return snd_pcm_open(&pcm, hwName(card, device).c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
}
