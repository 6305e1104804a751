// Fails when the ALSA render thread allocates, frees, locks a mutex or sleeps
// once it renders: this executable interposes those functions and counts the
// calls the render thread makes from its first buffer until the test stops
// it. alsa-lib's own locking of plugin PCMs is turned off for this run
// (LIBASOUND_THREAD_SAFE=0), as a hardware PCM does not lock.
#include "AlsaOutputUnit.h"
#include "Rendering.h"
#include "VirtualAlsaCard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <thread>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

thread_local bool renderThread = false;
std::atomic<bool> armed{false};
std::atomic<int> violations{0};

void note() {
    if (renderThread && armed.load(std::memory_order_relaxed))
        violations.fetch_add(1, std::memory_order_relaxed);
}

using MutexFn = int (*)(pthread_mutex_t*);
using NanosleepFn = int (*)(const timespec*, timespec*);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec*, timespec*);

// Resolved before main, outside any counted region.
MutexFn realLock = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
MutexFn realTryLock = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
NanosleepFn realNanosleep = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
ClockNanosleepFn realClockNanosleep = reinterpret_cast<ClockNanosleepFn>(dlsym(RTLD_NEXT, "clock_nanosleep"));

}  // namespace

extern "C" {
void* malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (p != nullptr)
        note();
    __libc_free(p);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    note();
    *out = __libc_memalign(alignment, n);
    return *out != nullptr ? 0 : 12;
}
void* aligned_alloc(size_t alignment, size_t n) {
    note();
    return __libc_memalign(alignment, n);
}
int pthread_mutex_lock(pthread_mutex_t* m) {
    note();
    return realLock(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    note();
    return realTryLock(m);
}
int nanosleep(const timespec* request, timespec* remaining) {
    note();
    return realNanosleep(request, remaining);
}
int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining) {
    note();
    return realClockNanosleep(clock, flags, request, remaining);
}
}

namespace {

// Marks the render thread at its first buffer.
int32_t markingCallback(void* reference, uint32_t* flags, const KVAudioTimeStamp* stamp, uint32_t bus,
                        uint32_t frames, KVAudioBufferList* buffers) {
    renderThread = true;
    return kv_audio_callback(reference, flags, stamp, bus, frames, buffers);
}

TEST(AlsaRenderSafety, TheRenderLoopNeitherAllocatesNorLocksNorSleepsThroughUnderruns) {
    ASSERT_NE(realLock, nullptr);
    VirtualAlsaCard::Config config;
    config.formats = {SND_PCM_FORMAT_S24_3LE};
    config.delay = 400;
    config.frameLimit = 60000;
    config.underrunsAt = {5000, 20000, 40000};
    VirtualAlsaCard card(config);
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(card.open(pcm), kNoErr);
    AlsaOutputUnit unit(pcm, 1, std::make_shared<AlsaDeviceStatus>(), AlsaOutputOptions{.realtimePriority = false});
    EnginePtr engine = makeEngine(96000);
    for (int i = 0; i < 40; ++i)
        enqueue(engine.get(), {0x90, 0x3C, 0x64});
    ASSERT_EQ(unit.setStreamFormat(StreamFormat{96000.0, 2}), kNoErr);
    ASSERT_EQ(unit.setRenderCallback(&markingCallback, engine.get()), kNoErr);
    ASSERT_EQ(unit.initialize(), kNoErr);
    violations.store(0);
    armed.store(true);
    ASSERT_EQ(unit.start(), kNoErr);
    ASSERT_TRUE(card.waitUntilDone());
    armed.store(false);
    unit.stop();
    EXPECT_EQ(card.underrunsReported(), 3u);
    EXPECT_EQ(unit.underruns(), 3u);
    EXPECT_EQ(kv_pending(engine.get()), 0u);
    EXPECT_EQ(violations.load(), 0);
}

}  // namespace
