/*
 * Puts its own definitions in front of the C library's allocation, lock and sleep functions, which
 * report to note() and pass the call on. note() adds to one shared count only while counting is
 * armed and the calling thread is marked, so a test resets, arms, runs the code inside a Scope and
 * then reads count().
 */
#include "ForbiddenCalls.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>

extern "C" {
// glibc's own entry points to its allocator, so that malloc() here needs no dlsym(), which may
// itself allocate.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

// Kept per thread, so what the test's other threads allocate meanwhile is not counted.
thread_local bool counted = false;
std::atomic<bool> armed{false};
std::atomic<int> calls{0};

void note() {
    if (counted && armed.load(std::memory_order_relaxed))
        calls.fetch_add(1, std::memory_order_relaxed);
}

using MutexFn = int (*)(pthread_mutex_t*);
using NanosleepFn = int (*)(const timespec*, timespec*);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec*, timespec*);

// Resolved before main, outside any counted region.
MutexFn realLock = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
// RTLD_NEXT looks past the definition below to the next one in the search order, the library's.
MutexFn realTryLock = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
NanosleepFn realNanosleep = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
ClockNanosleepFn realClockNanosleep = reinterpret_cast<ClockNanosleepFn>(dlsym(RTLD_NEXT, "clock_nanosleep"));

}  // namespace

namespace forbidden {

void markThisThread(bool value) {
    counted = value;
}
void arm(bool value) {
    armed.store(value);
}
int count() {
    return calls.load();
}
void reset() {
    calls.store(0);
}
bool ready() {
    return realLock != nullptr && realTryLock != nullptr && realNanosleep != nullptr && realClockNanosleep != nullptr;
}

}  // namespace forbidden

extern "C" {
// C++ `new` comes through here as well, as libstdc++ takes its memory from malloc().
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
    // Freeing null releases nothing, so it does not count.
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
// A library's static initialisers may lock before ours have run.
int pthread_mutex_lock(pthread_mutex_t* m) {
    note();
    if (realLock == nullptr)
        realLock = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return realLock(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    note();
    if (realTryLock == nullptr)
        realTryLock = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    return realTryLock(m);
}
int nanosleep(const timespec* request, timespec* remaining) {
    note();
    // Uses the pointer found at start-up, with no second look-up as the locks have, so ready() has
    // to hold first.
    return realNanosleep(request, remaining);
}
int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining) {
    note();
    return realClockNanosleep(clock, flags, request, remaining);
}
}
