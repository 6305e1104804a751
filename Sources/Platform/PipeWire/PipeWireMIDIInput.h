// The virtual destination as a MIDI input port in the PipeWire graph, on a
// node "Kelvane MIDI" that other clients link to (JACK programs on PipeWire
// see it as "Kelvane MIDI:Kelvane MIDI Out").
//
// The port is read on PipeWire's real-time data thread, which only copies the
// events into a ring sized before the node is connected; the input's own MIDI
// thread hands them to the read handler, one packet per event.
#pragma once

#include "MIDIService.h"
#include "PipeWireConnection.h"

#include <pipewire/filter.h>
#include <semaphore.h>
#include <spa/utils/ringbuffer.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct spa_io_position;

class PipeWireMIDIInput {
public:
    // Publishes the port `name`. Null, with the cause in `status`, when the daemon refuses it.
    static std::unique_ptr<PipeWireMIDIInput> open(std::shared_ptr<PipeWireConnection> connection,
                                                   const std::string& name, MIDIService::ReadHandler handler,
                                                   OSStatus& status);
    // Withdraws the port; returns when the handler is not running and will not be called again.
    ~PipeWireMIDIInput();
    PipeWireMIDIInput(const PipeWireMIDIInput&) = delete;
    PipeWireMIDIInput& operator=(const PipeWireMIDIInput&) = delete;

    // False once the daemon has gone or failed the node.
    bool alive() const { return connection_->alive() && !failed_.load(std::memory_order_acquire); }
    // Events the ring had no room for.
    uint64_t droppedEvents() const { return dropped_.load(std::memory_order_relaxed); }

private:
    static constexpr uint32_t kRingBytes = 1u << 18;

    PipeWireMIDIInput(std::shared_ptr<PipeWireConnection> connection, MIDIService::ReadHandler handler);

    static void onStateChanged(void* self, pw_filter_state old, pw_filter_state state, const char* error);
    static void onProcess(void* self, spa_io_position* position);
    void process(const spa_io_position* position) noexcept;
    bool push(uint64_t time, const uint8_t* data, uint32_t size) noexcept;
    bool pop(uint64_t& time, std::vector<uint8_t>& bytes);
    void run();

    std::shared_ptr<PipeWireConnection> connection_;
    MIDIService::ReadHandler handler_;
    pw_filter* filter_ = nullptr;
    void* port_ = nullptr;
    spa_hook listener_{};

    std::vector<uint8_t> ring_;
    spa_ringbuffer indices_{};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> failed_{false};
    sem_t ready_{};
    bool semaphoreReady_ = false;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};
