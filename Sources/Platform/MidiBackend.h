// The MIDI side of the platform: a virtual input that other programs send to.
// One class per backend (ALSA sequencer, PipeWire, JACK, simulated).
#pragma once

#include "PlatformError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

// Where a virtual input's events go: called once per event, in arrival order,
// on the backend's MIDI thread, with the event's bytes (valid during the
// call) and its host time (0 = as soon as possible). Must return quickly.
using MidiReceiver = std::function<void(std::span<const uint8_t> bytes, uint64_t hostTime)>;

// A published virtual input. Withdrawing it is the destructor, which returns
// only when the receiver is not running and will not be called again.
class VirtualInput {
public:
    virtual ~VirtualInput() = default;

    // False once the input can no longer receive: its MIDI system went away.
    virtual bool alive() const = 0;
    // Events lost before the receiver saw them (a full buffer, the kernel's
    // pool overflowing), counted since the input was published.
    virtual uint64_t lostEvents() const = 0;
};

class MidiBackend {
public:
    virtual ~MidiBackend() = default;

    struct Opened {
        std::unique_ptr<VirtualInput> input;
        PlatformError error;  // why there is no input
    };
    // Publishes the input `port` of the client `client` ("Kelvane MIDI" and
    // "Kelvane MIDI Out"); its events go to `receiver`.
    virtual Opened openVirtualInput(const std::string& client, const std::string& port, MidiReceiver receiver) = 0;
};
