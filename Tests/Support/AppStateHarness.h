// An AppState on the simulated platform with an in-memory store, and a pump
// that runs its main queue, the transport queue and the line together
// in virtual time. Describe devices and stored settings, then call make().
#pragma once

#include "AppState.h"
#include "PreferencesStore.h"
#include "Rendering.h"
#include "SigrokDecoder.h"
#include "SimulatedPlatform.h"

#include <QSignalSpy>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The main queue, remembering whether work of its own is running, so a test
// can tell on which queue a completion arrives.
class RecordingQueue final : public SerialQueue {
public:
    explicit RecordingQueue(std::shared_ptr<SerialQueue> inner) : inner_(std::move(inner)) {}

    const std::string& label() const override { return inner_->label(); }
    uint64_t now() const override { return inner_->now(); }
    void post(Work work) override { inner_->post(wrap(std::move(work))); }
    void postAt(uint64_t deadline, Work work) override { inner_->postAt(deadline, wrap(std::move(work))); }

    bool isCurrent() const { return depth_ > 0; }

private:
    Work wrap(Work work);

    std::shared_ptr<SerialQueue> inner_;
    int depth_ = 0;
};

struct AppStateHarness {
    static constexpr const char* kDestination = "Kelvane MIDI Out";

    AppStateHarness();
    // Stops any output that is left and lets pending work lapse, so nothing
    // outlives the test.
    ~AppStateHarness();

    AppState& make();
    // make(), then Start, run until the output is on.
    AppState& makeRunning();
    AppState& state() { return *app; }
    // A stereo output that runs at any rate, at `volume` (none: no volume of its own).
    SimulatedDevice& addDevice(DeviceId id, const char* name, std::optional<float> volume = std::nullopt);

    // Runs virtual time forward by `seconds`: before each buffer, the work due
    // by then runs; while a line is open it renders one buffer into `out`.
    void run(double seconds);
    // The same, until `done` holds (checked after every step); false when
    // `limitSeconds` pass first.
    bool runUntil(const std::function<bool()>& done, double limitSeconds);
    // Runs what is due now, without moving time or rendering.
    void runReady() { sim.scheduler.runReady(); }

    // MIDI from another application into the virtual destination.
    bool sendMIDI(const std::vector<uint8_t>& bytes);
    // Whether MIDI into the virtual destination is taken for the line now:
    // sends one Active Sensing byte and runs time on past the next poll.
    bool takesInput();

    // The rendered output from sample `from` on, decoded at the last unit's rate.
    DecodedLine decode(size_t from = 0) const;
    size_t rendered() const { return out.size(); }
    // What the lines were asked to do that begins with `lineEvent` ("open", "close").
    int count(const std::string& lineEvent) const;
    std::string lastLog() const;

    SimulatedPlatform sim;
    std::shared_ptr<InMemoryPreferencesStore> store = std::make_shared<InMemoryPreferencesStore>();
    std::shared_ptr<RecordingQueue> main;
    std::unique_ptr<AppState> app;
    Rendered out;
    uint32_t outRate = 96000;
    uint32_t bufferFrames = 128;
};

// Readable failure messages for Qt's text types.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << "{";
    for (qsizetype i = 0; i < list.size(); ++i)
        *os << (i > 0 ? ", \"" : "\"") << list[i].toStdString() << '"';
    *os << "}";
}

// Counts every change signal of the state's models from the moment it is made.
class AllSignals {
public:
    explicit AllSignals(AppState& state);
    // "Model::signal" -> emissions, for the signals emitted at least once.
    std::map<std::string, int> counts() const;
    int total() const;

private:
    std::vector<std::pair<std::string, std::unique_ptr<QSignalSpy>>> spies_;
};

// The largest magnitude on either channel from sample `from` to `to`.
float peak(const Rendered& rendered, size_t from, size_t to = SIZE_MAX);
// Position of `needle` as a contiguous run in `decoded` from index `from`, or npos.
size_t findBytes(const DecodedLine& decoded, const std::vector<uint8_t>& needle, size_t from = 0);
inline bool contains(const DecodedLine& decoded, const std::vector<uint8_t>& needle) {
    return findBytes(decoded, needle) != std::string::npos;
}
// The engine's Panic sequence, byte by byte.
std::vector<uint8_t> panicSequence();
