/*
 * Runs an AppState on simulated devices in virtual time and keeps what its line plays for
 * decoding. make() has to come before the calls that use `app`. After that runUntil() is the pump,
 * pulling buffers into `out` and running queued work; run(), makeRunning(), takesInput() and the
 * destructor all wait through it. decode() turns the gathered samples back into bytes, which
 * findBytes() can search for a sequence.
 */
#include "AppStateHarness.h"

#include "KVEngineRecord.h"
#include "SimulatedLine.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

SerialQueue::Work RecordingQueue::wrap(Work work) {
    // The wrapper owns the inner queue, whose pending items die with it.
    return [this, work = std::move(work)] {
        // A count and not a flag: if one piece of work runs another of this queue inside it,
        // isCurrent() stays true until the outer one returns.
        ++depth_;
        work();
        --depth_;
    };
}

AppStateHarness::AppStateHarness() : main(std::make_shared<RecordingQueue>(sim.scheduler.makeQueue("main"))) {}

AppStateHarness::~AppStateHarness() {
    if (!app)
        return;
    // As the application quits: the Panic goes out and the output closes;
    // then pending work lapses with the state.
    bool done = false;
    app->adapter()->shutdown([&](bool) { done = true; });
    runUntil([&] { return done; }, 10.0);
    app.reset();
    sim.scheduler.drain(hostTicks(30.0));
}

AppState& AppStateHarness::make() {
    app = std::make_unique<AppState>(store, sim.platform(), main);
    // The application's first moment: the transport publishes the destination.
    sim.scheduler.runReady();
    return *app;
}

AppState& AppStateHarness::makeRunning() {
    AppState& s = make();
    s.adapter()->start();
    // A failed start fails the test with the adapter's status but still returns the state, so the
    // caller's next lines run.
    EXPECT_TRUE(runUntil([&] { return s.adapter()->running(); }, 1.0)) << s.adapter()->status().toStdString();
    return s;
}

SimulatedDevice& AppStateHarness::addDevice(DeviceId id, const char* name, std::optional<float> volume) {
    SimulatedDevice& d = sim.addHeadphones(id, name);
    d.volume = volume;
    return d;
}

void AppStateHarness::run(double seconds) {
    runUntil([] { return false; }, seconds);
}

bool AppStateHarness::runUntil(const std::function<bool()>& done, double limitSeconds) {
    const uint64_t end = sim.clock->now() + hostTicks(limitSeconds);
    // Work already due runs before the first check, so `done` can hold without time moving, even
    // with a limit of 0.
    sim.scheduler.runReady();
    if (done())
        return true;
    while (sim.clock->now() < end) {
        // Asked for afresh at each step, because work run in the step before may have opened or
        // closed the line.
        if (SimulatedLine* line = sim.audio->line()) {
            outRate = line->rate();
            line->pull(bufferFrames, out.left, out.right);
            sim.scheduler.runReady();
        } else {
            // With no line there is nothing to render, so time jumps to the next deadline, or to
            // `end` if none comes sooner. With 1 s allowed and work due at 0.25 s, it stops at
            // 0.25 s, checks `done` and goes on from there.
            const auto next = sim.scheduler.nextDeadline();
            sim.scheduler.runUntil(next && *next < end ? *next : end);
        }
        if (done())
            return true;
    }
    return false;
}

bool AppStateHarness::sendMIDI(const std::vector<uint8_t>& bytes) {
    return sim.midi->send(kDestination, {{0, bytes}});
}

bool AppStateHarness::takesInput() {
    const Traffic& traffic = *app->traffic();
    // Both counts are read before the byte goes out: it was taken only if `received` has grown and
    // `dropped` has not. Waiting two poll periods leaves room for a whole one, wherever in the
    // cycle the call falls.
    const quint64 received = traffic.received();
    const quint64 dropped = traffic.dropped();
    if (!sendMIDI({0xFE}))
        return false;
    run(2 * Adapter::kPollSeconds);
    return traffic.received() > received && traffic.dropped() == dropped;
}

DecodedLine AppStateHarness::decode(size_t from) const {
    // A start past the end gives an empty slice, not an iterator beyond the vector.
    from = std::min(from, out.size());
    const std::vector<float> left(out.left.begin() + static_cast<std::ptrdiff_t>(from), out.left.end());
    const std::vector<float> right(out.right.begin() + static_cast<std::ptrdiff_t>(from), out.right.end());
    DecodedLine line = decodeLine(lineLevels(left, right), outRate);
    // The decoder counts from the start of the slice: with `from` at 1000, a byte at its sample 40
    // began at sample 1040 of `out`.
    for (auto& b : line.bytes)
        b.startSample += from;
    return line;
}

int AppStateHarness::count(const std::string& lineEvent) const {
    return static_cast<int>(std::count_if(sim.audio->events.begin(), sim.audio->events.end(),
                                          [&](const std::string& e) { return e.rfind(lineEvent, 0) == 0; }));
}

std::string AppStateHarness::lastLog() const {
    const QStringList log = app->log()->lines();
    return log.isEmpty() ? std::string() : log.back().toStdString();
}

AllSignals::AllSignals(AppState& state) {
    const QObject* models[] = {state.settings(), state.devices(), state.adapter(), state.traffic(),
                               state.otherSound(), state.tests(), state.calibration(), state.log(), state.line()};
    for (const QObject* model : models) {
        const QMetaObject& meta = *model->metaObject();
        // The model's own signals and those of a list model, not QObject's.
        for (int i = QObject::staticMetaObject.methodCount(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            // A poll's end is no change of its own.
            if (method.methodType() != QMetaMethod::Signal || method.name() == "polled")
                continue;
            // QSignalSpy takes the string the SIGNAL() macro would make, which is the signature
            // with a 2 in front.
            const QByteArray signature = "2" + method.methodSignature();
            spies_.emplace_back(std::string(meta.className()) + "::" + method.name().toStdString(),
                                std::make_unique<QSignalSpy>(model, signature.constData()));
        }
    }
}

std::map<std::string, int> AllSignals::counts() const {
    std::map<std::string, int> result;
    for (const auto& [name, spy] : spies_) {
        if (spy->count() > 0)
            result[name] = static_cast<int>(spy->count());
    }
    return result;
}

int AllSignals::total() const {
    int sum = 0;
    for (const auto& [name, spy] : spies_)
        sum += static_cast<int>(spy->count());
    return sum;
}

float peak(const Rendered& r, size_t from, size_t to) {
    float m = 0.0f;
    for (size_t i = from; i < to && i < r.size(); ++i)
        m = std::max({m, std::fabs(r.left[i]), std::fabs(r.right[i])});
    return m;
}

size_t findBytes(const DecodedLine& decoded, const std::vector<uint8_t>& needle, size_t from) {
    const auto& bytes = decoded.bytes;
    // Adding to `i` avoids the unsigned wrap that `bytes.size() - needle.size()` would give when
    // the needle is the longer.
    for (size_t i = from; i + needle.size() <= bytes.size(); ++i) {
        bool match = true;
        for (size_t j = 0; j < needle.size() && match; ++j)
            match = bytes[i + j].byte == needle[j];
        if (match)
            return i;
    }
    return std::string::npos;
}

std::vector<uint8_t> panicSequence() {
    std::vector<uint8_t> bytes;
    for (uint32_t w = 0; w < KV_PANIC_BYTES; ++w)
        bytes.push_back(kv::panicByte(w).byte);
    return bytes;
}
