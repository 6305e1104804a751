// Which output device the adapter uses: the one the user chose while it is
// listed, headphones plugged in while the built-in speakers play (a new
// headphone or headset device; a card whose own port moves to its headphone
// jack simply stays chosen), otherwise the desktop's default or the first
// device. What a device plays through is the backend's word where it has one
// (the active port, the form factor), else the device's name.
#pragma once

#include "AudioOutputEngine.h"

#include <optional>
#include <string>
#include <vector>

namespace DevicePolicy {

// At launch: the device stored by name, else the default, else the first; 0 when none is listed.
DeviceId atLaunch(const std::vector<AudioDevice>& devices, const std::optional<std::string>& storedName,
                       std::optional<DeviceId> defaultDevice);

// After the list changed from `previous` to `fresh` with `selected` chosen:
// the device to select now, or nothing to keep the selection.
std::optional<DeviceId> afterRelist(const std::vector<AudioDevice>& previous,
                                         const std::vector<AudioDevice>& fresh, DeviceId selected,
                                         std::optional<DeviceId> defaultDevice);

}  // namespace DevicePolicy
