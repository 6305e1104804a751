// The adapter's control: the virtual destination, the output's start and
// stop with the Panic first, the device-loss rule, test scheduling and the
// poll. Its state lives on its own serial queue and is private; the public
// commands may be called from any thread and run there in the order given.
// The bytes themselves never pass through that queue while the output runs:
// the line's callback takes them (LineFeed). What the window shows comes back
// as one Snapshot per poll.
#pragma once

#include "AudioOutputEngine.h"
#include "LineFeed.h"
#include "MIDIEventRing.h"
#include "MIDIVirtualPort.h"
#include "Platform.h"
#include "TestGenerator.h"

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
    static constexpr const char* kDeviceLostMessage =
        "Output device disconnected or sample rate changed. Output stopped; reconnect and restart.";
    // What may wait for the line at most (bytes and their headers): a flood
    // beyond the line's capacity is refused at the door instead of growing memory.
    static constexpr uint64_t kHandOffLimitBytes = 1 << 20;

    // The settings the engine and the serializers take, live.
    using LineSettings = LineFeed::Settings;

    // What the adapter has seen since the last poll. Every byte that arrived
    // is accounted for: received + restored = sent + queued + dropped + flushed.
    struct Snapshot {
        uint64_t received = 0;
        uint64_t sent = 0;  // without the Panic sequences
        uint32_t queued = 0;  // the byte being drawn included
        uint64_t dropped = 0;  // refused at the hand-off or by a full line, or not part of a message
        uint64_t flushed = 0;  // discarded by a Panic, or left when the output stopped
        uint64_t restored = 0;  // statuses written back for running status
        bool running = false;  // the output is started and takes input
        bool panicking = false;  // a Panic is still on its way out
        bool deviceLost = false;  // the device check stopped the output in this poll
        LineLoss loss;  // why, when it did
        bool portLost = false;  // the device check withdrew a destination whose MIDI service went away
        uint64_t eventsLost = 0;  // lost by the MIDI service before the destination, since the last check
        uint64_t dropouts = 0;  // cycles the line missed while the output ran, since the last check
        // Other programs the sound system mixes into the line's output now.
        std::vector<OtherStream> otherStreams;
        // Host ticks from an unstamped event's arrival to its start bit, while the output runs.
        uint64_t eventLatency = 0;
        std::vector<std::string> monitor;  // at most kMonitorLinesPerCollection since the last poll
        std::optional<std::string> error;  // the last failure since the last poll
    };

    explicit Transport(const Platform& platform);

    // Commands. `done` callbacks run on the transport queue.

    // Starts the output; `done` gets the failure's text, or nothing once the
    // output runs. A failed start leaves the output stopped.
    void start(DeviceId device, int64_t rate, LineSettings settings,
               std::function<void(std::optional<std::string> error)> done);
    void configure(LineSettings settings);
    // Refuses new input, sends the Panic, waits until it has left the line
    // (or the device is gone), tears the output down and calls `done` once.
    void stop(std::function<void()> done);
    // The same for the end of the process: a line the server stopped running
    // (a stalled graph) is waited for, since it may come back within the
    // quit's limit. `done` learns whether the whole Panic was drawn.
    void quit(std::function<void(bool panicDrawn)> done);
    // Stops the output at once, without a Panic: for a device that is gone.
    void halt();
    // Cancels test playback, forgets half-received messages and sends the Panic.
    void panic();
    // Silences what the last test left, then plays `events` 5 ms from now,
    // and again every 2 s while `repeatDiagnostic` and no other test or
    // Panic came in between. Ignored while stopped.
    void playTest(std::vector<TestEvent> events, bool repeatDiagnostic, uint8_t channel);
    // Takes the snapshot and applies the loss rule (an output whose line no
    // longer reaches its device stops at once); with `checkDevice`, also
    // withdraws a destination whose MIDI system went away (it holds that
    // system's client, which a new server's device cannot open beside) and
    // reads what the MIDI system and the line lost.
    void poll(bool checkDevice, std::function<void(Snapshot)> done);
    // Publishes the virtual destination `name` unless it is published; `done`
    // gets the failure's text, or nothing once the destination is there.
    void openPort(std::string name, std::function<void(std::optional<std::string> error)> done);
    // Withdraws the virtual destination.
    void closePort();

    // The virtual destination's callback: copies each event into the
    // hand-off ring, which the line's callback takes from (or, while no
    // output runs, the transport queue, which it wakes). It holds only the
    // hand-off, never the transport, so the transport is never released on
    // the MIDI thread (whose destination it would have to close there). An
    // event without a time stamp is stamped on arrival with the line's event
    // latency added, so that it is drawn at a constant delay after it
    // arrived, wherever in the period that was. It allocates, locks and waits
    // for nothing. Events that do not fit are refused, counted as received
    // and dropped, and answered with the overflow reaction. One MIDI thread
    // at a time delivers to it.
    MIDIVirtualPort::Receive input();

    uint64_t now() const { return clock_->now(); }
    // What the output draws, for a view; any thread.
    LineTap& lineTap() const { return engine_.lineTap(); }
    // The transport queue, for those who must wait until it has run what was given.
    SerialQueue& queue() const { return *queue_; }

private:
    // Events taken from the hand-off per turn of the queue while no output
    // runs, so that a flood cannot hold up the queue's timed work.
    static constexpr int kEventsPerTurn = 256;

    // The rest runs on the queue.

    void startOutput(DeviceId device, int64_t rate, const LineSettings& settings);
    void cancelOutput();
    // The Panic, and the tests end: through the line while one runs.
    void sendPanic();
    // `waitOutStalls`: a line that no longer runs (rather than one whose
    // device or rate is gone) is waited for too.
    void finishPanicAndStop(std::function<void(bool panicDrawn)> completion, bool waitOutStalls);
    void schedule(std::vector<TestEvent> events, int64_t generation, uint64_t start, bool repeatDiagnostic,
                  uint8_t channel);
    void restartTest(std::vector<TestEvent> events, bool repeatDiagnostic, uint8_t channel);
    Snapshot collect();
    // Takes what waits at the hand-off while no output runs: counted, shown, ignored.
    void takeHandOff();
    // The device check's part for the destination and the losses.
    void checkPort(Snapshot& snapshot);
    // Runs `work` on the queue while this transport lives.
    void submit(std::function<void(Transport&)> work);

    // Shared with the MIDI thread.
    struct HandOff {
        MIDIEventRing ring{kHandOffLimitBytes};
        std::atomic<uint64_t> arrived{0};  // bytes put into the ring
        std::atomic<uint64_t> refused{0};
        std::atomic<bool> refusalPending{false};
        std::atomic<uint64_t> eventLatency{0};
        std::shared_ptr<HostClock> clock;
        std::shared_ptr<SerialQueue> queue;
    };

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<MidiBackend> midi_;
    std::shared_ptr<HandOff> handOff_;
    LineFeed feed_;
    AudioOutputEngine engine_;
    bool accepting_ = false;
    // The test playback whose messages are drawn; others lapse.
    int64_t generation_ = 0;
    std::optional<std::string> lastError_;
    // What the MIDI system and the line had lost at the last check.
    uint64_t eventsLostSeen_ = 0;
    uint64_t dropoutsSeen_ = 0;

    std::shared_ptr<HostClock> clock_;
    // Last, so that the destination is withdrawn first.
    std::unique_ptr<MIDIVirtualPort> port_;
};
