// The test grid, the repeating diagnostic sequence, counters and log.
#include "WindowHarness.h"

// Expansion flags go into the store before launch(), because closed sections are not built and
// their buttons could not be found.
TEST(Testing, StoppedIsDimmedButTheChannelPickerWorks) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.testsExpanded", true);
    h.launch();
    EXPECT_DOUBLE_EQ(h.item("testingSection")->opacity(), 0.48);
    EXPECT_FALSE(h.enabled("testGrid"));
    EXPECT_FALSE(h.enabled("repeatButton"));
    EXPECT_EQ(h.text("repeatButton"), "Play");
    EXPECT_TRUE(h.enabled("testChannelPicker"));
    // The picker counts from zero and the setting from one, so index 9 becomes channel 10.
    h.choose("testChannelPickerBox", 9);
    EXPECT_EQ(h.state().settings()->channel(), 10);
    EXPECT_EQ(h.text("testingChannel"), "Channel 10");
    // The click lands on a disabled button, and an unchanged line count proves that no pattern was
    // started or logged.
    const auto lines = h.state().log()->lines().size();
    h.click("testButton0");
    EXPECT_EQ(h.state().log()->lines().size(), lines);
}

TEST(Testing, GridHoldsEveryPatternInTwoRowsOfFour) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.testsExpanded", true);
    h.launch();
    const char* labels[] = {"Single note", "C major scale", "C major chord", "Velocity",
                            "Fast notes", "Program change", "Pitch bend", "Stress test"};
    for (int i = 0; i < 8; ++i) {
        QQuickItem* button = h.item(QStringLiteral("testButton%1").arg(i).toLatin1().constData());
        EXPECT_EQ(button->property("text").toString(), labels[i]);
        // The top-row button of the same column is the reference. Button 6 is compared with button
        // 2: same x, larger y. Buttons 0 to 3 are compared with themselves, so "below" must be
        // false.
        QQuickItem* first = h.item(QStringLiteral("testButton%1").arg(i % 4).toLatin1().constData());
        EXPECT_EQ(button->x(), first->x()) << i;
        EXPECT_EQ(button->y() > first->y(), i >= 4) << i;
        EXPECT_GE(button->height(), 28);
    }
}

TEST(Testing, ButtonsRunTheirPatternOnTheChosenChannel) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.testsExpanded", true);
    h.store->setValue("settings.channel", int64_t{10});
    h.launch();
    h.startAdapter();
    EXPECT_DOUBLE_EQ(h.item("testingSection")->opacity(), 1.0);
    // Marks the end of what is already rendered, so that decode() sees just the output that
    // follows the click.
    const size_t from = h.out.size();
    h.click("testButton0");
    EXPECT_EQ(h.state().log()->lines().last(), "Test: Single C4, MIDI channel 10");
    h.run(1.0);
    const DecodedLine line = h.decode(from);
    // Channel 10 is 9 in the low half of the status byte: 0x99 is Note On and 0x89 Note Off, with
    // note 60 as C4.
    const std::vector<uint8_t> expected = {0x99, 60, 100, 0x89, 60, 0};
    EXPECT_EQ(line.values(), expected);
    h.click("testButton7");
    EXPECT_EQ(h.state().log()->lines().last(), "Test: Stress test, MIDI channel 10");
}

TEST(Testing, RepeatRowAndBanner) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.testsExpanded", true);
    h.launch();
    h.startAdapter();
    EXPECT_FALSE(h.visible("repeatBanner"));
    h.click("repeatButton");
    EXPECT_TRUE(h.state().tests()->repeating());
    EXPECT_TRUE(h.visible("repeatBanner"));
    EXPECT_EQ(h.text("repeatButton"), "Stop");
    // Above the calibration section.
    EXPECT_LT(h.item("repeatBanner")->y(), h.item("calibrationSection")->y());

    h.click("stopDiagnosticButton");
    EXPECT_FALSE(h.state().tests()->repeating());
    EXPECT_FALSE(h.visible("repeatBanner"));
    EXPECT_EQ(h.text("repeatButton"), "Play");

    // Stopping the output ends the repetition too.
    h.click("repeatButton");
    h.click("startStopButton");
    // The click merely begins the stop; the second of virtual time lets it finish, after which the
    // section is disabled again.
    h.run(1.0);
    EXPECT_FALSE(h.visible("repeatBanner"));
    EXPECT_EQ(h.text("repeatButton"), "Play");
    EXPECT_FALSE(h.enabled("repeatButton"));
}

TEST(Diagnostics, CounterLineAndClearLog) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.diagnosticsExpanded", true);
    h.launch();
    EXPECT_EQ(h.text("counterLine"), "0 bytes in · 0 sent · 0 queued · 0 dropped · 0 flushed by Panic");
    EXPECT_FALSE(h.visible("lossLine"));

    h.startAdapter();
    // 1234 bytes: 410 Note On messages and two Program Changes.
    std::vector<uint8_t> bytes;
    // 410 × 3 + 2 × 2 = 1234 bytes. The modulo keeps the note number below 128, since a larger
    // value would be a status byte.
    for (int i = 0; i < 410; ++i)
        bytes.insert(bytes.end(), {0x90, static_cast<uint8_t>(i % 128), 64});
    bytes.insert(bytes.end(), {0xC0, 1, 0xC0, 2});
    ASSERT_EQ(bytes.size(), 1234u);
    ASSERT_TRUE(h.sendMIDI(bytes));
    // 412 × 5 ms is 2.06 s, so 3 s leaves the queue empty.
    h.run(3.0);  // 412 messages at the default 5 ms spacing
    EXPECT_EQ(h.text("counterLine"), "1234 bytes in · 1234 sent · 0 queued · 0 dropped · 0 flushed by Panic");
    // Counts the view's rows, not the model's lines, so a view that misses a change is caught.
    const auto shownLines = [&] { return h.item("logView")->property("count").toInt(); };
    EXPECT_EQ(shownLines(), h.state().log()->lines().size());
    EXPECT_GT(shownLines(), 0);

    h.click("clearLogButton");
    EXPECT_TRUE(h.state().log()->lines().isEmpty());
    EXPECT_EQ(shownLines(), 0);
    // Clearing the log leaves the counters as they were.
    EXPECT_EQ(h.text("counterLine"), "1234 bytes in · 1234 sent · 0 queued · 0 dropped · 0 flushed by Panic");
}
