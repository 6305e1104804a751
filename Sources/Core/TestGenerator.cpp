/*
 * Builds fixed test sequences as lists of complete MIDI messages, each with a delay in seconds;
 * nothing is sent from here. A pattern is a small enum value that indexes its title, and the title
 * leads back to the pattern by a linear search. events() fills a Builder for one channel and
 * returns the list ordered by delay, while diagnostic() and calibrationBurst() append in time
 * order already and skip the sort.
 */
#include "TestGenerator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// The order must match the Case enum, because title() indexes this table with the enum value.
constexpr std::array<std::string_view, 8> kTitles = {
    "Single C4",     "C major scale",       "C major chord",   "Velocity test",
    "Fast-note test", "Program Change test", "Pitch-bend test", "Stress test",
};

struct Builder {
    uint8_t channel;
    std::vector<TestEvent> events;

    void add(double t, std::vector<uint8_t> bytes) { events.push_back(TestEvent{t, std::move(bytes)}); }
    void on(double t, int note, int velocity) {
        add(t, {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(note), static_cast<uint8_t>(velocity)});
    }
    void off(double t, int note) {
        add(t, {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(note), 0});
    }
    void cc(double t, int controller, int value) {
        add(t, {static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(controller), static_cast<uint8_t>(value)});
    }
    void pc(double t, int program) {
        add(t, {static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(program)});
    }
    // Splits a 14-bit value into two data bytes, low seven bits first: 8192 becomes 0x00 0x40, the
    // centre. The value must stay within 0..16383, or the second byte would exceed seven bits.
    void bend(double t, int value) {
        add(t, {static_cast<uint8_t>(0xE0 | channel), static_cast<uint8_t>(value & 0x7F),
                static_cast<uint8_t>(value >> 7)});
    }
    // The sort is needed because chord, for one, adds a Note Off at 1.0 s before the next Note On
    // at 0. It is stable, so messages with equal delays keep the order they were added in.
    // Callable only on an rvalue, since it empties the builder.
    std::vector<TestEvent> sorted() && {
        std::stable_sort(events.begin(), events.end(),
                         [](const TestEvent& a, const TestEvent& b) { return a.delay < b.delay; });
        return std::move(events);
    }
};

}  // namespace

std::optional<TestPattern> TestPattern::fromTitle(std::string_view title) {
    for (const TestPattern pattern : all()) {
        if (pattern.title() == title)
            return pattern;
    }
    return std::nullopt;
}

const std::array<TestPattern, 8>& TestPattern::all() {
    static constexpr std::array<TestPattern, 8> kAll = {single, scale, chord, velocity, fast, program, bend, stress};
    return kAll;
}

std::string_view TestPattern::title() const {
    return kTitles[value_];
}

std::vector<TestEvent> TestPattern::events(uint8_t channel) const {
    Builder b{channel, {}};
    switch (value_) {
    case single:
        b.on(0, 60, 100);
        b.off(0.5, 60);
        break;
    case scale: {
        static constexpr int kNotes[8] = {60, 62, 64, 65, 67, 69, 71, 72};
        for (int i = 0; i < 8; ++i) {
            b.on(i * 0.4, kNotes[i], 100);
            b.off(i * 0.4 + 0.3, kNotes[i]);
        }
        break;
    }
    case chord:
        for (const int note : {60, 64, 67}) {
            b.on(0, note, 100);
            b.off(1.0, note);
        }
        break;
    case velocity: {
        static constexpr int kVelocities[6] = {20, 40, 60, 80, 100, 127};
        for (int i = 0; i < 6; ++i) {
            b.on(i * 0.5, 60, kVelocities[i]);
            b.off(i * 0.5 + 0.35, 60);
        }
        break;
    }
    case fast:
        for (int i = 0; i < 48; ++i) {
            // Four rounds of the twelve semitones from note 60, each sounding 40 ms with 20 ms of
            // rest before the next.
            b.on(i * 0.06, 60 + i % 12, 100);
            b.off(i * 0.06 + 0.04, 60 + i % 12);
        }
        break;
    case program:
        for (int j = 0; j < 4; ++j) {
            b.pc(j, j);
            b.on(j + 0.1, 60, 100);
            b.off((j + 0.1) + 0.5, 60);
        }
        break;
    case bend:
        b.on(0, 60, 100);
        b.off(2.1, 60);
        for (int k = 0; k <= 40; ++k) {
            const double x = ((k / 40.0) * std::numbers::pi) * 2.0;
            // One full sine around the centre: k = 10 gives 16383 and k = 30 gives 1, so the
            // result fits 14 bits. At k = 40 the sine can come out a hair below zero, which the
            // cast truncates to 8191; the explicit 8192 at 2.2 s restores the exact centre.
            const int value = k == 0 ? 8192 : static_cast<int>(std::sin(x) * 8191.0 + 8192.0);
            b.bend(k * 0.05, value);
        }
        b.bend(2.2, 8192);
        break;
    case stress: {
        static constexpr int kNotes[8] = {60, 64, 65, 67, 72, 65, 62, 69};
        for (int i = 0; i < 160; ++i) {
            const double t = i * 0.09;
            // The velocity climbs from 40 to 127 and then starts over, so it never leaves the
            // seven-bit range.
            b.on(t, kNotes[i % 8], 40 + i % 88);
            // Every third note lasts 140 ms and overlaps the next strike, which comes after 90 ms;
            // the others end after 55 ms.
            b.off(i % 3 == 0 ? t + 0.14 : t + 0.055, kNotes[i % 8]);
            // On these steps i is a multiple of 8, and the mask drops bit 7: 120 is sent as 120,
            // but 128 as 0 and 152 as 24.
            if (i % 8 == 0)
                b.cc(t, 1, i & 0x78);
        }
        break;
    }
    }
    return std::move(b).sorted();
}

std::vector<TestEvent> TestPattern::diagnostic(uint8_t channel) {
    Builder b{channel, {}};
    static constexpr int kNotes[4] = {60, 64, 67, 72};
    for (int i = 0; i < 4; ++i) {
        // The last Note Off falls at 1.85 s, inside the two seconds after which Transport repeats
        // the round.
        b.on(i * 0.5, kNotes[i], 100);
        b.off(i * 0.5 + 0.35, kNotes[i]);
    }
    return std::move(b.events);
}

std::vector<TestEvent> TestPattern::calibrationBurst(uint8_t channel, uint8_t note) {
    Builder b{channel, {}};
    for (int i = 0; i < 8; ++i) {
        const double t = i * 0.045;
        // Limits the note to the MIDI range: a base of 126 plays 126, 127, 127, 127.
        const int n = std::min(static_cast<int>(note) + i % 4, 127);
        b.cc(t, 1, 16 * i);
        b.on(t + 0.005, n, 100);
        b.off(t + 0.025, n);
    }
    return std::move(b.events);
}
