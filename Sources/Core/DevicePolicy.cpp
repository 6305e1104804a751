#include "DevicePolicy.h"

#include <algorithm>
#include <cctype>

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool contains(const std::string& haystack, const char* needle) {
    return haystack.find(needle) != std::string::npos;
}

bool listed(const std::vector<AudioDevice>& devices, AudioDeviceID id) {
    return std::any_of(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.id == id; });
}

// The default when it is listed, else the first device, else 0.
AudioDeviceID fallback(const std::vector<AudioDevice>& devices, std::optional<AudioDeviceID> defaultDevice) {
    if (defaultDevice && listed(devices, *defaultDevice))
        return *defaultDevice;
    return devices.empty() ? 0 : devices.front().id;
}

}  // namespace

namespace DevicePolicy {

AudioDeviceID atLaunch(const std::vector<AudioDevice>& devices, const std::optional<std::string>& storedName,
                       std::optional<AudioDeviceID> defaultDevice) {
    const auto named = std::find_if(devices.begin(), devices.end(),
                                    [&](const AudioDevice& d) { return storedName && d.name == *storedName; });
    return named != devices.end() ? named->id : fallback(devices, defaultDevice);
}

std::optional<AudioDeviceID> afterRelist(const std::vector<AudioDevice>& previous,
                                         const std::vector<AudioDevice>& fresh, AudioDeviceID selected,
                                         std::optional<AudioDeviceID> defaultDevice) {
    std::string currentName;
    for (const auto& d : previous) {
        if (d.id == selected) {
            currentName = lower(d.name);
            break;
        }
    }
    const bool speakersSelected = contains(currentName, "speakers") &&
                                  (contains(currentName, "macbook") || contains(currentName, "built-in") ||
                                   contains(currentName, "internal"));
    if (speakersSelected) {
        for (const auto& d : fresh) {
            if (lower(d.name) != "external headphones")
                continue;
            const bool isNew = std::none_of(previous.begin(), previous.end(), [&](const AudioDevice& p) {
                return p.id == d.id && p.name == d.name;
            });
            if (isNew)
                return d.id;
            break;
        }
    }
    if (listed(fresh, selected))
        return std::nullopt;
    return fallback(fresh, defaultDevice);
}

}  // namespace DevicePolicy
