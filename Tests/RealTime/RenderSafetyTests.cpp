// Fails when anything on the render path allocates, frees, locks a mutex or
// sleeps: this executable interposes those functions and counts the calls
// made while a render (or a producer-side engine call) is in progress.
#include "Rendering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <random>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

thread_local bool guarded = false;
std::atomic<int> violations{0};

void note() {
    if (guarded)
        violations.fetch_add(1, std::memory_order_relaxed);
}

using MutexFn = int (*)(pthread_mutex_t*);
using NanosleepFn = int (*)(const timespec*, timespec*);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec*, timespec*);

// Resolved before main, outside any guarded region.
MutexFn realLock = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
MutexFn realTryLock = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
NanosleepFn realNanosleep = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
ClockNanosleepFn realClockNanosleep = reinterpret_cast<ClockNanosleepFn>(dlsym(RTLD_NEXT, "clock_nanosleep"));

struct Guard {
    Guard() { guarded = true; }
    ~Guard() { guarded = false; }
};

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
void* aligned_alloc(size_t alignment, size_t n) {
    note();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    note();
    *out = __libc_memalign(alignment, n);
    return *out != nullptr ? 0 : 12;
}
int pthread_mutex_lock(pthread_mutex_t* m) {
    note();
    return realLock(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    note();
    return realTryLock(m);
}
int nanosleep(const timespec* t, timespec* rem) {
    note();
    return realNanosleep(t, rem);
}
int clock_nanosleep(clockid_t c, int flags, const timespec* t, timespec* rem) {
    note();
    return realClockNanosleep(c, flags, t, rem);
}
}

namespace {

TEST(RenderSafety, TheInterposerSeesForbiddenCalls) {
    violations = 0;
    {
        Guard g;
        void* volatile p = std::malloc(16);
        std::free(p);
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
        usleep(1);
    }
    EXPECT_GE(violations.load(), 3);
}

class RenderPath : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RenderPath, NeitherAllocatesLocksNorSleeps) {
    const uint32_t rate = GetParam();
    auto engine = makeEngine(rate, 0, 1.0, true, 0.9f);
    std::mt19937 rng(rate);
    std::uniform_int_distribution<int> byte(0, 255), size(1, 2048), action(0, 19);
    std::vector<float> left(4096), right(4096), third(4096);
    std::vector<KVByte> batch(64);
    KVAudioBuffer buffers[3] = {{1, 0, left.data()}, {1, 0, right.data()}, {1, 0, third.data()}};
    violations = 0;
    for (int step = 0; step < 3000; ++step) {
        const uint32_t frames = static_cast<uint32_t>(size(rng));
        for (auto& b : batch)
            b = KVByte{static_cast<uint8_t>(byte(rng)), byte(rng) % 3 == 0, 0};
        const int a = action(rng);
        Guard g;
        // Producer side: traffic, Panic and reconfiguration.
        kv_enqueue(engine.get(), batch.data(), static_cast<uint32_t>(batch.size()));
        if (a == 0)
            kv_panic(engine.get());
        if (a == 1) {
            kv_configure(engine.get(), 0.5f + 0.05f * static_cast<float>(step % 10), step % 2 == 0, 0);
            kv_set_pulse_strategy(engine.get(), static_cast<uint32_t>(step % 3));
            kv_set_message_interval(engine.get(), static_cast<double>(step % 7));
        }
        // Render side, through the callback as the output unit calls it, with
        // and without a valid host time, and with a malformed buffer list.
        for (auto& b : buffers)
            b.dataByteSize = frames * 4;
        KVAudioBufferList list{a == 2 ? 3u : 2u, buffers};
        KVAudioTimeStamp stamp{a == 3 ? 0u : static_cast<uint32_t>(KV_TIMESTAMP_HOST_TIME_VALID),
                               static_cast<uint64_t>(step) * 1'000'000};
        uint32_t flags = 0;
        kv_callback()(engine.get(), &flags, &stamp, 0, frames, &list);
        (void)kv_pending(engine.get());
        (void)kv_transmitted(engine.get());
        (void)kv_panic_pending(engine.get());
    }
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(kv_transmitted(engine.get()), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Rates, RenderPath, ::testing::Values(96000u, 192000u));

}  // namespace
