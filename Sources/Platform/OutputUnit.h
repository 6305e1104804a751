// A hardware output unit: pulls two non-interleaved 32-bit float channels
// from a render callback on its own real-time thread.
#pragma once

#include "PlatformTypes.h"
#include "TransportCore.h"

struct StreamFormat {
    double sampleRate = 0.0;
    uint32_t channelsPerFrame = 2;  // 32-bit float, packed, non-interleaved
};

class OutputUnit {
public:
    // Disposing: the destructor. It returns only when no callback runs.
    virtual ~OutputUnit() = default;

    virtual OSStatus setDevice(AudioDeviceID device) = 0;
    virtual OSStatus setStreamFormat(const StreamFormat& format) = 0;
    virtual OSStatus setRenderCallback(KVRenderCallback callback, void* reference) = 0;
    virtual OSStatus initialize() = 0;
    virtual OSStatus start() = 0;
    // Returns only when no callback runs any longer and none will start.
    virtual OSStatus stop() = 0;
    virtual OSStatus uninitialize() = 0;
};
