/*
 * Feeds raw MIDI bytes to a MIDISerializer and compares the returned records with hand-written
 * lists. One table of cases drives two parameterised tests: the whole input in one call, and the
 * same input cut at each position over two calls. Further tests cover what lives between calls: an
 * open message, running status, an open exclusive and the Note Off setting. Last, random streams
 * pass a small independent grammar check, once whole and once byte by byte. Most comparisons drop
 * the time through strip() and check it separately.
 */
#include "MIDISerializer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

// One emitted record without its time: byte and messageEnd.
struct Out {
    uint8_t byte;
    // Set on the byte that completes a message. A message cut short by another status never gets
    // one, so its bytes all stay false.
    bool end;
    bool operator==(const Out&) const = default;
};

// GoogleTest prints mismatching lists through this operator, so e(0x64) reads 64/end and o(0x90)
// reads 90. Streamed directly, a uint8_t would appear as a character.
std::ostream& operator<<(std::ostream& os, const Out& o) {
    static const char* kHex = "0123456789ABCDEF";
    return os << kHex[o.byte >> 4] << kHex[o.byte & 0xF] << (o.end ? "/end" : "");
}

// Leaves out hostTime so that one expected list serves calls made with different times. Tests that
// care about the time look at the records themselves.
std::vector<Out> strip(const std::vector<KVByte>& records) {
    std::vector<Out> out;
    for (const KVByte& r : records)
        out.push_back(Out{r.byte, r.messageEnd});
    return out;
}

// Shorthand: o(0x90) is a byte inside a message, e(0x64) the last byte of one.
constexpr Out o(uint8_t b) {
    return Out{b, false};
}
constexpr Out e(uint8_t b) {
    return Out{b, true};
}

// One table row. The setting goes to a fresh serializer before the first byte, and expected holds
// the records of the whole input, however it is divided between calls.
struct Case {
    const char* what;
    // When true, a Note Off status 0x8n is expected as 0x9n and its velocity as 0: 83 3C 40
    // becomes 93 3C 00.
    bool velocityZeroNoteOff;
    std::vector<uint8_t> input;
    std::vector<Out> expected;
};

// The function-local static is built on the first call, so the suite instantiation below does not
// depend on the initialisation order of globals.
const std::vector<Case>& cases() {
    // Running status is written out in the output: 90 3C 64 3E 64 yields a second 90 before 3E. An
    // exclusive, a tune request or a stray F7 clears it, and data bytes after that are dropped,
    // whereas real-time bytes from F8 up leave it alone. A real-time byte carries the end mark
    // only when nothing is open: 90 F8 3C 64 has F8 without it, but after 90 3C F7 the message is
    // abandoned and F8 has it.
    static const std::vector<Case> kCases = {
        {"note on", false, {0x90, 0x3C, 0x64}, {o(0x90), o(0x3C), e(0x64)}},
        {"running status re-inserted",
         false,
         {0x90, 0x3C, 0x64, 0x3E, 0x64},
         {o(0x90), o(0x3C), e(0x64), o(0x90), o(0x3E), e(0x64)}},
        {"note off rewritten", true, {0x83, 0x3C, 0x40}, {o(0x93), o(0x3C), e(0x00)}},
        {"note off rewritten under running status",
         true,
         {0x83, 0x3C, 0x40, 0x3E, 0x22},
         {o(0x93), o(0x3C), e(0x00), o(0x93), o(0x3E), e(0x00)}},
        {"note off kept without the setting",
         false,
         {0x83, 0x3C, 0x40, 0x3E, 0x22},
         {o(0x83), o(0x3C), e(0x40), o(0x83), o(0x3E), e(0x22)}},
        {"note off on channel 16", true, {0x8F, 0x7F, 0x7F}, {o(0x9F), o(0x7F), e(0x00)}},
        {"note on with velocity 0 untouched", true, {0x93, 0x3C, 0x00}, {o(0x93), o(0x3C), e(0x00)}},
        {"only note off is rewritten",
         true,
         {0x90, 0x3C, 0x64, 0xA3, 0x3C, 0x40, 0xB0, 0x07, 0x40},
         {o(0x90), o(0x3C), e(0x64), o(0xA3), o(0x3C), e(0x40), o(0xB0), o(0x07), e(0x40)}},
        {"cut-short note off does not rewrite the next note on",
         true,
         {0x83, 0x3C, 0x90, 0x3C, 0x40},
         {o(0x93), o(0x3C), o(0x90), o(0x3C), e(0x40)}},
        {"program change and its running status",
         false,
         {0xC5, 0x07, 0x08},
         {o(0xC5), e(0x07), o(0xC5), e(0x08)}},
        {"channel pressure has one data byte", false, {0xD2, 0x40, 0x41}, {o(0xD2), e(0x40), o(0xD2), e(0x41)}},
        {"pitch bend has two data bytes", false, {0xE1, 0x00, 0x40}, {o(0xE1), o(0x00), e(0x40)}},
        {"real-time bytes between messages", false, {0xF8, 0xFA, 0xFE, 0xFF}, {e(0xF8), e(0xFA), e(0xFE), e(0xFF)}},
        {"undefined real-time bytes pass too", false, {0xF9, 0xFD}, {e(0xF9), e(0xFD)}},
        {"real-time inside a message", false, {0x90, 0xF8, 0x3C, 0x64}, {o(0x90), o(0xF8), o(0x3C), e(0x64)}},
        {"real-time keeps running status",
         false,
         {0x90, 0x3C, 0x64, 0xF8, 0x3E, 0x64},
         {o(0x90), o(0x3C), e(0x64), e(0xF8), o(0x90), o(0x3E), e(0x64)}},
        {"system exclusive, then running status is gone",
         false,
         {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x3C},
         {o(0xF0), o(0x7E), o(0x7F), o(0x09), o(0x01), e(0xF7)}},
        {"system exclusive cancels running status",
         false,
         {0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7, 0x3E, 0x64},
         {o(0x90), o(0x3C), e(0x64), o(0xF0), o(0x01), e(0xF7)}},
        {"real-time inside system exclusive",
         false,
         {0xF0, 0x01, 0xFE, 0x02, 0xF7},
         {o(0xF0), o(0x01), o(0xFE), o(0x02), e(0xF7)}},
        {"status byte cuts system exclusive",
         false,
         {0xF0, 0x01, 0x90, 0x3C, 0x64},
         {o(0xF0), o(0x01), o(0x90), o(0x3C), e(0x64)}},
        {"system common cuts system exclusive", false, {0xF0, 0x01, 0xF6, 0xF7}, {o(0xF0), o(0x01), e(0xF6)}},
        {"second F0 abandons the first exclusive",
         false,
         {0xF0, 0x01, 0xF0, 0x02, 0xF7},
         {o(0xF0), o(0x01), o(0xF0), o(0x02), e(0xF7)}},
        {"lone data bytes after creation", false, {0x3C, 0x64, 0x00}, {}},
        {"stray F7 cancels running status",
         false,
         {0x90, 0x3C, 0x64, 0xF7, 0x3E, 0x64},
         {o(0x90), o(0x3C), e(0x64)}},
        {"stray F7 abandons an open message", false, {0x90, 0x3C, 0xF7, 0x64, 0xF8}, {o(0x90), o(0x3C), e(0xF8)}},
        {"tune request", false, {0xF6}, {e(0xF6)}},
        {"undefined system common F4 and F5", false, {0xF4, 0xF5}, {e(0xF4), e(0xF5)}},
        {"song position, then data is dropped",
         false,
         {0xF2, 0x10, 0x20, 0x30},
         {o(0xF2), o(0x10), e(0x20)}},
        {"quarter frame and song select", false, {0xF1, 0x05, 0xF3, 0x01}, {o(0xF1), e(0x05), o(0xF3), e(0x01)}},
        {"system common cancels running status",
         false,
         {0x90, 0x3C, 0x64, 0xF6, 0x3E, 0x64},
         {o(0x90), o(0x3C), e(0x64), e(0xF6)}},
        {"system common cuts a message, then drops its data",
         false,
         {0x90, 0x3C, 0xF1, 0x05, 0x06},
         {o(0x90), o(0x3C), o(0xF1), e(0x05)}},
        {"cut-short note on has no end", false, {0x90, 0x3C, 0xC0, 0x05}, {o(0x90), o(0x3C), o(0xC0), e(0x05)}},
        {"empty batch", false, {}, {}},
        {"empty batch with the rewrite on", true, {}, {}},
    };
    return kCases;
}

// Carries nothing but the Case parameter. Each test makes its own serializer, so no parser state
// passes from one row to the next.
class SerializerTable : public ::testing::TestWithParam<Case> {};

TEST_P(SerializerTable, EmitsTheExpectedRecords) {
    const Case& c = GetParam();
    MIDISerializer s;
    s.velocityZeroNoteOff = c.velocityZeroNoteOff;
    const std::vector<KVByte> records = s.process(c.input, 1234);
    EXPECT_EQ(strip(records), c.expected);
    // A re-inserted running status has no input byte of its own, yet it too must carry the time of
    // the call.
    for (const KVByte& r : records)
        EXPECT_EQ(r.hostTime, 1234u);
}

// However the input is split over two calls, the records are the same and
// each carries the time of the call that produced it.
TEST_P(SerializerTable, SplitOverTwoCallsGivesTheSameRecords) {
    const Case& c = GetParam();
    const std::span<const uint8_t> input(c.input);
    // The bound is inclusive: cutting at 0 or at the full size leaves one call empty, which must
    // not disturb the other. Three input bytes are thus tried with four cuts, and an empty input
    // with one.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        // A new object for each cut, because running status or an open message left by the
        // previous cut would change the next result.
        MIDISerializer s;
        s.velocityZeroNoteOff = c.velocityZeroNoteOff;
        // Distinct times tie each record to the call that returned it: one kept back with time 100
        // and returned by the second call would fail.
        const std::vector<KVByte> first = s.process(input.first(cut), 100);
        const std::vector<KVByte> second = s.process(input.subspan(cut), 200);
        std::vector<KVByte> both = first;
        both.insert(both.end(), second.begin(), second.end());
        EXPECT_EQ(strip(both), c.expected) << "cut at " << cut;
        for (const KVByte& r : first)
            EXPECT_EQ(r.hostTime, 100u);
        for (const KVByte& r : second)
            EXPECT_EQ(r.hostTime, 200u);
    }
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, SerializerTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs unique names. The index keeps rows with equal text apart, so
                             // "note on" at index 0 becomes note_on_0.
                             std::string name;
                             // The cast matters where char is signed: isalnum is undefined for
                             // negative values other than EOF.
                             for (const char* p = info.param.what; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name + "_" + std::to_string(info.index);
                         });

// Bytes of an unfinished message come out at once instead of waiting for the rest; only the end
// mark has to wait for the last byte.
TEST(MIDISerializer, MessageSplitOverTwoCalls) {
    MIDISerializer s;
    const std::vector<uint8_t> head{0x90, 0x3C};
    const std::vector<uint8_t> tail{0x64};
    const std::vector<KVByte> first = s.process(head, 7);
    const std::vector<KVByte> second = s.process(tail, 9);
    // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
    // result.
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(strip(first), (std::vector<Out>{o(0x90), o(0x3C)}));
    EXPECT_EQ(strip(second), (std::vector<Out>{e(0x64)}));
    EXPECT_EQ(first[0].hostTime, 7u);
    EXPECT_EQ(first[1].hostTime, 7u);
    EXPECT_EQ(second[0].hostTime, 9u);
}

// The empty call falls between note and velocity. The 0x40 after it must still close the open
// message and, with the rewrite on, come out as 0.
TEST(MIDISerializer, EmptyBatchLeavesAnOpenMessageOpen) {
    MIDISerializer s;
    s.velocityZeroNoteOff = true;
    EXPECT_EQ(strip(s.process(std::vector<uint8_t>{0x83, 0x3C}, 1)), (std::vector<Out>{o(0x93), o(0x3C)}));
    EXPECT_TRUE(s.process(std::vector<uint8_t>{}, 2).empty());
    EXPECT_EQ(strip(s.process(std::vector<uint8_t>{0x40}, 3)), (std::vector<Out>{e(0x00)}));
}

// A message keeps the Note Off rule in force when its status byte arrived: a
// rewritten status with the original velocity would be a sounding Note On.
TEST(MIDISerializer, ASettingChangedMidMessageAppliesFromTheNextMessage) {
    MIDISerializer s;
    s.velocityZeroNoteOff = true;
    EXPECT_EQ(strip(s.process(std::vector<uint8_t>{0x83, 0x3C}, 1)), (std::vector<Out>{o(0x93), o(0x3C)}));
    s.velocityZeroNoteOff = false;
    EXPECT_EQ(strip(s.process(std::vector<uint8_t>{0x40}, 2)), (std::vector<Out>{e(0x00)}));

    // Now the opposite direction on the same object: the status arrives with the setting off, so
    // 83 stays and the velocity 40 is kept, although the setting is on again before it arrives.
    EXPECT_EQ(strip(s.process(std::vector<uint8_t>{0x83, 0x3C}, 3)), (std::vector<Out>{o(0x83), o(0x3C)}));
    s.velocityZeroNoteOff = true;
    EXPECT_EQ(strip(s.process(std::vector<uint8_t>{0x40}, 4)), (std::vector<Out>{e(0x40)}));
}

// A reset clears the parser but is no return to a newly made object: the setting stays true, and
// 83 3C 40 is still rewritten afterwards.
TEST(MIDISerializer, ResetKeepsTheNoteOffSetting) {
    MIDISerializer s;
    s.velocityZeroNoteOff = true;
    // A complete Note Off, then a Note On without its velocity, so that both running status and an
    // open message exist when reset() is called.
    s.process(std::vector<uint8_t>{0x83, 0x3C, 0x40, 0x90, 0x3C}, 1);
    s.reset();
    EXPECT_TRUE(s.velocityZeroNoteOff);
    EXPECT_TRUE(s.idle());
    // Neither the open message nor running status survives.
    EXPECT_TRUE(s.process(std::vector<uint8_t>{0x64, 0x3E, 0x64}, 2).empty());
    EXPECT_EQ(strip(s.process(std::vector<uint8_t>{0x83, 0x3C, 0x40}, 3)),
              (std::vector<Out>{o(0x93), o(0x3C), e(0x00)}));

    // Nor an open exclusive: its data after the reset is stray.
    s.process(std::vector<uint8_t>{0xF0, 0x01}, 4);
    s.reset();
    // With the exclusive still open, 02 would be emitted and F7 would close it. With nothing open,
    // both vanish.
    EXPECT_TRUE(s.process(std::vector<uint8_t>{0x02, 0xF7}, 5).empty());
    EXPECT_EQ(strip(s.process(std::vector<uint8_t>{0xF8}, 6)), (std::vector<Out>{e(0xF8)}));
}

// Number of data bytes after a status byte. The mask 0xE0 folds 0xCn and 0xDn together, the
// channel messages with one data byte: 0xD2 & 0xE0 is 0xC0 and gives 1, while 0xE1 & 0xE0 is 0xE0
// and gives 2. F0 falls to the default too, though its length is open, so checkWellFormed()
// handles it before asking.
int dataLength(uint8_t status) {
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 1 : 2;
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 1;
    case 0xF2:
        return 2;
    default:
        return 0;
    }
}

// Walks an output stream and fails on anything that is not well formed.
void checkWellFormed(const std::vector<uint8_t>& input, const std::vector<KVByte>& output, bool velocityZeroNoteOff) {
    uint8_t status = 0;  // the open message's status, as the output shows it
    // The data bytes the open message takes, and below it those seen so far. Both have a meaning
    // only while status is not 0.
    int needed = 0;
    int got = 0;
    // Never true together with a non-zero status: F0 clears status, and the next status byte
    // clears this flag. A data byte therefore belongs to one of the two at most.
    bool sysex = false;
    for (size_t i = 0; i < output.size(); ++i) {
        const KVByte& r = output[i];
        SCOPED_TRACE("record " + std::to_string(i));
        // Tested first, because these bytes also satisfy the 0x80 test further down and would
        // there count as the start of a new message.
        if (r.byte >= 0xF8) {
            // Passing through never closes anything; "end" only when nothing is open.
            if (!r.messageEnd) {
                ASSERT_TRUE(status != 0 || sysex);
            }
        } else if (r.byte == 0xF0) {
            // A second F0 inside an open exclusive is accepted: it starts afresh, and the first
            // exclusive simply has no end mark.
            ASSERT_FALSE(r.messageEnd);
            sysex = true;
            status = 0;
        } else if (r.byte == 0xF7) {
            ASSERT_TRUE(sysex) << "F7 without an open exclusive";
            ASSERT_TRUE(r.messageEnd);
            sysex = false;
        } else if (r.byte >= 0x80) {
            if (velocityZeroNoteOff) {
                ASSERT_NE(r.byte & 0xF0, 0x80) << "Note Off not rewritten";
            }
            // A new status may cut whatever was open, and no end mark is demanded for what it
            // replaces.
            sysex = false;
            needed = dataLength(r.byte);
            got = 0;
            // A status without data, such as F6, is a whole message and must carry the mark
            // itself. Nothing stays open after it, so status goes back to 0.
            ASSERT_EQ(r.messageEnd, needed == 0);
            status = needed == 0 ? 0 : r.byte;
        } else if (sysex) {
            ASSERT_FALSE(r.messageEnd);
        } else {
            // A completed message sets status to 0, so a data byte that relies on running status,
            // without the status written out again, fails here.
            ASSERT_NE(status, 0) << "data byte outside any message";
            ++got;
            // Only the last data byte may have the mark: after 90 the first data byte makes got 1
            // of 2, the second 2 of 2.
            ASSERT_EQ(r.messageEnd, got == needed);
            if (got == needed)
                status = 0;
        }
    }
    // Real-time bytes pass through unchanged and in order.
    std::vector<uint8_t> realTimeIn, realTimeOut;
    for (const uint8_t b : input) {
        if (b >= 0xF8)
            realTimeIn.push_back(b);
    }
    for (const KVByte& r : output) {
        if (r.byte >= 0xF8)
            realTimeOut.push_back(r.byte);
    }
    // Catches a real-time byte that was lost, doubled or moved past another one, which the walk
    // above would accept.
    EXPECT_EQ(realTimeOut, realTimeIn);
}

TEST(MIDISerializer, RandomStreamsStayWellFormed) {
    // The fixed seed repeats the same streams with the same standard library, so the round number
    // in a trace is enough to find a failure again. Other libraries may draw differently from the
    // distributions.
    std::mt19937 rng(20240611);
    // Weighted towards status bytes so messages get cut, nested and restarted often.
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> any(0, 255);
    const uint8_t interesting[] = {0x80, 0x83, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xF1,
                                   0xF2, 0xF3, 0xF4, 0xF6, 0xF7, 0xF8, 0xF9, 0xFE, 0xFF};
    std::uniform_int_distribution<size_t> pick(0, std::size(interesting) - 1);
    std::uniform_int_distribution<size_t> length(0, 64);

    for (int round = 0; round < 2000; ++round) {
        const bool vz = round % 2 == 1;
        std::vector<uint8_t> input(length(rng));
        for (uint8_t& b : input) {
            // On average half the bytes are data, three in ten come from the list above, and the
            // rest can be any value from 0 to 255.
            const int k = kind(rng);
            b = static_cast<uint8_t>(k < 5 ? any(rng) & 0x7F : (k < 8 ? interesting[pick(rng)] : any(rng)));
        }
        MIDISerializer whole;
        whole.velocityZeroNoteOff = vz;
        const std::vector<KVByte> output = whole.process(input, 42);
        SCOPED_TRACE("round " + std::to_string(round));
        checkWellFormed(input, output, vz);
        for (const KVByte& r : output)
            ASSERT_EQ(r.hostTime, 42u);

        // Byte by byte the stream is the same, and a real-time byte comes out
        // alone from its own call: it is passed on where it arrived.
        MIDISerializer single;
        single.velocityZeroNoteOff = vz;
        std::vector<KVByte> pieces;
        for (const uint8_t b : input) {
            const std::vector<KVByte> part = single.process(std::span<const uint8_t>(&b, 1), 42);
            if (b >= 0xF8) {
                // Exactly one record means two things: the byte is not held until the open message
                // ends, and nothing left over from another message is released with it.
                ASSERT_EQ(part.size(), 1u);
                ASSERT_EQ(part[0].byte, b);
            }
            pieces.insert(pieces.end(), part.begin(), part.end());
        }
        ASSERT_EQ(strip(pieces), strip(output));
        // A failed ASSERT inside checkWellFormed() leaves only that function, so the loop has to
        // ask here. Otherwise one defect could be reported again in round after round.
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
}

}  // namespace
