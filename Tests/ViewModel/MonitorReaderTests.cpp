// The byte monitor read as messages: each kind of message in words, running
// status and system exclusive across lines, input and tests apart, and the
// window's log showing the reading and the time beside the bytes.
#include "AppStateHarness.h"
#include "MonitorReader.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MonitorReader, ReadsEachKindOfMessage) {
    struct Case {
        const char* line;
        QString reading;
    };
    const Case cases[] = {
        {"IN   90 3C 64", "Note On C4 (60) · ch 1 · vel 100"},
        {"IN   91 3D 01", "Note On C♯4 (61) · ch 2 · vel 1"},
        {"IN   8F 00 40", "Note Off C-1 (0) · ch 16 · vel 64"},
        {"IN   90 7F 00", "Note Off G9 (127) · ch 1 · as Note On, vel 0"},
        {"IN   B0 07 55", "Controller 7 (Volume) = 85 · ch 1"},
        {"IN   B3 40 7F", "Controller 64 (Sustain pedal) = 127 · ch 4"},
        {"IN   B0 14 02", "Controller 20 = 2 · ch 1"},
        {"IN   C9 00", "Program 1 (value 0) · ch 10"},
        {"IN   E0 00 40", "Pitch bend 0 · ch 1"},
        {"IN   E0 7F 7F", "Pitch bend +8191 · ch 1"},
        {"IN   E0 00 00", "Pitch bend -8192 · ch 1"},
        {"IN   A0 3C 20", "Key pressure C4 (60) · ch 1 · 32"},
        {"IN   D5 30", "Channel pressure 48 · ch 6"},
        {"IN   F0 7E 7F 06 01 F7", "SysEx, 6 bytes"},
        {"IN   F8", "Clock"},
        {"IN   FE", "Active sensing"},
        {"IN   F2 10 00", "Song position 16"},
        {"TEST 90 3C 64 80 3C 00", "Note On C4 (60) · ch 1 · vel 100; Note Off C4 (60) · ch 1 · vel 0"},
        // Running status: the status written back, as the line carries it.
        {"IN   90 3C 64 40 64", "Note On C4 (60) · ch 1 · vel 100; Note On E4 (64) · ch 1 · vel 100"},
        // A clock in the middle of a note stands alone.
        {"IN   90 3C F8 64", "Clock; Note On C4 (60) · ch 1 · vel 100"},
        {"Output started at 96000 Hz on Headphones (id 2).", ""},
    };
    for (const Case& c : cases) {
        MonitorReader reader;
        EXPECT_EQ(reader.read(c.line), c.reading) << c.line;
    }
}

// A message or a system exclusive split over batches is read whole; input
// from other programs and the window's tests keep their own running status.
TEST(MonitorReader, MessagesCarryOverFromLineToLine) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<QString> readings;
    };
    const std::string long48 = [] {
        std::string line = "IN   F0";
        for (int i = 0; i < 47; ++i)
            line += " 01";
        return line + " \u2026";
    }();
    const Case cases[] = {
        {"a note in two batches", {"IN   90 3C", "IN   64"}, {"", "Note On C4 (60) · ch 1 · vel 100"}},
        {"running status over batches", {"IN   90 3C 64", "IN   3E 64"},
         {"Note On C4 (60) · ch 1 · vel 100", "Note On D4 (62) · ch 1 · vel 100"}},
        {"input and tests apart", {"IN   90 3C 64", "TEST 3E 64", "IN   3E 64"},
         {"Note On C4 (60) · ch 1 · vel 100", "", "Note On D4 (62) · ch 1 · vel 100"}},
        {"a system exclusive over batches", {"IN   F0 43 10", "IN   4C 00 00 7E 00 F7"}, {"", "SysEx, 9 bytes"}},
        {"a system exclusive longer than a line shows", {long48, "IN   01 F7"}, {"", "SysEx, over 50 bytes"}},
        {"a message cut short by another", {"IN   90 3C B0 07 55"},
         {"Incomplete: 90 3C; Controller 7 (Volume) = 85 · ch 1"}},
        {"a batch longer than a line shows", {"IN   90 3C 64 90 \u2026", "IN   3C 64"},
         {"Note On C4 (60) · ch 1 · vel 100; more not shown", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorReader reader;
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(reader.read(c.lines[i]), c.readings[i]) << c.lines[i];
    }
}

// The monitor shows, beside each line's bytes, what they are and when they came.
TEST(MonitorReader, TheLogReadsTheLineAndTimesIt) {
    AppStateHarness h;
    h.sim.addHeadphones();
    AppState& s = h.makeRunning();
    h.sendMIDI({0xB0, 0x40, 0x7F});
    h.run(0.2);
    const LogModel& log = *s.log();
    const QModelIndex last = log.index(log.rowCount() - 1);
    EXPECT_EQ(log.data(last, LogModel::LineRole).toString(), "IN   B0 40 7F");
    EXPECT_EQ(log.data(last, LogModel::ReadingRole).toString(), "Controller 64 (Sustain pedal) = 127 · ch 1");
    const QString time = log.data(last, LogModel::TimeRole).toString();
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d$").match(time).hasMatch()) << time.toStdString();
    // A status line has its time and no reading.
    const QModelIndex started = log.index(log.rowCount() - 2);
    EXPECT_TRUE(log.data(started, LogModel::LineRole).toString().startsWith("Output started"));
    EXPECT_EQ(log.data(started, LogModel::ReadingRole).toString(), "");
    EXPECT_FALSE(log.data(started, LogModel::TimeRole).toString().isEmpty());
}

}  // namespace
