// The render callback the line calls once per buffer. Render thread only.
#include "KVEngineRecord.h"

#include <cstring>
#include <ctime>

namespace kv {

uint64_t hostTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so the sum is done in 64 bits: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace kv

extern "C" {

int32_t kv_audio_callback(void* reference, uint32_t* /*actionFlags*/, const KVAudioTimeStamp* timeStamp,
                          uint32_t /*busNumber*/, uint32_t frames, KVAudioBufferList* buffers) {
    if (buffers == nullptr || buffers->numberBuffers == 0 || buffers->buffers == nullptr)
        return KV_STATUS_PARAM_ERROR;
    KVAudioBuffer* list = buffers->buffers;
    // Only two separate, non-null channel buffers are drawn; a single interleaved buffer ends in
    // the silence below.
    if (buffers->numberBuffers == 2 && list[0].data != nullptr && list[1].data != nullptr) {
        const bool valid = timeStamp != nullptr && (timeStamp->flags & KV_TIMESTAMP_HOST_TIME_VALID) != 0;
        // Without a valid stamp the buffer is taken to start now, so that queued due times still
        // have something to be compared with.
        const uint64_t hostTime = valid ? timeStamp->hostTime : kv::hostTimeNow();
        auto* engine = static_cast<KVEngine*>(reference);
        auto* left = static_cast<float*>(list[0].data);
        auto* right = static_cast<float*>(list[1].data);
        kv_render(engine, left, right, frames, hostTime);
        // Acquire pairs with the release in kv_set_tap, so the tap's fields are visible here. The
        // pointer is loaded once: a removal after the test cannot turn it null before the call.
        if (const KVTap* tap = engine->tap.load(std::memory_order_acquire))
            tap->drawn(tap->context, left, right, frames);
        return KV_STATUS_OK;
    }
    // A layout we cannot draw into: silence, and the engine does not move.
    for (uint32_t b = 0; b < buffers->numberBuffers; ++b) {
        if (list[b].data != nullptr)
            std::memset(list[b].data, 0, list[b].dataByteSize);
    }
    return KV_STATUS_PARAM_ERROR;
}

KVRenderCallback kv_callback(void) {
    return &kv_audio_callback;
}

}  // extern "C"
