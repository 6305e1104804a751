/*
 * Answers device, rate, volume and mute queries for ALSA playback devices and creates their output
 * units. deviceList() enumerates through refresh(), which fills entries_; the other queries look a
 * device up there and enumerate only if that never happened. Calls that depend on the card still
 * being plugged in go through stillThere(), the rest through present(). Each entry also owns a
 * status object that the rate calls use and that is handed to the output units, so both sides
 * share it. mutex_ guards the entries, not the contents of that status, which are atomics.
 */
#include "AlsaAudioHardware.h"

#include "AlsaDeviceHolder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

// The adapter's rates: the only ones worth opening a device to test.
const std::vector<uint32_t> kProbedRates = {96000, 192000};

// Both codes mean that the device exists but cannot be had right now; outputStreams() still
// reports such a device.
bool busy(OSStatus status) {
    return status == -EBUSY || status == -EAGAIN;
}

std::string deviceNameOf(const AlsaCard& card, const AlsaPcmDevice& pcm) {
    const std::string cardName = card.name.empty() ? card.id : card.name;
    return cardName + ": " + (pcm.name.empty() ? "device " + std::to_string(pcm.device) : pcm.name);
}

// Only index 0 is considered, so a second control of the same name is passed over. The returned
// pointer is valid only as long as the caller's vector.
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

bool hasVolume(const AlsaMixerControl* control) {
    return control != nullptr && (control->volume[0] || control->volume[1]);
}

bool hasSwitch(const AlsaMixerControl* control) {
    return control != nullptr && (control->on[0] || control->on[1]);
}

}  // namespace

AlsaAudioHardware::AlsaAudioHardware(std::shared_ptr<AlsaCardSource> source, AudioDeviceID firstId,
                                     AudioDeviceID lastId, AlsaOutputOptions options)
    : source_(std::move(source)), firstId_(firstId), lastId_(lastId), options_(options), nextId_(firstId) {}

// The pair of card id and device number is the identity; the card index is not part of it, since
// it can change. Once the range is used up, new devices get no id and refresh() leaves them out,
// while known ones keep theirs.
std::optional<AudioDeviceID> AlsaAudioHardware::idFor(const std::string& cardId, int device) {
    const auto key = std::make_pair(cardId, device);
    if (const auto it = ids_.find(key); it != ids_.end())
        return it->second;
    if (nextId_ < firstId_ || nextId_ > lastId_)
        return std::nullopt;
    const AudioDeviceID id = nextId_++;
    // With a range of 20 to 21, handing out 21 sets nextId_ to 0, which the range check above then
    // refuses.
    if (id == lastId_)
        nextId_ = 0;  // the range is used up
    ids_[key] = id;
    Entry& entry = entries_[id];
    entry.cardId = cardId;
    entry.device = device;
    return id;
}

// The caller holds mutex_. Ids are collected in the order of cards and devices, and that order
// becomes order_, which deviceList() returns and defaultOutputDevice() searches.
void AlsaAudioHardware::refresh() {
    std::vector<AudioDeviceID> seen;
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
                entry.probeStatus = probe.status;
                // Only a successful probe is stored, so a failed one is repeated at the next
                // enumeration.
                if (probe.status == kNoErr)
                    entry.probed = std::move(probe);
            }
            seen.push_back(*id);
        }
    }
    for (auto& [id, entry] : entries_) {
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) {
            // The entry stays in the map, because its id must remain valid if the device returns;
            // only its probe is dropped.
            entry.present = false;
            entry.probed.reset();
        }
    }
    order_ = std::move(seen);
    enumerated_ = true;
}

AlsaAudioHardware::Entry* AlsaAudioHardware::present(AudioDeviceID device) {
    if (!enumerated_)
        refresh();
    const auto it = entries_.find(device);
    return it != entries_.end() && it->second.present ? &it->second : nullptr;
}

// Also corrects the entry when the card has vanished or moved, so later calls see the change
// without a new enumeration. The probe is dropped in both cases, since it may no longer fit the
// hardware.
AlsaAudioHardware::Entry* AlsaAudioHardware::stillThere(AudioDeviceID device) {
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

OSStatus AlsaAudioHardware::deviceList(std::vector<AudioDeviceID>& devices) {
    const std::lock_guard lock(mutex_);
    refresh();
    devices = order_;
    return kNoErr;
}

OSStatus AlsaAudioHardware::outputStreams(AudioDeviceID device, std::vector<uint32_t>& channelsPerStream) {
    const std::lock_guard lock(mutex_);
    const Entry* entry = present(device);
    if (entry == nullptr)
        return -ENODEV;
    // Each device counts as one stream that carries all its channels.
    if (entry->probed) {
        channelsPerStream = {entry->probed->maxChannels};
        return kNoErr;
    }
    // Busy since we first saw it: it stays listed; a playback device of a
    // card is stereo as a rule, and the open will tell.
    if (busy(entry->probeStatus)) {
        channelsPerStream = {2};
        return kNoErr;
    }
    // A probe dropped by stillThere() after a successful one leaves kNoErr behind; that case gives
    // -ENODEV until the next deviceList() probes again.
    return entry->probeStatus != kNoErr ? entry->probeStatus : -ENODEV;
}

std::optional<std::string> AlsaAudioHardware::deviceName(AudioDeviceID device) {
    const std::lock_guard lock(mutex_);
    const Entry* entry = present(device);
    return entry != nullptr ? std::optional(entry->name) : std::nullopt;
}

// A device without a probe gives success with an empty list, not an error: its rates are unknown.
OSStatus AlsaAudioHardware::sampleRateRanges(AudioDeviceID device, std::vector<AudioValueRange>& ranges) {
    const std::lock_guard lock(mutex_);
    const Entry* entry = present(device);
    if (entry == nullptr)
        return -ENODEV;
    ranges.clear();
    if (entry->probed) {
        for (const uint32_t rate : entry->probed->rates)
            ranges.push_back({static_cast<double>(rate), static_cast<double>(rate)});
    }
    return kNoErr;
}

// Takes no lock itself, so the caller must hold mutex_. The mixer is read anew at each call, and
// an unlisted device gives an empty list, in which the lookups find nothing.
std::vector<AlsaMixerControl> AlsaAudioHardware::mixerOf(AudioDeviceID device) {
    const Entry* entry = present(device);
    return entry != nullptr ? source_->mixer(entry->cardIndex) : std::vector<AlsaMixerControl>{};
}

std::optional<float> AlsaAudioHardware::volumeScalar(AudioDeviceID device, uint32_t element) {
    const std::lock_guard lock(mutex_);
    const std::vector<AlsaMixerControl> controls = mixerOf(device);
    const AlsaMixerControl* main = master(controls);
    // Element 0 never falls back to the headphone control; callers get no value and can ask for
    // elements 1 and 2 instead.
    if (element == 0) {
        if (!hasVolume(main))
            return std::nullopt;
        // The weaker channel: the line needs both.
        const float left = main->volume[0].value_or(1.0f);
        // An unset channel counts as full volume, so it cannot win the minimum: 0.4 and unset give
        // 0.4.
        const float right = main->volume[1].value_or(1.0f);
        return std::min(left, right);
    }
    if (element > 2)
        return std::nullopt;
    const AlsaMixerControl* channels = hasVolume(main) ? main : headphone(controls);
    // Elements 1 and 2 map to array slots 0 and 1. The result is also empty when the control lacks
    // that channel.
    return channels != nullptr ? channels->volume[element - 1] : std::nullopt;
}

std::optional<bool> AlsaAudioHardware::mute(AudioDeviceID device, uint32_t element) {
    const std::lock_guard lock(mutex_);
    const std::vector<AlsaMixerControl> controls = mixerOf(device);
    const AlsaMixerControl* main = master(controls);
    if (element == 0) {
        if (!hasSwitch(main))
            return std::nullopt;
        // The switches say "on", mute is the opposite. One channel off mutes the whole, and an
        // unset one counts as on: on and off give true, on and unset give false.
        return !main->on[0].value_or(true) || !main->on[1].value_or(true);
    }
    if (element > 2)
        return std::nullopt;
    const AlsaMixerControl* channels = hasSwitch(main) ? main : headphone(controls);
    if (channels == nullptr || !channels->on[element - 1])
        return std::nullopt;
    return !*channels->on[element - 1];
}

// Looks for the very device of the default PCM, then settles for the first one listed on the same
// card. The output argument is written only on success.
OSStatus AlsaAudioHardware::defaultOutputDevice(AudioDeviceID& device) {
    const std::lock_guard lock(mutex_);
    AlsaDefaultPcm pcm;
    if (const OSStatus status = source_->defaultPcm(pcm); status != kNoErr)
        return status;
    if (pcm.card < 0)
        return -ENODEV;
    if (!enumerated_)
        refresh();
    std::optional<AudioDeviceID> first;
    for (const AudioDeviceID id : order_) {
        const Entry& entry = entries_.at(id);
        if (!entry.present || entry.cardIndex != pcm.card)
            continue;
        if (entry.device == pcm.device) {
            device = id;
            return kNoErr;
        }
        if (!first)
            first = id;
    }
    if (!first)
        return -ENODEV;
    device = *first;
    return kNoErr;
}

OSStatus AlsaAudioHardware::nominalSampleRate(AudioDeviceID device, double& rate) {
    const std::lock_guard lock(mutex_);
    const Entry* entry = stillThere(device);
    // A lost device fails even while its card is plugged in, until setNominalSampleRate() clears
    // the flag.
    if (entry == nullptr || entry->status->lost.load())
        return -ENODEV;
    const double nominal = entry->status->nominalRate.load();
    // Written as a negation so that NaN is caught along with zero: no rate has been set yet.
    if (!(nominal > 0.0))
        return -ENODATA;
    rate = nominal;
    return kNoErr;
}

OSStatus AlsaAudioHardware::setNominalSampleRate(AudioDeviceID device, double rate) {
    const std::lock_guard lock(mutex_);
    Entry* entry = stillThere(device);
    if (entry == nullptr)
        return -ENODEV;
    // Lets through whole numbers from 1 to the largest uint32_t, which keeps the cast below
    // defined. NaN fails the first test, 44100.5 the second.
    if (!(rate >= 1.0) || rate != std::floor(rate) || rate > 4294967295.0)
        return -EINVAL;
    const auto hz = static_cast<uint32_t>(rate);
    // Refused only on the hardware's own word; an unprobed rate is left to the open.
    if (entry->probed && std::find(kProbedRates.begin(), kProbedRates.end(), hz) != kProbedRates.end() &&
        std::find(entry->probed->rates.begin(), entry->probed->rates.end(), hz) == entry->probed->rates.end())
        return -EINVAL;
    // The rate is only recorded in the shared status; no device is switched to it here. Clearing
    // the lost flag lets nominalSampleRate() answer again.
    entry->status->lost.store(false);
    entry->status->nominalRate.store(rate);
    return kNoErr;
}

// Copies the two numbers under the lock and searches for the holder after releasing it, so a slow
// search does not hold up other calls.
std::optional<std::string> AlsaAudioHardware::deviceHolder(AudioDeviceID device) {
    int card = -1;
    int pcm = 0;
    {
        const std::lock_guard lock(mutex_);
        const Entry* entry = stillThere(device);
        if (entry == nullptr || entry->cardIndex < 0)
            return std::nullopt;
        card = entry->cardIndex;
        pcm = entry->device;
    }
    return alsaDeviceHolder(alsaPlaybackDeviceFile(card, pcm));
}

// Opens the device under the lock and leaves the caller's unit untouched on every failure.
OSStatus AlsaAudioHardware::newOutputUnit(AudioDeviceID device, std::unique_ptr<OutputUnit>& unit) {
    const std::lock_guard lock(mutex_);
    Entry* entry = stillThere(device);
    if (entry == nullptr)
        return -ENODEV;
    snd_pcm_t* pcm = nullptr;
    if (const OSStatus status = source_->openPlayback(entry->cardIndex, entry->device, pcm); status != kNoErr)
        return status;
    if (pcm == nullptr)
        return -ENODEV;
    // The unit gets the entry's own status object, not a fresh one, so what it reads or writes
    // there is what the rate calls see.
    unit = std::make_unique<AlsaOutputUnit>(pcm, device, entry->status, options_);
    return kNoErr;
}

// Takes no lock, so other threads can use the devices during the sleep.
void AlsaAudioHardware::sleepMilliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
