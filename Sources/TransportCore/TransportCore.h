// The signal engine: a lock-free byte queue and a renderer that draws each
// queued byte as a 31250-baud serial frame into two audio channels.
//
// Threading contract (one producer, one consumer):
//   producer (the transport's serial queue): kv_enqueue, kv_panic, kv_configure,
//     kv_set_pulse_strategy, kv_set_message_interval, kv_set_tap
//   consumer (the audio render thread): kv_render, kv_audio_callback
//   any thread while the record exists: kv_pending, kv_dropped, kv_transmitted,
//     kv_in_flight, kv_panic_transmitted, kv_flushed, kv_panic_pending
// Nothing here allocates, locks or waits after kv_create.
#ifndef KELVANE_TRANSPORTCORE_H
#define KELVANE_TRANSPORTCORE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One queued serial byte. hostTime 0 means "as soon as possible".
typedef struct KVByte {
    uint8_t byte;
    bool messageEnd;
    uint64_t hostTime;
} KVByte;

typedef struct KVEngine KVEngine;

enum { KV_RING_SIZE = 65536, KV_PANIC_BYTES = 144 };

// Render time stamp handed to the callback by the line.
enum { KV_TIMESTAMP_HOST_TIME_VALID = 2 };
typedef struct KVAudioTimeStamp {
    uint32_t flags;
    uint64_t hostTime;
} KVAudioTimeStamp;

typedef struct KVAudioBuffer {
    uint32_t numberChannels;
    uint32_t dataByteSize;
    void* data;
} KVAudioBuffer;

typedef struct KVAudioBufferList {
    uint32_t numberBuffers;
    KVAudioBuffer* buffers;
} KVAudioBufferList;

enum { KV_STATUS_OK = 0, KV_STATUS_PARAM_ERROR = -50 };

typedef int32_t (*KVRenderCallback)(void* reference, uint32_t* actionFlags,
                                    const KVAudioTimeStamp* timeStamp, uint32_t busNumber,
                                    uint32_t frames, KVAudioBufferList* buffers);

// Any thread. Null when sampleRate < 31250, hostTicksPerSecond <= 0 (or not a
// number) or memory is short.
KVEngine* kv_create(uint32_t sampleRate, double hostTicksPerSecond);
// Any thread, once no renderer can reach the record any more. Null is accepted.
void kv_destroy(KVEngine* engine);
// Any thread, while neither producer nor renderer uses the record. Returns it to the state kv_create left
// it in (same rate and tick rate) without allocating: the queue, counters, settings and line start afresh.
void kv_reset(KVEngine* engine);

// Producer. Settings are clamped, never refused.
void kv_configure(KVEngine* engine, float amplitude, bool reversed, uint32_t idleBits);
void kv_set_pulse_strategy(KVEngine* engine, uint32_t code);
void kv_set_message_interval(KVEngine* engine, double milliseconds);

// Something that sees each buffer kv_audio_callback has drawn, on the render
// thread, after the drawing: it must not allocate, lock or wait. It never
// changes what was drawn.
typedef struct KVTap {
    void (*drawn)(void* context, const float* left, const float* right, uint32_t frames);
    void* context;
} KVTap;

// Producer. Null removes the tap. The caller keeps `tap` alive while any
// render may still reach it.
void kv_set_tap(KVEngine* engine, const KVTap* tap);

// Producer. Queues the whole batch or nothing; a refused batch counts as dropped.
bool kv_enqueue(KVEngine* engine, const KVByte* bytes, uint32_t count);

// Producer. Flushes what is queued now and sends the 144-byte Panic sequence.
void kv_panic(KVEngine* engine);

// Any thread. Every byte queued is pending, in flight (being drawn: 0 or 1),
// transmitted, or flushed by a Panic; kv_transmitted includes the Panic
// sequences' bytes, which kv_panic_transmitted counts on their own.
uint32_t kv_pending(const KVEngine* engine);
uint32_t kv_in_flight(const KVEngine* engine);
uint64_t kv_dropped(const KVEngine* engine);
uint64_t kv_transmitted(const KVEngine* engine);
uint64_t kv_panic_transmitted(const KVEngine* engine);
uint64_t kv_flushed(const KVEngine* engine);
bool kv_panic_pending(const KVEngine* engine);

// Render thread. Writes every element 0..frames-1 of both channels.
void kv_render(KVEngine* engine, float* left, float* right, uint32_t frames, uint64_t hostTime);

// Render thread. The entry point the line calls, with the record as reference.
int32_t kv_audio_callback(void* reference, uint32_t* actionFlags, const KVAudioTimeStamp* timeStamp,
                          uint32_t busNumber, uint32_t frames, KVAudioBufferList* buffers);
KVRenderCallback kv_callback(void);

#ifdef __cplusplus
}
#endif

#endif
