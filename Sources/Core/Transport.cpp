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
    : queue(platform.makeQueue("Kelvane.transport")), engine(platform.audio, platform.clock), clock_(platform.clock) {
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
    inputBytes += bytes.size();
    addMonitorLine(bytes, test);
    if (!accepting || engine.renderer == nullptr) {
        ignoredBytes += bytes.size();
        return false;
    }
    payOwedPanic();
    if (refusalPending_.exchange(false) && !test)
        overflowed();

    const uint64_t batchTime = time != 0 ? time : clock_->now();
    MIDISerializer& parser = test ? testParser : midiParser;
    records_.clear();
    parser.process(bytes, batchTime, records_);
    const bool queued =
        records_.empty() || kv_enqueue(engine.renderer, records_.data(), static_cast<uint32_t>(records_.size()));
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
    midiParser.reset();
    testParser.reset();
    playback.invalidate();
    // A Panic under way runs on to channel 16: restarting it at every refused
    // batch would starve the upper channels under a sustained flood. Another
    // follows it for what got through meanwhile.
    if (kv_panic_pending(engine.renderer))
        panicOwed = true;
    else
        kv_panic(engine.renderer);
    lastError = kOverflowMessage;
}

void Transport::payOwedPanic() {
    if (panicOwed && engine.renderer != nullptr && !kv_panic_pending(engine.renderer)) {
        panicOwed = false;
        kv_panic(engine.renderer);
    }
}

void Transport::panic() {
    panicOwed = false;
    playback.invalidate();
    midiParser.reset();
    testParser.reset();
    if (engine.renderer != nullptr)
        kv_panic(engine.renderer);
}

void Transport::finishPanicAndStop(std::function<void()> completion) {
    if (engine.renderer == nullptr) {
        completion();
        return;
    }
    auto self = shared_from_this();
    if (kv_panic_pending(engine.renderer) &&
        std::fabs(engine.currentNominalRate() - static_cast<double>(engine.sampleRate)) < 1.0) {
        queue->asyncAfterSeconds(kDrainPollSeconds, [self, completion = std::move(completion)]() mutable {
            self->finishPanicAndStop(std::move(completion));
        });
        return;
    }
    queue->asyncAfterSeconds(kTeardownDelaySeconds, [self, completion = std::move(completion)] {
        self->engine.stop();
        completion();
    });
}

TestPlayback::Send Transport::testSend() {
    return [this](const std::vector<uint8_t>& batch) { return receive(batch, 0, true); };
}

void Transport::schedule(std::vector<TestEvent> events, int64_t token, bool repeatDiagnostic, uint8_t channel) {
    const uint64_t start = queue->now() + hostTicks(kTestLeadSeconds);
    std::weak_ptr<Transport> weak = weak_from_this();
    for (auto& event : events) {
        queue->asyncAfter(start + hostTicks(event.delay), [weak, token, bytes = std::move(event.bytes)] {
            const auto self = weak.lock();
            if (!self || !self->accepting || self->playback.generation != token)
                return;
            self->playback.deliver(bytes, token, self->testSend());
        });
    }
    if (repeatDiagnostic) {
        queue->asyncAfter(start + hostTicks(kDiagnosticRepeatSeconds), [weak, token, channel] {
            const auto self = weak.lock();
            if (!self || !self->accepting || self->playback.generation != token)
                return;
            self->schedule(TestPattern::diagnostic(channel), token, true, channel);
        });
    }
}

void Transport::restartTest(std::vector<TestEvent> events, bool repeatDiagnostic, uint8_t channel) {
    if (!accepting)
        return;
    if (!playback.cancel(testSend()))
        return;
    schedule(std::move(events), playback.generation, repeatDiagnostic, channel);
}

void Transport::startOutput(AudioDeviceID device, int64_t rate, float amplitude, bool reversed,
                            double messageIntervalMS, uint32_t pulseStrategy) {
    engine.start(device, rate, amplitude, reversed, 0, messageIntervalMS, pulseStrategy);
    eventLatency_.store(engine.unit->eventLatency());
    midiParser.reset();
    testParser.reset();
    playback.invalidate();
    panicOwed = false;
    accepting = true;
}

void Transport::applySettings(float amplitude, bool reversed, bool velocityZero, double messageIntervalMS,
                              uint32_t pulseStrategy) {
    midiParser.velocityZeroNoteOff = velocityZero;
    testParser.velocityZeroNoteOff = velocityZero;
    if (engine.renderer != nullptr) {
        kv_configure(engine.renderer, amplitude, reversed, 0);
        kv_set_pulse_strategy(engine.renderer, pulseStrategy);
        kv_set_message_interval(engine.renderer, messageIntervalMS);
    }
}

Transport::Counters Transport::collect() {
    // The counts cover everything that has arrived, including what still
    // waited at the hand-off: at most a ring's worth, so that a flood still
    // coming in cannot keep the poll here.
    uint64_t time = 0;
    for (size_t i = 0; i < kHandOffLimitBytes / MIDIEventRing::kHeaderBytes && handOff_.pop(time, packet_); ++i)
        receive(packet_, time, false);
    // A refusal at the hand-off with nothing queued after it.
    if (accepting && engine.renderer != nullptr && refusalPending_.exchange(false))
        overflowed();
    payOwedPanic();
    // The graph's period may have changed since the output started.
    if (engine.unit)
        eventLatency_.store(engine.unit->eventLatency());
    Counters c;
    const uint64_t refused = refusedAtHandOff_.load();
    const AudioOutputEngine::Totals totals = engine.totals();
    c.received = inputBytes + refused;
    c.sent = totals.sent;
    c.queued = engine.renderer != nullptr ? kv_pending(engine.renderer) + kv_in_flight(engine.renderer) : 0;
    c.dropped = refused + ignoredBytes + midiParser.discarded + testParser.discarded + totals.dropped;
    c.flushed = totals.flushed;
    c.restored = midiParser.restored + testParser.restored;
    c.monitor.reserve(monitorCount_);
    for (size_t i = 0; i < monitorCount_; ++i)
        c.monitor.emplace_back(monitor_[i].text.data(), monitor_[i].length);
    monitorCount_ = 0;
    c.error = std::move(lastError);
    lastError.reset();
    return c;
}

void Transport::takeHandOff() {
    uint64_t time = 0;
    int taken = 0;
    while (taken < kPacketsPerTurn && handOff_.pop(time, packet_)) {
        receive(packet_, time, false);
        ++taken;
    }
    if (packet_.capacity() > kKeptPacketBytes)
        std::vector<uint8_t>().swap(packet_);
    // Perhaps more waiting: another turn, after the queue's timed work.
    if (taken == kPacketsPerTurn)
        queue->signal();
}

MIDIVirtualPort::Receive Transport::forwarder(std::weak_ptr<Transport> transport) {
    if (const auto t = transport.lock()) {
        t->queue->setSignalHandler([weak = transport] {
            if (const auto target = weak.lock())
                target->takeHandOff();
        });
    }
    return [weak = std::move(transport)](std::span<const uint8_t> bytes, uint64_t timeStamp) {
        // The MIDI service's thread: copy, wake the queue, return.
        const auto t = weak.lock();
        if (!t)
            return;
        const uint64_t time = timeStamp != 0 ? timeStamp : t->clock_->now() + t->eventLatency_.load();
        if (!t->handOff_.push(time, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
            t->refusedAtHandOff_.fetch_add(bytes.size());
            t->refusalPending_.store(true);
        }
        t->queue->signal();
    };
}
