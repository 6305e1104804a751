// The virtual destination on the ALSA sequencer: the event decoding, which
// runs without a sequencer device; the fallback when there is none; and, on a
// machine with one, the port as other clients see it.
#include "AlsaMidiEventDecoder.h"
#include "AlsaSequencerBackend.h"
#include "AudioOutputEngine.h"
#include "MIDIVirtualPort.h"
#include "MidiBackends.h"
#include "SimulatedMidiBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Probes by opening a client and closing it again at once. Both fixtures below ask this, one
// skipping on true and the other on false, so a machine runs one group or the other.
bool sequencerPresent() {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0)
        return false;
    snd_seq_close(seq);
    return true;
}

// The event only stores a pointer to the bytes and their length, so `data` has to outlive each use
// of the returned event. The cast is there because the ALSA event field is a non-const pointer.
snd_seq_event_t sysex(const Bytes& data) {
    snd_seq_event_t ev{};
    snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(data.size()), const_cast<uint8_t*>(data.data()));
    return ev;
}

// Copies the result into a vector of its own, so it can be compared and kept after the decoder is
// called again.
Bytes decoded(AlsaMidiEventDecoder& decoder, const snd_seq_event_t& ev) {
    const auto bytes = decoder.decode(ev);
    return Bytes(bytes.begin(), bytes.end());
}

TEST(AlsaEventDecoding, EachEventIsOneWholeMessageWithItsStatusByte) {
    struct Case {
        const char* what;
        void (*fill)(snd_seq_event_t&);
        Bytes bytes;
    };
    // Channels count from 0 and land in the low half of the status byte, so a note on for channel
    // 3 starts with 0x93. ALSA's pitch bend is signed around 0, while MIDI sends 14 unsigned bits:
    // 0 becomes 0x2000, sent low seven bits first as 0x00, 0x40.
    const Case cases[] = {
        {"note on", [](snd_seq_event_t& e) { snd_seq_ev_set_noteon(&e, 3, 60, 100); }, {0x93, 0x3C, 0x64}},
        {"note off keeps its velocity", [](snd_seq_event_t& e) { snd_seq_ev_set_noteoff(&e, 0, 60, 64); },
         {0x80, 0x3C, 0x40}},
        {"controller", [](snd_seq_event_t& e) { snd_seq_ev_set_controller(&e, 15, 7, 127); }, {0xBF, 0x07, 0x7F}},
        {"program change", [](snd_seq_event_t& e) { snd_seq_ev_set_pgmchange(&e, 5, 17); }, {0xC5, 0x11}},
        {"pitch bend centre", [](snd_seq_event_t& e) { snd_seq_ev_set_pitchbend(&e, 0, 0); }, {0xE0, 0x00, 0x40}},
        {"channel pressure", [](snd_seq_event_t& e) { snd_seq_ev_set_chanpress(&e, 2, 90); }, {0xD2, 0x5A}},
        {"14-bit controller: two messages, both with status",
         [](snd_seq_event_t& e) {
             // 0x2001 splits into the high seven bits 0x40 for controller 7 and the low seven bits
             // 0x01 for controller 7 + 32 = 0x27. The type is replaced afterwards because the
             // macro sets it to the plain controller event.
             snd_seq_ev_set_controller(&e, 1, 7, 0x2001);
             e.type = SND_SEQ_EVENT_CONTROL14;
         },
         {0xB1, 0x07, 0x40, 0xB1, 0x27, 0x01}},
        {"clock", [](snd_seq_event_t& e) { e.type = SND_SEQ_EVENT_CLOCK; }, {0xF8}},
        {"start", [](snd_seq_event_t& e) { e.type = SND_SEQ_EVENT_START; }, {0xFA}},
        {"song position",
         [](snd_seq_event_t& e) {
             // Song position travels low seven bits first: 0x81 is 1 * 128 + 1, hence 0x01, 0x01.
             e.type = SND_SEQ_EVENT_SONGPOS;
             e.data.control.value = 0x81;
         },
         {0xF2, 0x01, 0x01}},
        {"a subscription carries no MIDI", [](snd_seq_event_t& e) { e.type = SND_SEQ_EVENT_PORT_SUBSCRIBED; }, {}},
    };
    // One decoder serves the whole table, so state left behind by one case would show up as wrong
    // bytes in the next.
    AlsaMidiEventDecoder decoder;
    for (const Case& c : cases) {
        snd_seq_event_t ev{};
        c.fill(ev);
        EXPECT_EQ(decoded(decoder, ev), c.bytes) << c.what;
        // Never shortened to running status, however often it repeats.
        EXPECT_EQ(decoded(decoder, ev), c.bytes) << c.what << ", again";
    }
}

TEST(AlsaEventDecoding, SystemExclusiveComesOutWholeAcrossChunksOfAnyLength) {
    // The modulo keeps each data byte below 0x80, so none can be taken for a status byte. With the
    // two leading bytes and the closing 0xF7 the message is 5003 bytes long, cut below into 10,
    // 4990 and 3.
    Bytes message = {0xF0, 0x7D};
    for (int i = 0; i < 5000; ++i)
        message.push_back(static_cast<uint8_t>(i % 128));
    message.push_back(0xF7);
    // As a sender splits it: a first chunk, a long middle one, the end.
    const std::vector<Bytes> chunks = {Bytes(message.begin(), message.begin() + 10),
                                       Bytes(message.begin() + 10, message.end() - 3),
                                       Bytes(message.end() - 3, message.end())};
    AlsaMidiEventDecoder decoder;
    Bytes joined;
    for (const Bytes& chunk : chunks) {
        const Bytes out = decoded(decoder, sysex(chunk));
        EXPECT_EQ(out, chunk);
        joined.insert(joined.end(), out.begin(), out.end());
        // A channel message between chunks does not disturb the next chunk.
        snd_seq_event_t clock{};
        clock.type = SND_SEQ_EVENT_CLOCK;
        EXPECT_EQ(decoded(decoder, clock), Bytes{0xF8});
    }
    EXPECT_EQ(joined, message);
}

// ---- Without a sequencer device ---------------------------------------------

struct NoSequencer : testing::Test {
    // A skip raised in SetUp keeps the test body from running at all.
    void SetUp() override {
        if (sequencerPresent())
            GTEST_SKIP() << "this machine has a sequencer";
    }
};

// If the constructor did not throw, `message` would stay empty and the comparison would fail. On
// Linux ENOENT is 2, so the text ends in "(-2).".
TEST_F(NoSequencer, CreatingTheDestinationFailsAtTheClient) {
    std::string message;
    AlsaSequencerBackend sequencer;
    try {
        MIDIVirtualPort port(sequencer, "Kelvane MIDI Out", [](std::span<const uint8_t>, uint64_t) {});
    } catch (const AudioError& e) {
        message = e.message();
    }
    EXPECT_EQ(message, "Create MIDI client failed: No such file or directory (-" + std::to_string(ENOENT) + ").");
}

TEST_F(NoSequencer, TheDestinationIsPublishedOnTheNextBackend) {
    auto next = std::make_shared<SimulatedMidiBackend>();
    // The order of the list matters: the ALSA backend comes first and has to fail before the
    // simulated one gets its turn. The test keeps its own pointer to `next` to send through it and
    // inspect it.
    MidiBackends backends(std::vector<std::shared_ptr<MidiBackend>>{std::make_shared<AlsaSequencerBackend>(), next});
    // Declared outside the block so that it outlives the port whose callback writes to it.
    std::vector<std::pair<Bytes, uint64_t>> received;
    {
        MIDIVirtualPort port(backends, "Kelvane MIDI Out", [&](std::span<const uint8_t> bytes, uint64_t time) {
            received.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), time);
        });
        EXPECT_TRUE(next->hasInput("Kelvane MIDI Out"));
        ASSERT_TRUE(next->send("Kelvane MIDI Out", {{0, {0x90, 0x3C, 0x64}}}));
    }
    EXPECT_EQ(received, (std::vector<std::pair<Bytes, uint64_t>>{{{0x90, 0x3C, 0x64}, 0}}));
    // Leaving the block destroyed the port, which must also have withdrawn its input from the
    // fallback backend.
    EXPECT_EQ(next->inputCount(), 0u);
}

// ---- With a sequencer device ------------------------------------------------

struct WithSequencer : testing::Test {
    void SetUp() override {
        if (!sequencerPresent())
            GTEST_SKIP() << "this machine has no sequencer device";
    }

    // Waits for `count` packets; the bound only ends a hang.
    bool waitFor(size_t count) {
        // The predicate is checked with the lock held, and also before the first wait, so packets
        // that came in earlier are not missed. Returns false if ten seconds pass with too few
        // packets.
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= count; });
    }

    // Guards `received` while the port is alive, since the port's callback fills it while the test
    // waits.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<Bytes, uint64_t>> received;
};

TEST_F(WithSequencer, OtherClientsSeeTheWritablePortAndEachEventArrivesAsOnePacket) {
    AlsaSequencerBackend sequencer;
    auto port = std::make_unique<MIDIVirtualPort>(
        sequencer, "Kelvane MIDI Out", [&](std::span<const uint8_t> bytes, uint64_t time) {
            const std::lock_guard lock(mutex);
            received.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), time);
            arrived.notify_all();
        });

    snd_seq_t* sender = nullptr;
    ASSERT_EQ(snd_seq_open(&sender, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
    snd_seq_set_client_name(sender, "Kelvane test sender");
    // The read capabilities make this port a source that others may subscribe to, which the
    // connection made further down depends on.
    const int out = snd_seq_create_simple_port(sender, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_GE(out, 0);

    // Find the port the way `aconnect -l` does.
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* info = nullptr;
    // These blocks live on the stack of the test function and vanish when it returns, so they have
    // no matching free call.
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&info);
    snd_seq_addr_t destination{};
    bool found = false;
    // The query returns the next client above the given number, so -1 makes it begin with client
    // 0. The port search below is restarted the same way for each matching client.
    snd_seq_client_info_set_client(client, -1);
    while (!found && snd_seq_query_next_client(sender, client) >= 0) {
        if (std::string(snd_seq_client_info_get_name(client)) != "Kelvane MIDI")
            continue;
        snd_seq_port_info_set_client(info, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(info, -1);
        while (snd_seq_query_next_port(sender, info) >= 0) {
            if (std::string(snd_seq_port_info_get_name(info)) != "Kelvane MIDI Out")
                continue;
            const unsigned caps = snd_seq_port_info_get_capability(info);
            const unsigned type = snd_seq_port_info_get_type(info);
            // Both bits are needed: one allows writing to the port, the other allows clients to
            // subscribe to it as a destination.
            EXPECT_EQ(caps & (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE),
                      unsigned{SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE});
            EXPECT_NE(type & SND_SEQ_PORT_TYPE_MIDI_GENERIC, 0u);
            EXPECT_NE(type & SND_SEQ_PORT_TYPE_APPLICATION, 0u);
            EXPECT_NE(type & SND_SEQ_PORT_TYPE_SOFTWARE, 0u);
            // Copies the address, because the getter returns a pointer into `info`.
            destination = *snd_seq_port_info_get_addr(info);
            found = true;
            break;
        }
    }
    ASSERT_TRUE(found);
    // Must come before the events are sent: they are addressed to the subscribers of `out`, and
    // without this connection nobody would get them.
    ASSERT_EQ(snd_seq_connect_to(sender, out, destination.client, destination.port), 0);

    // One system exclusive message in two parts, of which only the second ends in 0xF7. Both stay
    // named variables because the events point to their bytes until they are sent.
    const Bytes first = {0xF0, 0x7D, 0x01, 0x02};
    const Bytes rest = {0x03, 0x04, 0xF7};
    std::vector<snd_seq_event_t> events(4);
    snd_seq_ev_set_noteon(&events[0], 0, 60, 100);
    events[1] = sysex(first);
    events[2] = sysex(rest);
    events[3].type = SND_SEQ_EVENT_CLOCK;
    for (snd_seq_event_t& ev : events) {
        // Source, subscribers as destination, and direct delivery without a queue. The direct
        // output call also bypasses the client's output buffer, so no drain has to follow.
        snd_seq_ev_set_source(&ev, out);
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        ASSERT_GE(snd_seq_event_output_direct(sender, &ev), 0);
    }
    ASSERT_TRUE(waitFor(4));
    // Has to precede the comparison below, which reads `received` without taking the mutex.
    port.reset();  // the reader has stopped once this returns
    snd_seq_close(sender);
    EXPECT_EQ(received, (std::vector<std::pair<Bytes, uint64_t>>{
                            {{0x90, 0x3C, 0x64}, 0}, {first, 0}, {rest, 0}, {{0xF8}, 0}}));
}

}  // namespace
