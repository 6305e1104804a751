#include "AudioOutputEngine.h"
#include "MIDIVirtualPort.h"
#include "SimulatedMIDIService.h"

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
            midi, name, [this](std::span<const uint8_t> bytes, uint64_t time) {
                received.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), time);
            });
    }

    // The message the construction fails with, or "" when it succeeds.
    std::string openError() {
        try {
            open();
        } catch (const AudioError& e) {
            return e.message();
        }
        return "";
    }

    std::shared_ptr<SimulatedMIDIService> midi = std::make_shared<SimulatedMIDIService>();
    Received received;
};

TEST_F(PortTest, PublishesNamedDestinationOnTheKelvaneClient) {
    const auto port = open("Kelvane MIDI Out");
    EXPECT_TRUE(midi->hasClient("Kelvane MIDI"));
    EXPECT_TRUE(midi->hasDestination("Kelvane MIDI Out"));
    EXPECT_FALSE(midi->hasDestination("Kelvane MIDI"));
    EXPECT_EQ(midi->clientCount(), 1u);
    EXPECT_EQ(midi->destinationCount(), 1u);
    EXPECT_NE(port->endpoint, 0u);

    const auto other = open("Second Port");
    EXPECT_TRUE(midi->hasDestination("Second Port"));
    EXPECT_NE(other->endpoint, port->endpoint);
}

TEST_F(PortTest, EveryPacketIsDeliveredInOrderWithItsOwnTimeStamp) {
    const auto port = open();
    const Received packets = {
        {{0x90, 0x3C, 0x64}, 1'000'000'123},
        {{}, 1'000'000'456},
        {{0x80, 0x3C, 0x00, 0xB0, 0x7B, 0x00}, 1'000'000'789},
    };
    std::vector<SimulatedMIDIService::Packet> list;
    for (const auto& [bytes, time] : packets)
        list.emplace_back(time, bytes);
    ASSERT_TRUE(midi->send("Kelvane MIDI Out", list));
    EXPECT_EQ(received, packets);
}

TEST_F(PortTest, TimeStampZeroIsPassedOnAsZero) {
    const auto port = open();
    ASSERT_TRUE(midi->send("Kelvane MIDI Out", {{0, {0xF8}}, {0, {0xFA}}}));
    EXPECT_EQ(received, (Received{{{0xF8}, 0}, {{0xFA}, 0}}));
}

TEST_F(PortTest, EmptyPacketListGivesNoCall) {
    const auto port = open();
    ASSERT_TRUE(midi->send("Kelvane MIDI Out", {}));
    EXPECT_TRUE(received.empty());

    MIDIVirtualPort::deliver(MIDIPacketList{0, nullptr}, [](std::span<const uint8_t>, uint64_t) {
        ADD_FAILURE() << "called for an empty list";
    });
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

TEST_F(PortTest, ClientFailureLeavesNothing) {
    midi->clientCreateStatus = -12;
    EXPECT_EQ(openError(), "Create MIDI client failed: Cannot allocate memory (-12).");
    EXPECT_EQ(midi->clientCount(), 0u);
    EXPECT_EQ(midi->destinationCount(), 0u);
}

TEST_F(PortTest, DestinationFailureDisposesTheClient) {
    midi->destinationCreateStatus = -17;
    EXPECT_EQ(openError(), "Create virtual MIDI destination failed: File exists (-17).");
    EXPECT_EQ(midi->clientCount(), 0u);
    EXPECT_EQ(midi->destinationCount(), 0u);
}

TEST_F(PortTest, DestructionDisposesDestinationAndClient) {
    auto port = open();
    port.reset();
    EXPECT_EQ(midi->clientCount(), 0u);
    EXPECT_EQ(midi->destinationCount(), 0u);
    EXPECT_FALSE(midi->send("Kelvane MIDI Out", {{0, {0x90, 0x3C, 0x64}}}));
    EXPECT_TRUE(received.empty());
}

}  // namespace
