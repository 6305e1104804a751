/*
 * Presents ALSA playback devices as outputs and opens lines on them. refresh() walks the cards,
 * gives each device an id through idFor() and keeps the probe results in entries_; the public
 * methods answer from there under mutex_. devices() enumerates every time, while defaultDevice()
 * and openLine() do so only if nothing was enumerated before. openLine() also looks up the card's
 * current index, since cards can be unplugged or renumbered between enumerations.
 */
#include "AlsaAudioBackend.h"

#include "AlsaDeviceHolder.h"

#include <algorithm>
#include <cerrno>

namespace {

// The adapter's rates: the only ones worth opening a device to test.
const std::vector<uint32_t> kProbedRates = {96000, 192000};

// Statuses are negative errno values, hence the minus signs.
bool busy(int status) {
    return status == -EBUSY || status == -EAGAIN;
}

// Falls back twice: a card without a name shows its id, a PCM without one its number. Id "PCH" and
// device 3, both unnamed, give "PCH: device 3".
std::string deviceNameOf(const AlsaCard& card, const AlsaPcmDevice& pcm) {
    const std::string cardName = card.name.empty() ? card.id : card.name;
    return cardName + ": " + (pcm.name.empty() ? "device " + std::to_string(pcm.device) : pcm.name);
}

// The order of the controls decides, not that of the names, and names must match exactly. The
// result points into the vector, so the vector has to outlive it.
const AlsaMixerControl* findControl(const std::vector<AlsaMixerControl>& controls,
                                    std::initializer_list<std::string_view> names) {
    for (const auto& control : controls) {
        if (control.index == 0 && std::find(names.begin(), names.end(), control.name) != names.end())
            return &control;
    }
    return nullptr;
}

const AlsaMixerControl* master(const std::vector<AlsaMixerControl>& controls) {
    return findControl(controls, {"Master"});
}

const AlsaMixerControl* headphone(const std::vector<AlsaMixerControl>& controls) {
    return findControl(controls, {"Headphone", "Headphones"});
}

// One channel with a value is enough; the other may be unset.
bool hasVolume(const AlsaMixerControl* control) {
    return control != nullptr && (control->volume[0] || control->volume[1]);
}

bool hasSwitch(const AlsaMixerControl* control) {
    return control != nullptr && (control->on[0] || control->on[1]);
}

}  // namespace

AlsaAudioBackend::AlsaAudioBackend(std::shared_ptr<AlsaCardSource> source, DeviceId firstId, DeviceId lastId,
                                   AlsaOutputOptions options)
    : source_(std::move(source)), firstId_(firstId), lastId_(lastId), options_(options), nextId_(firstId) {}

// Gives a known pair its old id and a new pair the next free one. With a range of 10 to 11, two
// devices get 10 and 11; then nextId_ becomes 0, below firstId_, and a third gets nothing.
// Resetting to 0 also covers a lastId_ at the top of the type, where the increment would wrap.
std::optional<DeviceId> AlsaAudioBackend::idFor(const std::string& cardId, int device) {
    const auto key = std::make_pair(cardId, device);
    if (const auto it = ids_.find(key); it != ids_.end())
        return it->second;
    if (nextId_ < firstId_ || nextId_ > lastId_)
        return std::nullopt;
    const DeviceId id = nextId_++;
    if (id == lastId_)
        nextId_ = 0;  // the range is used up
    ids_[key] = id;
    Entry& entry = entries_[id];
    entry.cardId = cardId;
    entry.device = device;
    return id;
}

// Needs mutex_ held. A device with a kept probe is not opened again; one without is probed at each
// call until a probe succeeds.
void AlsaAudioBackend::refresh() {
    std::vector<DeviceId> seen;
    for (const AlsaCard& card : source_->cards()) {
        for (const AlsaPcmDevice& pcm : card.playback) {
            const auto id = idFor(card.id, pcm.device);
            if (!id)
                continue;
            Entry& entry = entries_[*id];
            // New, back after being gone, or renumbered: it may be another
            // piece of hardware under the same id string.
            if (!entry.present || entry.cardIndex != card.index)
                entry.probed.reset();
            entry.cardIndex = card.index;
            entry.name = deviceNameOf(card, pcm);
            entry.present = true;
            if (!entry.probed) {
                AlsaPcmProbe probe = source_->probe(card.index, pcm.device, kProbedRates);
                // The status is kept even on failure, so that devices() can tell a busy device
                // from one that failed otherwise.
                entry.probeStatus = probe.status;
                if (probe.status == 0)
                    entry.probed = std::move(probe);
            }
            seen.push_back(*id);
        }
    }
    // Entries are marked absent, not erased: ids_ still maps to them, and a returning device finds
    // its old id.
    for (auto& [id, entry] : entries_) {
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) {
            entry.present = false;
            entry.probed.reset();
        }
    }
    order_ = std::move(seen);
    enumerated_ = true;
}

AlsaAudioBackend::Entry* AlsaAudioBackend::present(DeviceId device) {
    if (!enumerated_)
        refresh();
    const auto it = entries_.find(device);
    return it != entries_.end() && it->second.present ? &it->second : nullptr;
}

// Asks for the index by card id string, as the stored one may be out of date. If a card moved from
// index 1 to 2, the entry follows and loses its probe, which may describe other hardware. The next
// refresh() sees matching indexes but probes anyway, because the probe is empty.
AlsaAudioBackend::Entry* AlsaAudioBackend::stillThere(DeviceId device) {
    Entry* entry = present(device);
    if (entry == nullptr)
        return nullptr;
    const int index = source_->cardIndex(entry->cardId);
    if (index < 0) {
        entry->present = false;
        entry->probed.reset();
        return nullptr;
    }
    if (index != entry->cardIndex) {
        entry->cardIndex = index;
        entry->probed.reset();
    }
    return entry;
}

// Volume and mute choose their control separately, so the volume can come from the master and the
// mute from the headphone control.
void AlsaAudioBackend::readMixer(const Entry& entry, OutputDevice& device) {
    const std::vector<AlsaMixerControl> controls = source_->mixer(entry.cardIndex);
    const AlsaMixerControl* main = master(controls);
    // The weaker channel: the line needs both.
    const AlsaMixerControl* levels = hasVolume(main) ? main : headphone(controls);
    if (levels != nullptr) {
        for (const auto& channel : levels->volume) {
            // Unset channels are skipped: 0.8 and 0.5 give 0.5, while 0.8 and unset give 0.8.
            if (channel)
                device.volume = device.volume ? std::min(*device.volume, *channel) : *channel;
        }
    }
    const AlsaMixerControl* switches = hasSwitch(main) ? main : headphone(controls);
    if (switches != nullptr) {
        // One channel switched off is enough to count as muted.
        for (const auto& on : switches->on)
            device.muted = device.muted || (on && !*on);
    }
}

std::vector<OutputDevice> AlsaAudioBackend::devices() {
    const std::lock_guard lock(mutex_);
    refresh();
    std::vector<OutputDevice> list;
    for (const DeviceId id : order_) {
        const Entry& entry = entries_.at(id);
        OutputDevice device;
        if (entry.probed) {
            device.channels = entry.probed->maxChannels;
            // A probed rate becomes a range of a single value: 96000 gives {96000, 96000}. A busy
            // device without a probe gets no ranges.
            for (const uint32_t rate : entry.probed->rates)
                device.rates.push_back({rate, rate});
        } else if (busy(entry.probeStatus)) {
            // Busy since we first saw it: it stays listed; a playback device
            // of a card is stereo as a rule, and the open will tell.
            device.channels = 2;
        }
        // Mono devices are left out.
        if (device.channels < 2)
            continue;
        device.id = id;
        // Built from the id string, not the index, so it survives renumbering: "PCH" and 0 give
        // "hw:PCH,0".
        device.systemId = "hw:" + entry.cardId + "," + std::to_string(entry.device);
        device.systemName = device.systemId;
        device.soundServer = "ALSA";
        device.name = entry.name;
        readMixer(entry, device);
        list.push_back(std::move(device));
    }
    return list;
}

// Prefers the exact device and falls back to the card's first listed one. If the default is card
// 1, device 3, and only devices 0 and 7 of that card are listed, device 0 is returned.
std::optional<DeviceId> AlsaAudioBackend::defaultDevice() {
    const std::lock_guard lock(mutex_);
    AlsaDefaultPcm pcm;
    if (source_->defaultPcm(pcm) != 0 || pcm.card < 0)
        return std::nullopt;
    if (!enumerated_)
        refresh();
    std::optional<DeviceId> first;
    for (const DeviceId id : order_) {
        const Entry& entry = entries_.at(id);
        if (!entry.present || entry.cardIndex != pcm.card)
            continue;
        if (entry.device == pcm.device)
            return id;
        if (!first)
            first = id;
    }
    return first;
}

// The lock is held through the open, because entry points into entries_, which another call could
// change.
AudioBackend::Opened AlsaAudioBackend::openLine(DeviceId device, uint32_t rate, RenderCallback renderer) {
    const std::lock_guard lock(mutex_);
    Entry* entry = stillThere(device);
    if (entry == nullptr)
        return {nullptr, errnoError("Open audio output", ENODEV)};
    // Refused only on the hardware's own word; an unprobed rate is left to the open.
    if (entry->probed && std::find(kProbedRates.begin(), kProbedRates.end(), rate) != kProbedRates.end() &&
        std::find(entry->probed->rates.begin(), entry->probed->rates.end(), rate) == entry->probed->rates.end())
        return {nullptr, errnoError("Request " + std::to_string(rate) + " Hz", EINVAL)};
    snd_pcm_t* pcm = nullptr;
    // Success without a handle counts as a failure too, reported as ENODEV.
    if (const int status = source_->openPlayback(entry->cardIndex, entry->device, pcm); status != 0 || pcm == nullptr) {
        // The status is negated because the error takes a positive errno: -EBUSY becomes EBUSY,
        // for which the holder is then looked up.
        const int error = status != 0 ? -status : ENODEV;
        std::string detail;
        if (error == EBUSY) {
            if (const auto holder = alsaDeviceHolder(alsaPlaybackDeviceFile(entry->cardIndex, entry->device)))
                detail = *holder + " holds the device: pick that program's output instead, or end it.";
        }
        return {nullptr, errnoError("Open audio output", error, std::move(detail))};
    }
    PlatformError error;
    // From here pcm is in the hands of AlsaLine::open(); it is not closed here, whether the call
    // succeeds or not.
    auto line = AlsaLine::open(pcm, rate, renderer, options_, error);
    if (!line)
        return {nullptr, std::move(error)};
    return {std::move(line), {}};
}
