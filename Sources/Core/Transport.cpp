/*
 * Runs the output, the tests and the virtual destination from one serial queue, so the plain
 * members need no lock. Public commands post work to that queue, while the MIDI callback touches
 * only the shared hand-off with its ring and atomics. A generation number ties scheduled tests to
 * the moment they were started: raising it makes a pending repeat lapse. Stopping is a sequence of
 * refusing input, sending the Panic, polling until the feed is idle and then tearing the engine
 * down. collect() merges the counters of feed, hand-off and engine into one Snapshot.
 */
#include "Transport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

constexpr double kTestLeadSeconds = 0.005;
constexpr double kDiagnosticRepeatSeconds = 2.0;
constexpr double kDrainPollSeconds = 0.05;
constexpr double kTeardownDelaySeconds = 0.1;

}  // namespace

// feed_ is built on the ring and the flag inside the hand-off, so handOff_ has to be declared
// before feed_ in the class.
Transport::Transport(const Platform& platform)
    : queue_(platform.makeQueue("Kelvane.transport")),
      midi_(platform.midi),
      handOff_(std::make_shared<HandOff>()),
      feed_(handOff_->ring, handOff_->refusalPending),
      engine_(platform.audio, platform.clock),
      clock_(platform.clock) {
    // The MIDI callback captures only the hand-off, so the clock and the queue it needs are stored
    // there too.
    handOff_->clock = clock_;
    handOff_->queue = queue_;
}

void Transport::sendPanic() {
    // Raised even when no renderer exists, so that a repeat already posted finds a different
    // generation and ends.
    generation_ += 1;
    if (engine_.renderer() != nullptr)
        feed_.panic(generation_);
}

// Calls itself through the queue every 50 ms until the feed is idle or the line can no longer
// draw, so other queued work still runs in between. The completion is moved along from turn to
// turn and called once; with no renderer it is called at once with true.
void Transport::finishPanicAndStop(std::function<void(bool panicDrawn)> completion, bool waitOutStalls) {
    if (engine_.renderer() == nullptr) {
        completion(true);
        return;
    }
    auto self = shared_from_this();
    const LineLoss loss = engine_.loss();
    // A lost line normally ends the wait. With waitOutStalls, a loss whose cause is `disconnected`
    // is waited for as well; other causes still end it.
    const bool mayDraw = !loss || (waitOutStalls && loss.cause == LineLoss::Cause::disconnected);
    if (feed_.busy() && mayDraw) {
        queue_->postAfter(kDrainPollSeconds, [self, completion = std::move(completion), waitOutStalls]() mutable {
            self->finishPanicAndStop(std::move(completion), waitOutStalls);
        });
        return;
    }
    // Fixed before the delay, so the completion reports whether the Panic was out when the waiting
    // ended.
    const bool drawn = !feed_.busy();
    queue_->postAfter(kTeardownDelaySeconds, [self, completion = std::move(completion), drawn] {
        self->engine_.stop();
        completion(drawn);
    });
}

// Hands all events over at once with absolute times. A diagnostic then posts its own next round,
// so the chain goes on until a check below fails.
void Transport::schedule(std::vector<TestEvent> events, int64_t generation, uint64_t start, bool repeatDiagnostic,
                         uint8_t channel) {
    for (const auto& event : events) {
        // The line draws each at its time: the queue is not a hop on the way.
        feed_.scheduleTest(start + hostTicks(event.delay), generation, event.bytes);
    }
    if (!repeatDiagnostic)
        return;
    // The next round is handed over ahead of its time, so that it is drawn on
    // time too; it follows the lead after two seconds, as a restart would.
    const uint64_t next = start + hostTicks(kDiagnosticRepeatSeconds + kTestLeadSeconds);
    std::weak_ptr<Transport> weak = weak_from_this();
    // Posted one second before the next round is due: with a start at T, the next round begins at
    // T + 2.005 s and this runs at T + 1.005 s. The weak pointer keeps an endless repeat from
    // holding the transport alive.
    queue_->postAt(next - hostTicks(kDiagnosticRepeatSeconds / 2), [weak, generation, next, channel] {
        const auto self = weak.lock();
        // Any newer test, Panic, stop or overflow has raised generation_, which ends the chain
        // here.
        if (!self || !self->accepting_ || self->generation_ != generation)
            return;
        self->schedule(TestPattern::diagnostic(channel), generation, next, true, channel);
    });
}

void Transport::restartTest(std::vector<TestEvent> events, bool repeatDiagnostic, uint8_t channel) {
    if (!accepting_)
        return;
    // Must come before endTests() and schedule(), since both are given the new generation.
    generation_ += 1;
    // Silences what the last test left, then plays from 5 ms on.
    feed_.endTests(true, generation_);
    schedule(std::move(events), generation_, queue_->now() + hostTicks(kTestLeadSeconds), repeatDiagnostic, channel);
}

void Transport::startOutput(DeviceId device, int64_t rate, const LineSettings& settings) {
    // What came in while stopped is counted as ignored before the line takes over the hand-off.
    takeHandOff();
    feed_.configure(settings);
    engine_.start(device, rate, settings.amplitude, settings.reversed, 0, settings.messageIntervalMS,
                  settings.pulseStrategy, &feed_);
    // The MIDI thread adds this latency to events without a time stamp, so it is published before
    // input is accepted.
    handOff_->eventLatency.store(engine_.line()->eventLatency());
    dropoutsSeen_ = 0;
    // Separates this run from repeats posted during an earlier one.
    generation_ += 1;
    accepting_ = true;
    feed_.setAccepting(true);
}

void Transport::cancelOutput() {
    accepting_ = false;
    feed_.setAccepting(false);
    generation_ += 1;
    engine_.stop();
}

Transport::Snapshot Transport::collect() {
    if (engine_.line() == nullptr)
        takeHandOff();
    // The graph's period may have changed since the output started.
    if (engine_.line())
        handOff_->eventLatency.store(engine_.line()->eventLatency());
    // Handled before the counters are read, so the error text goes out in this same snapshot.
    if (feed_.takeOverflow()) {
        // The line reacted already (Panic, tests ended); what is scheduled lapses here too.
        generation_ += 1;
        lastError_ = kOverflowMessage;
    }
    Snapshot c;
    const LineFeed::Counters counted = feed_.counters();
    const uint64_t refused = handOff_->refused.load();
    const AudioOutputEngine::Totals totals = engine_.totals();
    // What waits at the hand-off for the line counts as arrived and queued.
    const uint64_t arrived = handOff_->arrived.load();
    // The callback pushes into the ring before it raises `arrived`, so the line may have stamped
    // bytes not yet counted there. Without the comparison the unsigned difference would wrap to a
    // huge number.
    const uint64_t waiting = arrived > counted.stamped ? arrived - counted.stamped : 0;
    // Refused bytes are added here and again under `dropped`, so that both sides of the Snapshot's
    // balance include them.
    c.received = counted.received + waiting + refused;
    c.sent = totals.sent;
    c.queued = static_cast<uint32_t>(
        waiting + (engine_.renderer() != nullptr ? kv_pending(engine_.renderer()) + kv_in_flight(engine_.renderer()) : 0));
    c.dropped = refused + counted.ignored + counted.discarded + counted.oversized + totals.dropped;
    c.flushed = totals.flushed;
    c.restored = counted.restored;
    c.running = accepting_;
    c.panicking = engine_.renderer() != nullptr && feed_.busy();
    c.eventLatency = engine_.line() != nullptr ? handOff_->eventLatency.load() : 0;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const LineFeed::MonitorLine& line : feed_.takeMonitor(kMonitorLinesPerCollection)) {
        std::string text = line.test ? "TEST " : "IN   ";
        const size_t shown = std::min<size_t>(line.size, kMonitorBytesPerLine);
        for (size_t i = 0; i < shown; ++i) {
            if (i > 0)
                text += ' ';
            // High half first, so 0x9C is shown as "9C".
            text += kHex[line.bytes[i] >> 4];
            text += kHex[line.bytes[i] & 0x0F];
        }
        if (line.size > kMonitorBytesPerLine)
            text += " \u2026";
        c.monitor.push_back(std::move(text));
    }
    c.error = std::move(lastError_);
    // A moved-from optional still counts as holding a value; without the reset the next snapshot
    // would report an empty error.
    lastError_.reset();
    return c;
}

void Transport::takeHandOff() {
    // Only while no line runs: the line's callback takes the hand-off otherwise.
    if (engine_.line() != nullptr)
        return;
    // Perhaps more waiting: another turn, after the queue's timed work.
    if (feed_.takeStamped(kEventsPerTurn) == kEventsPerTurn)
        queue_->signal();
}

MIDIVirtualPort::Receive Transport::input() {
    std::weak_ptr<Transport> transport = weak_from_this();
    // The handler is stored in a queue the transport itself owns, so a strong pointer here would
    // form a cycle and neither would be freed.
    queue_->setSignalHandler([transport] {
        if (const auto target = transport.lock())
            target->takeHandOff();
    });
    return [h = handOff_](std::span<const uint8_t> bytes, uint64_t timeStamp) {
        // The MIDI thread: copy, wake the queue (which takes it only while no line runs), return.
        const uint64_t time = timeStamp != 0 ? timeStamp : h->clock->now() + h->eventLatency.load();
        // A push either takes the whole event or is refused, and its bytes are added to exactly
        // one of the two counters.
        if (h->ring.push(time, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
            h->arrived.fetch_add(bytes.size());
        } else {
            h->refused.fetch_add(bytes.size());
            h->refusalPending.store(true);
        }
        h->queue->signal();
    };
}

// The sources report running totals, so each check hands out the difference to the last one: 10
// seen and 14 now gives 4. A total that has gone down gives 0 and becomes the new baseline.
void Transport::checkPort(Snapshot& snapshot) {
    if (port_ && !port_->alive()) {
        port_.reset();
        snapshot.portLost = true;
    }
    if (port_) {
        const uint64_t lost = port_->droppedEvents();
        snapshot.eventsLost = lost > eventsLostSeen_ ? lost - eventsLostSeen_ : 0;
        eventsLostSeen_ = lost;
    }
    if (accepting_ && engine_.line() != nullptr) {
        const uint64_t dropouts = engine_.line()->dropouts();
        snapshot.dropouts = dropouts > dropoutsSeen_ ? dropouts - dropoutsSeen_ : 0;
        dropoutsSeen_ = dropouts;
    }
}

// ---- Commands ---------------------------------------------------------------

void Transport::submit(std::function<void(Transport&)> work) {
    // Work posted for a transport that has since been destroyed is dropped silently, including any
    // `done` it carries. start(), stop(), quit() and poll() therefore post with a strong pointer
    // instead.
    queue_->post([weak = weak_from_this(), work = std::move(work)] {
        if (const auto self = weak.lock())
            work(*self);
    });
}

void Transport::start(DeviceId device, int64_t rate, LineSettings settings,
                      std::function<void(std::optional<std::string> error)> done) {
    queue_->post([self = shared_from_this(), device, rate, settings, done = std::move(done)] {
        try {
            self->startOutput(device, rate, settings);
        } catch (const AudioError& error) {
            done(error.message());
            return;
        }
        done(std::nullopt);
    });
}

void Transport::configure(LineSettings settings) {
    submit([settings](Transport& t) { t.feed_.configure(settings); });
}

void Transport::stop(std::function<void()> done) {
    // Held strongly: the Panic goes out even when no one else holds the transport any more.
    queue_->post([self = shared_from_this(), done = std::move(done)]() mutable {
        // Input is refused first, so that nothing new is accepted behind the Panic.
        self->accepting_ = false;
        self->feed_.setAccepting(false);
        self->sendPanic();
        self->finishPanicAndStop([done = std::move(done)](bool) { done(); }, false);
    });
}

void Transport::quit(std::function<void(bool panicDrawn)> done) {
    queue_->post([self = shared_from_this(), done = std::move(done)]() mutable {
        self->accepting_ = false;
        self->feed_.setAccepting(false);
        self->sendPanic();
        // Unlike stop(), this also waits for a stalled line and passes on whether the Panic was
        // drawn.
        self->finishPanicAndStop(std::move(done), true);
    });
}

void Transport::halt() {
    submit([](Transport& t) { t.cancelOutput(); });
}

void Transport::panic() {
    submit([](Transport& t) { t.sendPanic(); });
}

void Transport::playTest(std::vector<TestEvent> events, bool repeatDiagnostic, uint8_t channel) {
    submit([events = std::move(events), repeatDiagnostic, channel](Transport& t) mutable {
        t.restartTest(std::move(events), repeatDiagnostic, channel);
    });
}

void Transport::poll(bool checkDevice, std::function<void(Snapshot)> done) {
    queue_->post([self = shared_from_this(), checkDevice, done = std::move(done)] {
        // Taken before the loss check, so the counters still describe the run that cancelOutput()
        // may end below.
        Snapshot snapshot = self->collect();
        if (checkDevice)
            self->checkPort(snapshot);
        if (self->accepting_) {
            if (const LineLoss loss = self->engine_.loss()) {
                // The device is gone, plays at another rate or no longer gets
                // the line: no Panic can reach it.
                self->cancelOutput();
                // collect() filled these in while the output still ran, so they are corrected
                // after the cancel.
                snapshot.running = false;
                snapshot.panicking = false;
                snapshot.deviceLost = true;
                snapshot.loss = loss;
            } else if (self->engine_.line() != nullptr) {
                snapshot.otherStreams = self->engine_.line()->otherStreams();
            }
        }
        done(std::move(snapshot));
    });
}

void Transport::openPort(std::string name, std::function<void(std::optional<std::string> error)> done) {
    submit([name = std::move(name), done = std::move(done)](Transport& t) {
        // An existing destination counts as success and keeps its old name; closePort() has to
        // come first to change it.
        if (!t.port_) {
            try {
                // If the constructor throws, port_ stays empty and a later call can try again.
                t.port_ = std::make_unique<MIDIVirtualPort>(*t.midi_, name, t.input());
            } catch (const AudioError& error) {
                done(error.message());
                return;
            }
            t.eventsLostSeen_ = 0;
        }
        done(std::nullopt);
    });
}

void Transport::closePort() {
    submit([](Transport& t) { t.port_.reset(); });
}
