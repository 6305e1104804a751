/*
 * Answers the card queries from a list held in memory instead of from hardware. Each call searches
 * `machine` afresh, so an edit between two calls shows in the next answer. Searches by number go
 * through cardAt() and deviceAt(), where the first match wins; a miss becomes -ENODEV, or an empty
 * list for the mixer.
 */
#include "AlsaDescribedCardSource.h"

#include <algorithm>
#include <cerrno>

// The pointer leads into `machine` and holds only until that vector or the card's device list is
// changed.
AlsaDescribedCardSource::Card* AlsaDescribedCardSource::cardAt(int index) {
    const auto it = std::find_if(machine.begin(), machine.end(), [index](const Card& c) { return c.index == index; });
    return it != machine.end() ? &*it : nullptr;
}

AlsaDescribedCardSource::Device* AlsaDescribedCardSource::deviceAt(int card, int device) {
    Card* c = cardAt(card);
    if (c == nullptr)
        return nullptr;
    const auto it =
        std::find_if(c->devices.begin(), c->devices.end(), [device](const Device& d) { return d.device == device; });
    return it != c->devices.end() ? &*it : nullptr;
}

std::vector<AlsaCard> AlsaDescribedCardSource::cards() {
    std::vector<AlsaCard> result;
    for (const Card& card : machine) {
        AlsaCard entry{card.index, card.id, card.name, {}};
        for (const Device& device : card.devices)
            entry.playback.push_back({device.device, device.name});
        result.push_back(std::move(entry));
    }
    return result;
}

int AlsaDescribedCardSource::cardIndex(const std::string& id) {
    for (const Card& card : machine) {
        if (card.id == id)
            return card.index;
    }
    return -ENODEV;
}

AlsaPcmProbe AlsaDescribedCardSource::probe(int card, int device, const std::vector<uint32_t>& rates) {
    Device* d = deviceAt(card, device);
    if (d == nullptr)
        return AlsaPcmProbe{-ENODEV, 0, {}};
    // Counted before the status is looked at, so a refused probe counts too, while one of an
    // unknown device does not. cardAt() cannot return null here, as deviceAt() has just found the
    // same card.
    probes[cardAt(card)->id + "," + std::to_string(device)] += 1;
    AlsaPcmProbe result{d->probe.status, 0, {}};
    if (result.status != 0)
        return result;
    result.maxChannels = d->probe.maxChannels;
    // Keeps the order of the asked rates: 44100, 48000, 96000 asked of a device that lists 96000,
    // 44100 gives 44100, 96000.
    for (const uint32_t rate : rates) {
        if (std::find(d->probe.rates.begin(), d->probe.rates.end(), rate) != d->probe.rates.end())
            result.rates.push_back(rate);
    }
    return result;
}

std::vector<AlsaMixerControl> AlsaDescribedCardSource::mixer(int card) {
    const Card* c = cardAt(card);
    return c != nullptr ? c->mixer : std::vector<AlsaMixerControl>{};
}

// On a failure status `pcm` is left as the caller passed it.
int AlsaDescribedCardSource::defaultPcm(AlsaDefaultPcm& pcm) {
    if (defaultStatus == 0)
        pcm = defaultPlayback;
    return defaultStatus;
}

int AlsaDescribedCardSource::openPlayback(int card, int device, snd_pcm_t*& pcm) {
    Device* d = deviceAt(card, device);
    if (d == nullptr)
        return -ENODEV;
    if (d->open)
        return d->open(pcm);
    return d->probe.status != 0 ? d->probe.status : -ENODEV;
}
