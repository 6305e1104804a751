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

Transport::Transport(const Platform& platform)
    : queue_(platform.makeQueue("Kelvane.transport")),
      midi_(platform.midi),
      engine_(platform.audio, platform.clock),
      handOff_(std::make_shared<HandOff>()),
      clock_(platform.clock) {
    handOff_->clock = clock_;
    handOff_->queue = queue_;
    packet_.reserve(1024);
    records_.reserve(1024);
}

void Transport::addMonitorLine(std::span<const uint8_t> bytes, bool test) {
    if (monitorCount_ >= monitor_.size())
        return;
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kMore = " \u2026";
    MonitorLine& line = monitor_[monitorCount_++];
    char* out = line.text.data();
    std::memcpy(out, test ? "TEST " : "IN   ", 5);
    out += 5;
    const size_t shown = std::min(bytes.size(), kMonitorBytesPerLine);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0)
            *out++ = ' ';
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 0x0F];
    }
    if (bytes.size() > kMonitorBytesPerLine) {
        std::memcpy(out, kMore.data(), kMore.size());
        out += kMore.size();
    }
    line.length = static_cast<size_t>(out - line.text.data());
}

bool Transport::receive(std::span<const uint8_t> bytes, uint64_t time, bool test) {
    inputBytes_ += bytes.size();
    addMonitorLine(bytes, test);
    if (!accepting_ || engine_.renderer() == nullptr) {
        ignoredBytes_ += bytes.size();
        return false;
    }
    payOwedPanic();
    if (handOff_->refusalPending.exchange(false) && !test)
        overflowed();

    const uint64_t batchTime = time != 0 ? time : clock_->now();
    MIDISerializer& parser = test ? testParser_ : midiParser_;
    records_.clear();
    parser.process(bytes, batchTime, records_);
    const bool queued =
        records_.empty() || kv_enqueue(engine_.renderer(), records_.data(), static_cast<uint32_t>(records_.size()));
    if (records_.capacity() > kKeptRecords)
        std::vector<KVByte>().swap(records_);
    if (queued)
        return true;

    // The line cannot keep up: drop the batch whole, and make sure nothing is
    // left sounding from what got through before it.
    overflowed();
    return false;
}

void Transport::overflowed() {
    midiParser_.reset();
    testParser_.reset();
    playback_.invalidate();
    // A Panic under way runs on to channel 16: restarting it at every refused
    // batch would starve the upper channels under a sustained flood. Another
    // follows it for what got through meanwhile.
    if (kv_panic_pending(engine_.renderer()))
        panicOwed_ = true;
    else
        kv_panic(engine_.renderer());
    lastError_ = kOverflowMessage;
}

void Transport::payOwedPanic() {
    if (panicOwed_ && engine_.renderer() != nullptr && !kv_panic_pending(engine_.renderer())) {
        panicOwed_ = false;
        kv_panic(engine_.renderer());
    }
}

void Transport::sendPanic() {
    panicOwed_ = false;
    playback_.invalidate();
    midiParser_.reset();
    testParser_.reset();
    if (engine_.renderer() != nullptr)
        kv_panic(engine_.renderer());
}

void Transport::finishPanicAndStop(std::function<void(bool panicDrawn)> completion, bool waitOutStalls) {
    if (engine_.renderer() == nullptr) {
        completion(true);
        return;
    }
    auto self = shared_from_this();
    const LineLoss loss = engine_.loss();
    const bool mayDraw = !loss || (waitOutStalls && loss.cause == LineLoss::Cause::disconnected);
    if (kv_panic_pending(engine_.renderer()) && mayDraw) {
        queue_->postAfter(kDrainPollSeconds,
                                  [self, completion = std::move(completion), waitOutStalls]() mutable {
                                      self->finishPanicAndStop(std::move(completion), waitOutStalls);
                                  });
        return;
    }
    const bool drawn = !kv_panic_pending(engine_.renderer());
    queue_->postAfter(kTeardownDelaySeconds, [self, completion = std::move(completion), drawn] {
        self->engine_.stop();
        completion(drawn);
    });
}

TestPlayback::Send Transport::testSend() {
    return [this](const std::vector<uint8_t>& batch) { return receive(batch, 0, true); };
}

void Transport::schedule(std::vector<TestEvent> events, int64_t token, bool repeatDiagnostic, uint8_t channel) {
    const uint64_t start = queue_->now() + hostTicks(kTestLeadSeconds);
    std::weak_ptr<Transport> weak = weak_from_this();
    for (auto& event : events) {
        queue_->postAt(start + hostTicks(event.delay), [weak, token, bytes = std::move(event.bytes)] {
            const auto self = weak.lock();
            if (!self || !self->accepting_ || self->playback_.generation() != token)
                return;
            self->playback_.deliver(bytes, token, self->testSend());
        });
    }
    if (repeatDiagnostic) {
        queue_->postAt(start + hostTicks(kDiagnosticRepeatSeconds), [weak, token, channel] {
            const auto self = weak.lock();
            if (!self || !self->accepting_ || self->playback_.generation() != token)
                return;
            self->schedule(TestPattern::diagnostic(channel), token, true, channel);
        });
    }
}

void Transport::restartTest(std::vector<TestEvent> events, bool repeatDiagnostic, uint8_t channel) {
    if (!accepting_)
        return;
    if (!playback_.cancel(testSend()))
        return;
    schedule(std::move(events), playback_.generation(), repeatDiagnostic, channel);
}

void Transport::startOutput(DeviceId device, int64_t rate, const LineSettings& settings) {
    engine_.start(device, rate, settings.amplitude, settings.reversed, 0, settings.messageIntervalMS,
                  settings.pulseStrategy);
    handOff_->eventLatency.store(engine_.line()->eventLatency());
    dropoutsSeen_ = 0;
    midiParser_.reset();
    testParser_.reset();
    midiParser_.velocityZeroNoteOff = settings.velocityZero;
    testParser_.velocityZeroNoteOff = settings.velocityZero;
    playback_.invalidate();
    panicOwed_ = false;
    accepting_ = true;
}

void Transport::applySettings(const LineSettings& settings) {
    midiParser_.velocityZeroNoteOff = settings.velocityZero;
    testParser_.velocityZeroNoteOff = settings.velocityZero;
    if (engine_.renderer() != nullptr) {
        kv_configure(engine_.renderer(), settings.amplitude, settings.reversed, 0);
        kv_set_pulse_strategy(engine_.renderer(), settings.pulseStrategy);
        kv_set_message_interval(engine_.renderer(), settings.messageIntervalMS);
    }
}

void Transport::cancelOutput() {
    accepting_ = false;
    playback_.invalidate();
    engine_.stop();
}

Transport::Snapshot Transport::collect() {
    // The counts cover everything that has arrived, including what still
    // waited at the hand-off: at most a ring's worth, so that a flood still
    // coming in cannot keep the poll here.
    uint64_t time = 0;
    for (size_t i = 0; i < kHandOffLimitBytes / MIDIEventRing::kHeaderBytes && handOff_->ring.pop(time, packet_); ++i)
        receive(packet_, time, false);
    // A refusal at the hand-off with nothing queued after it.
    if (accepting_ && engine_.renderer() != nullptr && handOff_->refusalPending.exchange(false))
        overflowed();
    payOwedPanic();
    // The graph's period may have changed since the output started.
    if (engine_.line())
        handOff_->eventLatency.store(engine_.line()->eventLatency());
    Snapshot c;
    const uint64_t refused = handOff_->refused.load();
    const AudioOutputEngine::Totals totals = engine_.totals();
    c.received = inputBytes_ + refused;
    c.sent = totals.sent;
    c.queued = engine_.renderer() != nullptr ? kv_pending(engine_.renderer()) + kv_in_flight(engine_.renderer()) : 0;
    c.dropped = refused + ignoredBytes_ + midiParser_.discarded + testParser_.discarded + totals.dropped;
    c.flushed = totals.flushed;
    c.restored = midiParser_.restored + testParser_.restored;
    c.running = accepting_;
    c.panicking = engine_.renderer() != nullptr && kv_panic_pending(engine_.renderer());
    c.monitor.reserve(monitorCount_);
    for (size_t i = 0; i < monitorCount_; ++i)
        c.monitor.emplace_back(monitor_[i].text.data(), monitor_[i].length);
    monitorCount_ = 0;
    c.error = std::move(lastError_);
    lastError_.reset();
    return c;
}

void Transport::takeHandOff() {
    uint64_t time = 0;
    int taken = 0;
    while (taken < kPacketsPerTurn && handOff_->ring.pop(time, packet_)) {
        receive(packet_, time, false);
        ++taken;
    }
    if (packet_.capacity() > kKeptPacketBytes)
        std::vector<uint8_t>().swap(packet_);
    // Perhaps more waiting: another turn, after the queue's timed work.
    if (taken == kPacketsPerTurn)
        queue_->signal();
}

MIDIVirtualPort::Receive Transport::input() {
    std::weak_ptr<Transport> transport = weak_from_this();
    queue_->setSignalHandler([transport] {
        if (const auto target = transport.lock())
            target->takeHandOff();
    });
    return [h = handOff_](std::span<const uint8_t> bytes, uint64_t timeStamp) {
        // The MIDI service's thread: copy, wake the queue, return.
        const uint64_t time = timeStamp != 0 ? timeStamp : h->clock->now() + h->eventLatency.load();
        if (!h->ring.push(time, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
            h->refused.fetch_add(bytes.size());
            h->refusalPending.store(true);
        }
        h->queue->signal();
    };
}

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
    submit([settings](Transport& t) { t.applySettings(settings); });
}

void Transport::stop(std::function<void()> done) {
    // Held strongly: the Panic goes out even when no one else holds the transport any more.
    queue_->post([self = shared_from_this(), done = std::move(done)]() mutable {
        self->accepting_ = false;
        self->sendPanic();
        self->finishPanicAndStop([done = std::move(done)](bool) { done(); }, false);
    });
}

void Transport::quit(std::function<void(bool panicDrawn)> done) {
    queue_->post([self = shared_from_this(), done = std::move(done)]() mutable {
        self->accepting_ = false;
        self->sendPanic();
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
        Snapshot snapshot = self->collect();
        if (checkDevice)
            self->checkPort(snapshot);
        if (self->accepting_) {
            if (const LineLoss loss = self->engine_.loss()) {
                // The device is gone, plays at another rate or no longer gets
                // the line: no Panic can reach it.
                self->cancelOutput();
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
        if (!t.port_) {
            try {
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
