// The byte path as it runs while the line plays: the MIDI thread handing an
// event to the line, and the line's callback taking that, the cycle's own
// MIDI, test messages and commands through the serializers into the engine
// and drawing the buffer. In steady state neither allocates, frees, locks a
// mutex or sleeps, whatever the traffic: notes, running status, system
// exclusive, clock, a flood beyond the line's capacity, a Panic in a flood.
#include "ForbiddenCalls.h"
#include "LineFeed.h"
#include "SimulatedPlatform.h"
#include "Transport.h"
#include "TransportCommands.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Traffic {
    const char* name;
    Bytes message;         // through the stamped input and as the cycle's MIDI
    int perCycle;          // messages of each kind per cycle
    bool panicInTheMiddle;  // a Panic while it comes in
};

void PrintTo(const Traffic& t, std::ostream* os) {
    *os << t.name;
}

// The events a graph backend hands a cycle from its port.
class PortMidi final : public CycleMidi {
public:
    PortMidi(const Bytes& message, int count) : message_(message), count_(count) {}
    bool next(CycleEvent& event) noexcept override {
        if (index_ >= count_)
            return false;
        event = CycleEvent{static_cast<uint32_t>(index_ * 3), message_.data(), static_cast<uint32_t>(message_.size())};
        ++index_;
        return true;
    }

private:
    const Bytes& message_;
    int count_;
    int index_ = 0;
};

class BytePath : public testing::TestWithParam<Traffic> {};

TEST_P(BytePath, NeitherTheMidiThreadNorTheCallbackAllocatesLocksOrSleeps) {
    ASSERT_TRUE(forbidden::ready());
    const Traffic& t = GetParam();
    SimulatedPlatform sim;
    const auto transport = startedOnRealQueues(sim);
    ASSERT_NE(transport, nullptr);
    SimulatedLine* line = sim.audio->line();
    ASSERT_NE(line, nullptr);
    // What the line's callback runs, called here as a backend's real-time thread would.
    const RenderCallback callback = line->renderer();
    ASSERT_TRUE(callback.takesMidi);
    const MIDIVirtualPort::Receive receive = transport->input();

    constexpr uint32_t kFrames = 256;
    std::vector<float> left(kFrames), right(kFrames);
    uint64_t time = sim.clock->now();
    // One cycle: the MIDI thread hands events to the line, then the line's callback runs.
    const auto cycle = [&](bool counted) {
        PortMidi midi(t.message, t.perCycle);
        forbidden::markThisThread(counted);
        for (int i = 0; i < t.perCycle; ++i)
            receive(t.message, 0);
        callback.render(callback.reference, LineCycle{time, kFrames, 96000, left.data(), right.data(), &midi});
        forbidden::markThisThread(false);
        time += kFrames * 1'000'000'000ull / 96000;
    };
    // Warm up: a test pattern and the first cycles.
    transport->playTest(TestPattern(TestPattern::scale).events(0), false, 0);
    runOn(transport->queue(), [] {});
    for (int i = 0; i < 64; ++i)
        cycle(false);

    forbidden::reset();
    forbidden::arm(true);
    for (int i = 0; i < 400; ++i) {
        if (t.panicInTheMiddle && i == 200) {
            transport->panic();
            runOn(transport->queue(), [] {});
        }
        cycle(true);
    }
    forbidden::arm(false);
    EXPECT_EQ(forbidden::count(), 0) << t.name;
    haltAndWait(*transport);
}

INSTANTIATE_TEST_SUITE_P(
    Traffic, BytePath,
    testing::Values(Traffic{"NoteOn", {0x90, 60, 100}, 1, false},
                    Traffic{"RunningStatus", {0x90, 60, 100, 64, 100}, 1, false},
                    Traffic{"Clock", {0xF8}, 4, false},
                    Traffic{"SysEx", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0x10, 0x20, 0x30, 0xF7}, 1, false},
                    // Far more than the line draws: refused batches, overflow reactions and Panics.
                    Traffic{"Flood", {0x90, 60, 100}, 60, false},
                    Traffic{"PanicInAFlood", {0x90, 60, 100}, 60, true}),
    [](const testing::TestParamInfo<Traffic>& info) { return std::string(info.param.name); });

}  // namespace
