// The one owner of the byte path between MIDI input and the signal engine.
// Every member is used on `queue` only; other threads submit work to it.
#pragma once

#include "AudioOutputEngine.h"
#include "MIDIEventRing.h"
#include "MIDISerializer.h"
#include "MIDIVirtualPort.h"
#include "Platform.h"
#include "TestGenerator.h"
#include "TestPlayback.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class Transport : public std::enable_shared_from_this<Transport> {
public:
    static constexpr int kMonitorLinesPerCollection = 40;
    static constexpr size_t kMonitorBytesPerLine = 48;
    static constexpr const char* kOverflowMessage =
        "MIDI FIFO overflow: batch dropped; tests cancelled and Panic sent. Reduce the input rate.";
    // What may wait for the transport queue at most (bytes and their packet
    // headers): a flood beyond the line's capacity is refused at the door
    // instead of growing memory.
    static constexpr uint64_t kHandOffLimitBytes = 1 << 20;

    // The platform's real services unless a test hands in others.
    explicit Transport(const Platform& platform = Platform::system());

    std::shared_ptr<WorkQueue> queue;
    AudioOutputEngine engine;
    MIDISerializer midiParser;
    MIDISerializer testParser;
    bool accepting = false;
    // A refused batch while a Panic was under way: one more Panic follows it.
    bool panicOwed = false;
    TestPlayback playback;
    uint64_t inputBytes = 0;
    // Arrived while no output took them.
    uint64_t ignoredBytes = 0;
    std::optional<std::string> lastError;

    // Counts, monitors and forwards one batch; time 0 stands for now. True
    // when the batch was queued whole (or produced no records).
    bool receive(std::span<const uint8_t> bytes, uint64_t time, bool test);

    // Cancels test playback, forgets half-received messages and asks the
    // engine for its Panic sequence.
    void panic();
    // Starts the Panic a refused batch left owed, once the one before it is done.
    void payOwedPanic();
    // Waits until the Panic has left the line (or the device is gone), tears
    // the output down and calls `completion` exactly once.
    void finishPanicAndStop(std::function<void()> completion);

    // Plays `events` for the playback `token`, 5 ms from now.
    void schedule(std::vector<TestEvent> events, int64_t token, bool repeatDiagnostic, uint8_t channel);
    // Silences what the last test left, then plays `events`.
    void restartTest(std::vector<TestEvent> events, bool repeatDiagnostic, uint8_t channel);

    // Starts output; throws AudioError and changes nothing when that fails.
    void startOutput(AudioDeviceID device, int64_t rate, float amplitude, bool reversed, double messageIntervalMS,
                     uint32_t pulseStrategy);
    // Applies the engine settings live and the Note Off rule to both serializers.
    void applySettings(float amplitude, bool reversed, bool velocityZero, double messageIntervalMS,
                       uint32_t pulseStrategy);

    // Every byte that arrived is accounted for:
    // received + restored = sent + queued + dropped + flushed.
    struct Counters {
        uint64_t received = 0;
        uint64_t sent = 0;  // without the Panic sequences
        uint32_t queued = 0;  // the byte being drawn included
        uint64_t dropped = 0;  // refused at the hand-off or by a full line, or not part of a message
        uint64_t flushed = 0;  // discarded by a Panic, or left when the output stopped
        uint64_t restored = 0;  // statuses written back for running status
        std::vector<std::string> monitor;
        std::optional<std::string> error;
    };
    // Reads the counters and takes the monitor lines and the last error.
    Counters collect();

    uint64_t now() const { return clock_->now(); }

    // The virtual destination's callback: copies each packet into the
    // hand-off ring and wakes the transport queue, holding the transport
    // weakly. A packet without a time stamp is stamped on arrival with the
    // output's event latency added, so that it is drawn at a constant delay
    // after it arrived, wherever in the period that was. It allocates, locks and waits for nothing, so the MIDI service's
    // real-time thread is never held up. Packets that do not fit are refused,
    // counted as received and dropped, and answered with the overflow reaction.
    // One MIDI thread at a time delivers to it.
    static MIDIVirtualPort::Receive forwarder(std::weak_ptr<Transport> transport);

private:
    static constexpr size_t kMonitorLineChars = 160;
    // A batch's storage beyond these sizes goes back after it.
    static constexpr size_t kKeptPacketBytes = 16384;
    static constexpr size_t kKeptRecords = 4096;
    // Packets taken from the hand-off per turn of the queue, so that a flood
    // cannot hold up the queue's timed work.
    static constexpr int kPacketsPerTurn = 256;

    struct MonitorLine {
        std::array<char, kMonitorLineChars> text;
        size_t length;
    };

    TestPlayback::Send testSend();
    // The overflow reaction: parsers reset, tests cancelled, Panic, message.
    void overflowed();
    // Receives what waits in the hand-off ring, on the queue.
    void takeHandOff();
    void addMonitorLine(std::span<const uint8_t> bytes, bool test);

    // Shared with the MIDI service's thread.
    MIDIEventRing handOff_{kHandOffLimitBytes};
    std::atomic<uint64_t> refusedAtHandOff_{0};
    std::atomic<bool> refusalPending_{false};
    std::atomic<uint64_t> eventLatency_{0};

    // Reused from packet to packet.
    std::vector<uint8_t> packet_;
    std::vector<KVByte> records_;
    std::array<MonitorLine, kMonitorLinesPerCollection> monitor_{};
    size_t monitorCount_ = 0;

    std::shared_ptr<HostClock> clock_;
};
