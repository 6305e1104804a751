#include "LineFeed.h"

#include <algorithm>
#include <cstring>

namespace {

// What test messages carry ahead of their bytes.
struct TestHeader {
    int64_t generation;
};

struct EndTests {
    int64_t generation;
    bool silence;
};

struct Panic {
    int64_t generation;
};

// Copies the up to two runs an event spans in a ring into `out`, at most
// `capacity` bytes; returns how many.
size_t gather(std::span<const uint8_t> first, std::span<const uint8_t> second, uint8_t* out,
              size_t capacity) noexcept {
    const size_t fromFirst = std::min(first.size(), capacity);
    if (fromFirst > 0)
        std::memcpy(out, first.data(), fromFirst);
    const size_t fromSecond = std::min(second.size(), capacity - fromFirst);
    if (fromSecond > 0)
        std::memcpy(out + fromFirst, second.data(), fromSecond);
    return fromFirst + fromSecond;
}

}  // namespace

LineFeed::LineFeed(MIDIEventRing& stamped, std::atomic<bool>& refusalPending)
    : stamped_(stamped),
      refusalPending_(refusalPending),
      records_(new KVByte[KV_RING_SIZE]()),
      silence_(std::make_unique<std::array<uint8_t, TestPlayback::kSilenceBytes>>()) {}

void LineFeed::attach(KVEngine* engine) {
    engine_ = engine;
    applySettings(settings_);
    midiParser_.reset();
    testParser_.reset();
    playback_.clear();
    panicOwed_ = false;
    generation_ = 0;
    lapsed_ = 0;
    // Whatever was queued for an earlier line lapses with it.
    commands_.clear();
    tests_.clear();
    commandsTaken_.store(commandsGiven_.load());
}

void LineFeed::detach() {
    engine_ = nullptr;
    commands_.clear();
    tests_.clear();
    commandsTaken_.store(commandsGiven_.load());
}

bool LineFeed::pushCommand(Command command, const void* payload, uint32_t size) {
    uint8_t bytes[64];
    bytes[0] = static_cast<uint8_t>(command);
    if (size > 0)
        std::memcpy(bytes + 1, payload, size);
    if (!commands_.push(0, bytes, size + 1))
        return false;
    commandsGiven_.fetch_add(1, std::memory_order_release);
    return true;
}

void LineFeed::configure(const Settings& settings) {
    static_assert(sizeof(Settings) < 63);
    settings_ = settings;
    if (engine_ == nullptr)
        applySettings(settings);
    else
        pushCommand(Command::configure, &settings, sizeof settings);
}

void LineFeed::panic(int64_t generation) {
    const Panic panic{generation};
    pushCommand(Command::panic, &panic, sizeof panic);
}

void LineFeed::endTests(bool silence, int64_t generation) {
    const EndTests end{generation, silence};
    pushCommand(Command::endTests, &end, sizeof end);
}

bool LineFeed::scheduleTest(uint64_t hostTime, int64_t generation, std::span<const uint8_t> bytes) {
    uint8_t message[sizeof(TestHeader) + 256];
    if (bytes.size() > 256)
        return false;
    const TestHeader header{generation};
    std::memcpy(message, &header, sizeof header);
    gather(bytes, {}, message + sizeof header, bytes.size());
    return tests_.push(hostTime, message, static_cast<uint32_t>(sizeof header + bytes.size()));
}

bool LineFeed::busy() const {
    if (commandsTaken_.load(std::memory_order_acquire) != commandsGiven_.load(std::memory_order_acquire))
        return true;
    return engine_ != nullptr && kv_panic_pending(engine_);
}

LineFeed::Counters LineFeed::counters() const {
    return {received_.load(), stampedTaken_.load(), ignored_.load(), discarded_.load(), restored_.load(),
            oversized_.load()};
}

std::vector<LineFeed::MonitorLine> LineFeed::takeMonitor(size_t limit) {
    std::vector<MonitorLine> lines;
    while (monitor_.consume([&](uint64_t tag, std::span<const uint8_t> first, std::span<const uint8_t> second) {
        if (lines.size() >= limit)
            return;
        MonitorLine line;
        line.test = (tag & 1) != 0;
        line.size = static_cast<uint32_t>(tag >> 1);
        gather(first, second, line.bytes.data(), line.bytes.size());
        lines.push_back(line);
    })) {
    }
    return lines;
}

// ---- Render thread from here on: no allocation, lock or wait. ----------------------

void LineFeed::render(void* self, const LineCycle& cycle) noexcept {
    auto& feed = *static_cast<LineFeed*>(self);
    feed.feed(cycle);
    const auto bytes = static_cast<uint32_t>(sizeof(float) * cycle.frames);
    KVAudioBuffer buffers[2] = {{1, bytes, cycle.left}, {1, bytes, cycle.right}};
    KVAudioBufferList list{2, buffers};
    const KVAudioTimeStamp stamp{KV_TIMESTAMP_HOST_TIME_VALID, cycle.firstFrameHostTime};
    uint32_t flags = 0;
    kv_audio_callback(feed.engine_, &flags, &stamp, 0, cycle.frames, &list);
}

void LineFeed::feed(const LineCycle& cycle) noexcept {
    applyCommands();
    takeStamped(kStampedPerCycle);
    const double nsPerFrame = cycle.rate > 0 ? 1e9 / static_cast<double>(cycle.rate) : 0.0;
    takeDueTests(cycle.firstFrameHostTime + static_cast<uint64_t>(static_cast<double>(cycle.frames) * nsPerFrame));
    if (cycle.midi == nullptr)
        return;
    CycleEvent event;
    while (cycle.midi->next(event)) {
        // At its own frame; half a frame early, so that rounding below half a
        // frame cannot push it to the next sample.
        const double at = (static_cast<double>(std::min(event.frame, cycle.frames)) - 0.5) * nsPerFrame;
        const uint64_t time = cycle.firstFrameHostTime + static_cast<uint64_t>(std::max(at, 0.0));
        receive(std::span<const uint8_t>(event.data, event.size), {}, time, false);
    }
}

void LineFeed::applyCommands() noexcept {
    while (commands_.consume([this](uint64_t, std::span<const uint8_t> first, std::span<const uint8_t> second) {
        // Commands are small: put together from the two runs they may span.
        uint8_t bytes[64];
        gather(first, second, bytes, sizeof bytes);
        switch (static_cast<Command>(bytes[0])) {
        case Command::configure: {
            Settings settings;
            std::memcpy(&settings, bytes + 1, sizeof settings);
            applySettings(settings);
            break;
        }
        case Command::panic: {
            Panic panic;
            std::memcpy(&panic, bytes + 1, sizeof panic);
            lapsed_ = std::max(lapsed_, panic.generation);
            panicOwed_ = false;
            playback_.clear();
            midiParser_.reset();
            testParser_.reset();
            if (engine_ != nullptr)
                kv_panic(engine_);
            break;
        }
        case Command::endTests: {
            EndTests end;
            std::memcpy(&end, bytes + 1, sizeof end);
            generation_ = end.generation;
            lapsed_ = std::max(lapsed_, end.generation - 1);
            const size_t count = end.silence ? playback_.silence(*silence_) : 0;
            if (count > 0 && !receive(std::span<const uint8_t>(silence_->data(), count), {}, 0, true))
                break;  // refused: the overflow reaction ended the tests
            playback_.clear();
            break;
        }
        }
        commandsTaken_.fetch_add(1, std::memory_order_release);
    })) {
    }
}

int LineFeed::takeStamped(int limit) noexcept {
    int taken = 0;
    while (taken < limit &&
           stamped_.consume([this](uint64_t time, std::span<const uint8_t> first, std::span<const uint8_t> second) {
               stampedTaken_.fetch_add(first.size() + second.size(), std::memory_order_relaxed);
               receive(first, second, time, false);
           }))
        ++taken;
    // A refusal at the hand-off with nothing queued after it.
    if (engine_ != nullptr && accepting_.load(std::memory_order_acquire) && refusalPending_.exchange(false))
        overflow();
    return taken;
}

void LineFeed::takeDueTests(uint64_t until) noexcept {
    for (;;) {
        // The head is taken when due, or at once when it lapsed: a lapsed
        // playback's later messages must not hold up the current one's.
        bool take = false;
        tests_.peek([&](uint64_t time, std::span<const uint8_t> first, std::span<const uint8_t> second) {
            TestHeader header{};
            uint8_t raw[sizeof header];
            gather(first, second, raw, sizeof raw);
            std::memcpy(&header, raw, sizeof header);
            const bool lapsed = header.generation <= lapsed_;
            take = lapsed || (header.generation == generation_ && time < until);
        });
        if (!take)
            return;
        tests_.consume([this](uint64_t time, std::span<const uint8_t> first, std::span<const uint8_t> second) {
            // Test messages are small: put together from the two runs they may span.
            uint8_t message[sizeof(TestHeader) + 256];
            const size_t size = gather(first, second, message, sizeof message);
            TestHeader header;
            std::memcpy(&header, message, sizeof header);
            if (header.generation <= lapsed_)
                return;  // lapsed: a newer test, a Panic or an overflow came in between
            const std::span<const uint8_t> bytes(message + sizeof header, size - sizeof header);
            if (receive(bytes, {}, time, true))
                playback_.delivered(bytes);
        });
    }
}

bool LineFeed::receive(std::span<const uint8_t> first, std::span<const uint8_t> second, uint64_t time,
                       bool test) noexcept {
    const size_t size = first.size() + second.size();
    received_.fetch_add(size, std::memory_order_relaxed);
    // The monitor shows the beginning of each message; a full monitor drops lines, never bytes.
    uint8_t shown[sizeof(MonitorLine::bytes)];
    monitor_.push((static_cast<uint64_t>(size) << 1) | (test ? 1 : 0), shown,
                  static_cast<uint32_t>(gather(first, second, shown, sizeof shown)));

    if (engine_ == nullptr || !accepting_.load(std::memory_order_acquire)) {
        ignored_.fetch_add(size, std::memory_order_relaxed);
        return false;
    }
    payOwedPanic();
    if (!test && refusalPending_.exchange(false))
        overflow();

    MIDISerializer& parser = test ? testParser_ : midiParser_;
    const std::span<KVByte> records(records_.get(), KV_RING_SIZE);
    size_t count = parser.process(first, time, records, 0);
    count = parser.process(second, time, records, count);
    publishParserCounts();
    bool queued = true;
    if (count > records.size()) {
        // More than the whole queue holds: refused as a batch that does not fit.
        oversized_.fetch_add(count, std::memory_order_relaxed);
        queued = false;
    } else if (count > 0) {
        queued = kv_enqueue(engine_, records.data(), static_cast<uint32_t>(count));
    }
    if (!queued) {
        // The line cannot keep up: the batch is dropped whole, and nothing is
        // left sounding from what got through before it.
        overflow();
    }
    return queued;
}

void LineFeed::overflow() noexcept {
    midiParser_.reset();
    testParser_.reset();
    lapsed_ = std::max(lapsed_, generation_);
    playback_.clear();
    // A Panic under way runs on to channel 16: restarting it at every refused
    // batch would starve the upper channels under a sustained flood. Another
    // follows it for what got through meanwhile.
    if (kv_panic_pending(engine_))
        panicOwed_ = true;
    else
        kv_panic(engine_);
    overflowed_.store(true, std::memory_order_release);
}

void LineFeed::payOwedPanic() noexcept {
    if (panicOwed_ && engine_ != nullptr && !kv_panic_pending(engine_)) {
        panicOwed_ = false;
        kv_panic(engine_);
    }
}

void LineFeed::applySettings(const Settings& settings) noexcept {
    midiParser_.velocityZeroNoteOff = settings.velocityZero;
    testParser_.velocityZeroNoteOff = settings.velocityZero;
    if (engine_ == nullptr)
        return;
    kv_configure(engine_, settings.amplitude, settings.reversed, 0);
    kv_set_pulse_strategy(engine_, settings.pulseStrategy);
    kv_set_message_interval(engine_, settings.messageIntervalMS);
}

void LineFeed::publishParserCounts() noexcept {
    discarded_.store(midiParser_.discarded + testParser_.discarded, std::memory_order_relaxed);
    restored_.store(midiParser_.restored + testParser_.restored, std::memory_order_relaxed);
}
