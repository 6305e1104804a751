/*
 * Runs the thread that sleeps on a semaphore, drains the ring into the receiver and sleeps again.
 * Shutdown uses the same semaphore: the flag is set before the post, so the woken thread sees it
 * and returns, and events still queued then are not delivered.
 */
#include "MidiPump.h"

#include "RealtimePriority.h"

#include <pthread.h>

#include <cerrno>
#include <vector>

MidiPump::MidiPump(MidiReceiver receiver) : receiver_(std::move(receiver)) {
    sem_init(&ready_, 0, 0);
    thread_ = std::thread([this] {
        realtime::joinBytePath();
        pthread_setname_np(pthread_self(), "Kelvane.midi");
        run();
        realtime::leaveBytePath();
    });
}

MidiPump::~MidiPump() {
    stopping_.store(true);
    sem_post(&ready_);
    thread_.join();
    sem_destroy(&ready_);
}

// Real-time thread. sem_post never blocks: it only wakes the MIDI thread if it sleeps.
void MidiPump::wake() noexcept {
    if (!pending_)
        return;
    pending_ = false;
    sem_post(&ready_);
}

void MidiPump::run() {
    std::vector<uint8_t> bytes;
    uint64_t hostTime = 0;
    for (;;) {
        while (sem_wait(&ready_) != 0 && errno == EINTR) {
        }
        if (stopping_.load())
            return;
        // Drains everything, as one post can stand for several events; a post whose events are
        // already gone finds the ring empty.
        while (ring_.pop(hostTime, bytes))
            receiver_(bytes, hostTime);
    }
}
