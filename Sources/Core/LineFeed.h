// The byte path as the line's callback runs it. Each cycle takes, in this
// order, the transport's commands (Panic, settings, the end of a test), input
// stamped where it arrived, the test messages that are due, and the MIDI of
// the cycle itself at its own frames; runs them through the serializers into
// the engine, all or nothing per message; then draws the buffer. A message
// from the line's own input is drawn in the cycle it arrives.
//
// Threads: the transport queue is the one producer of commands and tests and
// reads what the render thread counted; the render thread runs render()
// while a line is open. While none is, the transport queue takes stamped
// input itself. Everything is made with the feed: the render thread
// allocates, locks and waits for nothing.
#pragma once

#include "AudioBackend.h"
#include "MIDIEventRing.h"
#include "MIDISerializer.h"
#include "TestPlayback.h"
#include "TransportCore.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class LineFeed {
public:
    struct Settings {
        float amplitude = 0.5f;
        bool reversed = true;
        bool velocityZero = false;
        double messageIntervalMS = 5.0;
        uint32_t pulseStrategy = 0;
    };

    // What came in, counted where it was taken.
    struct Counters {
        uint64_t received = 0;   // bytes, test messages included
        uint64_t stamped = 0;    // of them, taken from the stamped input
        uint64_t ignored = 0;    // taken while not accepting
        uint64_t discarded = 0;  // bytes the serializers dropped
        uint64_t restored = 0;   // statuses written back for running status
        uint64_t oversized = 0;  // records of messages larger than the engine's whole queue
    };

    // A monitor line: the first bytes of a message as it came in.
    struct MonitorLine {
        bool test = false;
        uint32_t size = 0;  // of the whole message
        std::array<uint8_t, 48> bytes{};
    };

    // Events taken from the stamped input per cycle, so that a flood cannot
    // stretch a cycle: the rest waits for the next.
    static constexpr int kStampedPerCycle = 256;
    static constexpr size_t kTestRingBytes = 1 << 16;

    // `stamped`: input stamped where it arrived, from the MIDI threads;
    // `refusalPending`: set when that input's hand-off refused bytes, which
    // the overflow reaction answers at the next take.
    LineFeed(MIDIEventRing& stamped, std::atomic<bool>& refusalPending);

    // Transport queue, while no line is open: the record to feed, which
    // takes the settings configure() gave last.
    void attach(KVEngine* engine);
    void detach();
    KVEngine* engine() const { return engine_; }
    // What the line's callback calls.
    RenderCallback renderCallback() { return {&LineFeed::render, this, true}; }

    // Transport queue: commands, taken by the render thread at its next
    // cycle (at once while no record is attached).
    void configure(const Settings& settings);
    // Flushes what is queued and sends the Panic; the tests of `generation`
    // and before end, unsilenced.
    void panic(int64_t generation);
    // Tests of earlier playbacks end: `silence` sends Note Offs and bend
    // centres for what they left. From now on test messages of `generation`
    // are drawn. Generations only grow.
    void endTests(bool silence, int64_t generation);
    // Queues a test message due at `hostTime`, in time order; false when it does not fit.
    bool scheduleTest(uint64_t hostTime, int64_t generation, std::span<const uint8_t> bytes);
    // Any thread: whether input is drawn (true) or counted as ignored.
    void setAccepting(bool accepting) { accepting_.store(accepting, std::memory_order_release); }
    // Whether a command or a Panic still waits to go out.
    bool busy() const;

    // Render thread.
    static void render(void* feed, const LineCycle& cycle) noexcept;

    // The thread that takes stamped input now (the render thread while a line
    // is open, else the transport queue): at most `limit` events.
    int takeStamped(int limit) noexcept;

    // Transport queue.
    Counters counters() const;
    // The monitor's lines since the last call, at most `limit`; the rest are dropped.
    std::vector<MonitorLine> takeMonitor(size_t limit);
    // Whether a batch was refused since the last call (the overflow reaction ran).
    bool takeOverflow() { return overflowed_.exchange(false); }

private:
    enum class Command : uint8_t { configure, panic, endTests };

    void feed(const LineCycle& cycle) noexcept;
    void applyCommands() noexcept;
    // Counts, monitors and queues one message (in up to two runs of bytes); false when refused.
    bool receive(std::span<const uint8_t> first, std::span<const uint8_t> second, uint64_t time, bool test) noexcept;
    void takeDueTests(uint64_t until) noexcept;
    void overflow() noexcept;
    void payOwedPanic() noexcept;
    void applySettings(const Settings& settings) noexcept;
    void publishParserCounts() noexcept;
    bool pushCommand(Command command, const void* payload, uint32_t size);

    MIDIEventRing& stamped_;
    std::atomic<bool>& refusalPending_;
    MIDIEventRing commands_{1 << 16};
    MIDIEventRing tests_{kTestRingBytes};
    MIDIEventRing monitor_{1 << 16};
    KVEngine* engine_ = nullptr;
    Settings settings_;  // the transport queue's copy

    // Render thread (or the transport queue while no line is open).
    MIDISerializer midiParser_;
    MIDISerializer testParser_;
    TestPlayback playback_;
    // The playback whose messages are drawn; those of `lapsed_` and before are
    // dropped; a newer one's wait for the command that starts it.
    int64_t generation_ = 0;
    int64_t lapsed_ = 0;
    bool panicOwed_ = false;
    std::unique_ptr<KVByte[]> records_;
    std::unique_ptr<std::array<uint8_t, TestPlayback::kSilenceBytes>> silence_;

    std::atomic<bool> accepting_{false};
    std::atomic<bool> overflowed_{false};
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> stampedTaken_{0};
    std::atomic<uint64_t> ignored_{0};
    std::atomic<uint64_t> discarded_{0};
    std::atomic<uint64_t> restored_{0};
    std::atomic<uint64_t> oversized_{0};
    // Commands given and taken: the difference is what still waits.
    std::atomic<uint64_t> commandsGiven_{0};
    std::atomic<uint64_t> commandsTaken_{0};
};
