/*
 * Runs MIDIVirtualPort on a simulated MIDI backend. The fixture opens ports whose callback appends
 * each packet and its time to one list; tests send events to a named input through the backend and
 * compare that list with what they sent. Other tests set the backend's fields to provoke losses, a
 * dead port or a failing construction. The callback points into the fixture, so a port must not
 * outlive it.
 */
#include "AudioOutputEngine.h"
#include "MIDIVirtualPort.h"
#include "SimulatedMidiBackend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Received = std::vector<std::pair<std::vector<uint8_t>, uint64_t>>;

struct PortTest : testing::Test {
    std::unique_ptr<MIDIVirtualPort> open(const std::string& name = "Kelvane MIDI Out") {
        return std::make_unique<MIDIVirtualPort>(
            *midi, name, [this](std::span<const uint8_t> bytes, uint64_t time) {
                // Copied, because a span owns nothing and the list is compared after send() has
                // returned.
                received.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), time);
            });
    }

    // The message the construction fails with, or "" when it succeeds.
    std::string openError() {
        try {
            // A port that does open is a temporary and is destroyed at the end of this statement.
            open();
        } catch (const AudioError& e) {
            return e.message();
        }
        return "";
    }

    std::shared_ptr<SimulatedMidiBackend> midi = std::make_shared<SimulatedMidiBackend>();
    Received received;
};

TEST_F(PortTest, PublishesTheNamedInput) {
    const auto port = open("Kelvane MIDI Out");
    EXPECT_TRUE(midi->hasInput("Kelvane MIDI Out"));
    // The start of a published name must not match.
    EXPECT_FALSE(midi->hasInput("Kelvane MIDI"));
    EXPECT_EQ(midi->inputCount(), 1u);
    EXPECT_TRUE(port->alive());

    const auto other = open("Second Port");
    EXPECT_TRUE(midi->hasInput("Second Port"));
    EXPECT_EQ(midi->inputCount(), 2u);
}

// Both fields change after construction, so the getters have to ask the backend when called.
TEST_F(PortTest, SaysWhatTheMidiSystemLostAndWhetherItIsGone) {
    const auto port = open();
    EXPECT_EQ(port->droppedEvents(), 0u);
    midi->lost = 7;
    midi->alive = false;
    EXPECT_EQ(port->droppedEvents(), 7u);
    EXPECT_FALSE(port->alive());
}

TEST_F(PortTest, EveryPacketIsDeliveredInOrderWithItsOwnTimeStamp) {
    const auto port = open();
    // The empty packet still has to arrive, and the two messages in the last one must stay
    // together.
    const Received packets = {
        {{0x90, 0x3C, 0x64}, 1'000'000'123},
        {{}, 1'000'000'456},
        {{0x80, 0x3C, 0x00, 0xB0, 0x7B, 0x00}, 1'000'000'789},
    };
    // Events put the time first, received pairs the bytes, so the list is rebuilt with the two
    // swapped.
    std::vector<SimulatedMidiBackend::Event> list;
    for (const auto& [bytes, time] : packets)
        list.emplace_back(time, bytes);
    ASSERT_TRUE(midi->send("Kelvane MIDI Out", list));
    EXPECT_EQ(received, packets);
}

// Zero must not be replaced by a current time, and two packets with equal times stay separate.
TEST_F(PortTest, TimeStampZeroIsPassedOnAsZero) {
    const auto port = open();
    ASSERT_TRUE(midi->send("Kelvane MIDI Out", {{0, {0xF8}}, {0, {0xFA}}}));
    EXPECT_EQ(received, (Received{{{0xF8}, 0}, {{0xFA}, 0}}));
}

// Unlike an empty packet, an empty list causes no callback.
TEST_F(PortTest, NoEventsGiveNoCall) {
    const auto port = open();
    ASSERT_TRUE(midi->send("Kelvane MIDI Out", {}));
    EXPECT_TRUE(received.empty());
}

TEST_F(PortTest, LongPacketsArriveWhole) {
    const auto port = open();
    std::vector<uint8_t> sysex(1024);
    for (size_t i = 0; i < sysex.size(); ++i)
        sysex[i] = static_cast<uint8_t>(i & 0x7F);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    ASSERT_TRUE(midi->send("Kelvane MIDI Out", {{42, sysex}}));
    EXPECT_EQ(received, (Received{{sysex, 42}}));
}

TEST_F(PortTest, FailuresNameTheStepAndLeaveNothing) {
    // The message joins the step, the system's text and the negated error number.
    const std::pair<PlatformError, const char*> cases[] = {
        {errnoError("Create MIDI client", ENOMEM), "Create MIDI client failed: Cannot allocate memory (-12)."},
        {errnoError("Create virtual MIDI destination", EEXIST),
         "Create virtual MIDI destination failed: File exists (-17)."},
    };
    for (const auto& [error, message] : cases) {
        SCOPED_TRACE(message);
        midi->openFailure = error;
        EXPECT_EQ(openError(), message);
        EXPECT_EQ(midi->inputCount(), 0u);
    }
}

TEST_F(PortTest, DestructionWithdrawsTheInput) {
    auto port = open();
    port.reset();
    EXPECT_EQ(midi->inputCount(), 0u);
    // The name is no longer published, so send() itself reports failure.
    EXPECT_FALSE(midi->send("Kelvane MIDI Out", {{0, {0x90, 0x3C, 0x64}}}));
    EXPECT_TRUE(received.empty());
}

}  // namespace
