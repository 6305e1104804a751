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

    // Host ticks from an event's arrival to where it can always be drawn:
    // one period, plus how far a buffer's time stamp leads its callback,
    // plus kEventMargin for the hop from the MIDI thread to the engine.
    // Events drawn at arrival plus this keep their spacing to the sample.
    virtual uint64_t eventLatency() const = 0;

    static constexpr uint64_t kEventMargin = 1'000'000;  // 1 ms
};

// Render thread: hands `callback` the two channel buffers of `frames` frames
// and the host time of their first frame. Packs on the stack: no allocation,
// lock or wait.
inline int32_t renderStereo(KVRenderCallback callback, void* reference, uint64_t firstFrameHostTime,
                            uint32_t frames, float* left, float* right) noexcept {
    const auto bytes = static_cast<uint32_t>(sizeof(float) * frames);
    KVAudioBuffer buffers[2] = {{1, bytes, left}, {1, bytes, right}};
    KVAudioBufferList list{2, buffers};
    const KVAudioTimeStamp stamp{KV_TIMESTAMP_HOST_TIME_VALID, firstFrameHostTime};
    uint32_t flags = 0;
    return callback(reference, &flags, &stamp, 0, frames, &list);
}
