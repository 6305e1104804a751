/*
 * Picks a device id from the lists handed in and keeps no state between calls. Launch matches by
 * stored name, while a relist matches by id and compares the list before and after. Both end in
 * the same fallback, which yields 0 for an empty list.
 */
#include "DevicePolicy.h"

#include <algorithm>
#include <cctype>

namespace {

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, so bytes of a name above 127
    // pass through unsigned char first.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool contains(const std::string& haystack, const char* needle) {
    return haystack.find(needle) != std::string::npos;
}

const AudioDevice* find(const std::vector<AudioDevice>& devices, DeviceId id) {
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.id == id; });
    return it != devices.end() ? &*it : nullptr;
}

// The backend's word on the active output decides; names only where it has none.
bool playsOnSpeakers(const AudioDevice& d) {
    if (d.output != OutputForm::unknown)
        return d.output == OutputForm::speakers;
    const std::string name = lower(d.name);
    return contains(name, "speakers") && (contains(name, "built-in") || contains(name, "internal"));
}

bool playsOnHeadphones(const AudioDevice& d) {
    if (d.output != OutputForm::unknown)
        return d.output == OutputForm::headphones || d.output == OutputForm::headset;
    const std::string name = lower(d.name);
    return contains(name, "headphone") || contains(name, "headset");
}

// The default when it is listed, else the first device, else 0.
DeviceId fallback(const std::vector<AudioDevice>& devices, std::optional<DeviceId> defaultDevice) {
    if (defaultDevice && find(devices, *defaultDevice) != nullptr)
        return *defaultDevice;
    return devices.empty() ? 0 : devices.front().id;
}

}  // namespace

namespace DevicePolicy {

DeviceId atLaunch(const std::vector<AudioDevice>& devices, const std::optional<std::string>& storedName,
                       std::optional<DeviceId> defaultDevice) {
    // Without a stored name nothing matches and the fallback decides; of several devices with that
    // name the first listed wins.
    const auto named = std::find_if(devices.begin(), devices.end(),
                                    [&](const AudioDevice& d) { return storedName && d.name == *storedName; });
    return named != devices.end() ? named->id : fallback(devices, defaultDevice);
}

std::optional<DeviceId> afterRelist(const std::vector<AudioDevice>& previous,
                                         const std::vector<AudioDevice>& fresh, DeviceId selected,
                                         std::optional<DeviceId> defaultDevice) {
    const AudioDevice* was = find(previous, selected);
    const AudioDevice* now = find(fresh, selected);
    // A selected sink whose own port moved to the jack already plays on the headphones.
    if (was != nullptr && playsOnSpeakers(*was) && !(now != nullptr && playsOnHeadphones(*now))) {
        // Runs before the check that the selection is still listed, so new headphones win over
        // speakers that stayed. New means that this id was not headphones under the same name
        // before: with speakers 3 selected, an added headset 7 gives 7, but a headset 7 that was
        // already listed is passed over.
        for (const auto& d : fresh) {
            const AudioDevice* before = find(previous, d.id);
            if (playsOnHeadphones(d) && !(before != nullptr && before->name == d.name && playsOnHeadphones(*before)))
                return d.id;
        }
    }
    if (now != nullptr)
        return std::nullopt;
    return fallback(fresh, defaultDevice);
}

}  // namespace DevicePolicy
