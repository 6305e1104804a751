// Types shared by the platform interfaces.
#pragma once

#include <cstdint>

// Platform calls return a signed 32-bit status, 0 for success. Backends map
// their errors to negative errno values (-16 is a busy device).
using OSStatus = int32_t;
constexpr OSStatus kNoErr = 0;
constexpr OSStatus kParamErr = -50;

using AudioDeviceID = uint32_t;
