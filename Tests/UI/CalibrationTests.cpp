// The calibration wizard and the volume warning strip.
#include "WindowHarness.h"

#include <optional>
#include <string>
#include <utility>

namespace {

// A running adapter on headphones at `volume`, calibration expanded.
void runningAt(WindowHarness& h, std::optional<float> volume, bool muted = false) {
    // The device and the stored flag are put in place before launch(), so the section is already
    // open when the window appears and callers reach the cards without clicking calibrationToggle.
    // The adapter starts last because startAdapter() needs the launched window's application and
    // an output to play on.
    SimulatedDevice& d = h.sim.addHeadphones();
    d.volume = volume;
    d.muted = muted;
    h.store->setValue("ui.calibrationExpanded", true);
    h.launch();
    h.startAdapter();
}

}  // namespace

TEST(Calibration, StoppedSaysWhyDimsItsBodyOnceAndStillOpens) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    // The dimming sits on the body alone. Opacity multiplies down a Qt Quick tree, so dimming the
    // section as well would draw the body at 0.48 * 0.48, about 0.23.
    EXPECT_DOUBLE_EQ(h.item("calibrationSection")->opacity(), 1.0);
    ASSERT_TRUE(h.visible("calibrationHint"));
    EXPECT_EQ(h.text("calibrationHint"), "Start the adapter to calibrate.");
    // Collapsed here because this test, unlike runningAt(), stores no ui.calibrationExpanded. The
    // toggle still works while the body it opens is disabled.
    EXPECT_FALSE(h.shown("calibrationBody"));
    h.click("calibrationToggle");
    ASSERT_TRUE(h.shown("calibrationBody"));
    EXPECT_FALSE(h.enabled("calibrationBody"));
    EXPECT_DOUBLE_EQ(h.item("calibrationBody")->opacity(), 0.48);
    EXPECT_FALSE(h.enabled("calibrationCard1Play"));
    EXPECT_EQ(h.text("calibrationStepLabel"), "Step 1 of 2");
    h.click("calibrationToggle");
    EXPECT_FALSE(h.shown("calibrationBody"));
}

// One output state and what the window shows for it. The rows set strip and calibration to
// opposite values: whatever raises the warning also locks the calibration body.
struct VolumeCase {
    const char* name;
    // Empty for an output without a volume control. That counts as full volume, so calibration is
    // allowed unless the output is muted.
    std::optional<float> volume;
    bool muted;
    bool strip;
    // Read only when strip is true, as is symbol; rows without a strip leave both empty.
    QString text;
    // Compared with the end of the icon's URL, so a bare file name is enough and the folder does
    // not matter.
    const char* symbol;
    bool calibration;
};

class VolumeWarning : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeWarning, StripAndCalibration) {
    const VolumeCase& c = GetParam();
    WindowHarness h;
    runningAt(h, c.volume, c.muted);
    EXPECT_EQ(h.visible("volumeWarningStrip"), c.strip);
    if (c.strip) {
        EXPECT_EQ(h.text("volumeWarningText"), c.text);
        EXPECT_TRUE(h.item("volumeWarningSymbol")->property("source").toUrl().toString().endsWith(c.symbol));
    }
    // The body is locked and dimmed exactly as it is when the adapter is stopped; only the hint's
    // wording differs.
    EXPECT_EQ(h.enabled("calibrationBody"), c.calibration);
    EXPECT_DOUBLE_EQ(h.item("calibrationBody")->opacity(), c.calibration ? 1.0 : 0.48);
    EXPECT_EQ(h.visible("calibrationHint"), !c.calibration);
    if (!c.calibration) {
        // The muted rows get this same hint. Only the strip tells a mute from a low volume.
        EXPECT_EQ(h.text("calibrationHint"), "Set the output volume to 100% to calibrate.");
    }
}

// The rows place the limit above 0.995 and at or below 0.999. Mute wins over volume: at 1.0 and
// with no volume control it still raises the strip. Each name becomes part of a test name, so it
// has to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Window, VolumeWarning,
    ::testing::Values(
        VolumeCase{"Quarter", 0.75f, false, true, "Output volume is 75%. Set it to 100% to enable calibration.",
                   "audio-volume-high.svg", false},
        // Rounds to 100 but is below the threshold: it must not read "100%".
        VolumeCase{"JustBelowFull", 0.995f, false, true,
                   "Output volume is 99%. Set it to 100% to enable calibration.", "audio-volume-high.svg",
                   false},
        VolumeCase{"AtThreshold", 0.999f, false, false, "", "", true},
        VolumeCase{"Full", 1.0f, false, false, "", "", true},
        VolumeCase{"NoVolumeControl", std::nullopt, false, false, "", "", true},
        VolumeCase{"MutedAtFull", 1.0f, true, true, "Output is muted. Unmute it and set it to 100% to enable calibration.",
                   "audio-volume-muted.svg", false},
        VolumeCase{"MutedWithoutVolume", std::nullopt, true, true,
                   "Output is muted. Unmute it and set it to 100% to enable calibration.", "audio-volume-muted.svg", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The slider's value is an index into a list of levels, while the readout shows the stored
// amplitude. Setting 0.83 therefore puts the slider on index 4, the 0.85 level, yet the text stays
// 83%: setting an amplitude directly does not snap it.
TEST(Calibration, AmplitudeSliderShowsTheNearestLevel) {
    struct Case {
        double amplitude;
        double position;
        QString readout;
    };
    const Case cases[] = {
        {0.83, 4, "83%"},   // 0.85 is nearer than 0.8
        {0.55, 1, "55%"},   // 0.6 is nearer in double precision
        {0.5, 0, "50%"},
        {1.0, 10, "100%"},
        {0.845, 4, "85%"},
        {0.97, 8, "97%"},   // a tie in decimal, not in binary
    };
    WindowHarness h;
    runningAt(h, 1.0f);
    for (const Case& c : cases) {
        h.state().settings()->setAmplitude(c.amplitude);
        h.settle();
        // An exact comparison is fine here, since positions are whole numbers. For 0.845 the index
        // is 4 and the readout rounds 84.5 up to 85%.
        EXPECT_EQ(h.item("amplitudeSlider")->property("value").toDouble(), c.position) << c.amplitude;
        EXPECT_EQ(h.text("amplitudeReadout"), c.readout) << c.amplitude;
    }
}

TEST(Calibration, MovingTheSliderSnapsTheAmplitudeToALevel) {
    WindowHarness h;
    runningAt(h, 1.0f);
    // Starts between two levels, so the value read after the click can only come from the slider.
    h.state().settings()->setAmplitude(0.55);
    h.settle();
    QQuickItem* slider = h.item("amplitudeSlider");
    // Two pixels inside the right edge, which selects the last level, index 10, or 1.0.
    h.click(slider, QPointF(slider->width() - 2, slider->height() / 2));
    EXPECT_DOUBLE_EQ(h.state().settings()->amplitude(), 1.0);
    EXPECT_EQ(h.text("amplitudeReadout"), "100%");
    EXPECT_TRUE(h.text("adapterSummary").contains("100% amplitude"));

    // The key press goes to the item with focus. One notch down from 1.0 is 0.98, whereas the
    // lowest notch, 0.5 to 0.6, is five times as wide: the levels are not evenly spaced.
    slider->forceActiveFocus();
    h.key(Qt::Key_Left);
    EXPECT_DOUBLE_EQ(h.state().settings()->amplitude(), 0.98);
}

TEST(Calibration, SpacingReadout) {
    struct Case {
        double ms;
        QString text;
    };
    // One decimal, rounded from the binary value. 0.25 and 0.75 are exact ties and go to the even
    // digit, giving 0.2 and 0.8; 0.35 is stored slightly below its decimal value and gives 0.3.
    // None of these is snapped to the slider's step.
    const Case cases[] = {{7.5, "7.5 ms"}, {0, "0.0 ms"}, {20, "20.0 ms"}, {0.25, "0.2 ms"}, {0.75, "0.8 ms"},
                          {0.35, "0.3 ms"}};
    WindowHarness h;
    runningAt(h, 1.0f);
    for (const Case& c : cases) {
        h.state().settings()->setMessageIntervalMS(c.ms);
        h.settle();
        EXPECT_EQ(h.text("spacingReadout"), c.text) << c.ms;
    }
    QQuickItem* slider = h.item("spacingSlider");
    h.state().settings()->setMessageIntervalMS(5);
    h.settle();
    slider->forceActiveFocus();
    // One key press moves the spacing by 0.5 ms, from 5 to 5.5.
    h.key(Qt::Key_Right);
    EXPECT_DOUBLE_EQ(h.state().settings()->messageIntervalMS(), 5.5);
}

TEST(Calibration, QuestionYesAndNo) {
    WindowHarness h;
    runningAt(h, 1.0f);
    // No question is open until a test has been played.
    for (const char* name : {"calibrationCard1Question", "calibrationCard1Yes", "calibrationCard2Question"})
        EXPECT_FALSE(h.visible(name)) << name;

    h.click("calibrationCard1Play");
    EXPECT_TRUE(h.visible("calibrationCard1Question"));
    EXPECT_EQ(h.text("calibrationCard1Question"), "Did it work?");
    EXPECT_TRUE(h.visible("calibrationCard1Yes"));
    EXPECT_TRUE(h.visible("calibrationCard1No"));
    EXPECT_FALSE(h.visible("calibrationCard2Question")) << "the question belongs to card 1 only";
    h.screenshot("calibration-question");

    h.click("calibrationCard1Yes");
    EXPECT_EQ(h.text("calibrationStepLabel"), "Step 2 of 2");
    EXPECT_FALSE(h.visible("calibrationCard1Question"));

    // "No", then more level rather than the other type (the offer is the
    // test below's): the level one notch up, the question closed.
    h.state().settings()->setAmplitude(0.5);
    h.click("calibrationCard1Play");
    // The first No also brings up the type switch, so the level stays put until raiseLevelButton
    // is clicked. That moves to the next level, 0.5 to 0.6, and closes the question.
    h.click("calibrationCard1No");
    h.click("raiseLevelButton");
    EXPECT_DOUBLE_EQ(h.state().settings()->amplitude(), 0.6);
    EXPECT_EQ(h.text("amplitudeReadout"), "60%");
    EXPECT_FALSE(h.visible("calibrationCard1Question"));

    // Playing the other card's test moves the question there.
    h.click("calibrationCard1Play");
    h.click("calibrationCard2Play");
    EXPECT_FALSE(h.visible("calibrationCard1Question"));
    EXPECT_TRUE(h.visible("calibrationCard2Question"));
    h.state().settings()->setMessageIntervalMS(5);
    // A No on card 2 lengthens the spacing by itself, from 5 to 7.5 ms, a larger stride than the
    // slider's 0.5 ms.
    h.click("calibrationCard2No");
    EXPECT_EQ(h.text("spacingReadout"), "7.5 ms");
    h.click("calibrationCard2Play");
    h.click("calibrationCard2Yes");
    EXPECT_FALSE(h.visible("calibrationCard2Question"));
    EXPECT_EQ(h.text("calibrationStepLabel"), "Done");
}

namespace {

// What a step's card shows of the wizard's progress: its badge's mark, and
// whether its frame marks it as the step to do now.
std::pair<QString, bool> progress(WindowHarness& h, int step) {
    // Builds names such as calibrationCard1 and calibrationCard1Badge, so step must be 1 or 2. The
    // joined temporary string lives until the end of the return expression, which keeps its
    // c_str() valid during the lookup.
    const std::string card = "calibrationCard" + std::to_string(step);
    return {h.item((card + "Badge").c_str())->property("mark").toString(),
            h.item(card.c_str())->property("current").toBool()};
}

}  // namespace

TEST(Calibration, TheWizardShowsWhereItIsAndWhenItIsDone) {
    using Progress = std::pair<QString, bool>;
    WindowHarness h;
    runningAt(h, 1.0f);
    // A badge carries its step number until the step is confirmed, then a check mark. Only the
    // step to do now is current.
    EXPECT_EQ(progress(h, 1), Progress("1", true));
    EXPECT_EQ(progress(h, 2), Progress("2", false));
    EXPECT_FALSE(h.visible("calibrationFinished"));

    h.click("calibrationCard1Play");
    h.click("calibrationCard1Yes");
    EXPECT_EQ(progress(h, 1), Progress("✓", false));
    EXPECT_EQ(progress(h, 2), Progress("2", true));

    // Set before the test is played, so that the Yes confirms 2.5 ms and the result line has a
    // value other than the default 5.0 to report.
    h.state().settings()->setMessageIntervalMS(2.5);
    h.click("calibrationCard2Play");
    EXPECT_FALSE(h.visible("calibrationFinished")) << "not before the answer";
    h.click("calibrationCard2Yes");
    EXPECT_EQ(progress(h, 2), Progress("✓", false));
    EXPECT_EQ(h.text("calibrationStepLabel"), "Done");
    ASSERT_TRUE(h.visible("calibrationFinished"));
    EXPECT_EQ(h.text("calibrationResult"), "Calibration done: amplitude 50%, message spacing 2.5 ms. Both are saved.");
    EXPECT_EQ(h.state().log()->lines().last(), h.text("calibrationResult"));
    h.screenshot("calibration-done");

    // A setting changed afterwards is no longer what was confirmed.
    h.state().settings()->setMessageIntervalMS(3);
    h.settle();
    EXPECT_FALSE(h.visible("calibrationFinished"));
    // Changing the spacing reopens step 2 only. Card 1's Yes still counts, which is why answering
    // card 2 alone finishes the calibration again.
    EXPECT_EQ(progress(h, 2), Progress("2", true));
    h.click("calibrationCard2Play");
    h.click("calibrationCard2Yes");
    ASSERT_TRUE(h.visible("calibrationFinished"));

    // Starting over clears both confirmations' effect on the label and makes step 1 current,
    // without any setting being changed first.
    h.click("calibrateAgainButton");
    EXPECT_FALSE(h.visible("calibrationFinished"));
    EXPECT_EQ(h.text("calibrationStepLabel"), "Step 1 of 2");
    EXPECT_EQ(progress(h, 1), Progress("1", true));
}

TEST(Calibration, ChannelAndNotePickers) {
    WindowHarness h;
    runningAt(h, 1.0f);
    EXPECT_EQ(h.item("calibrationNotePickerBox")->property("currentText").toString(), "60 (C4)");
    // The row equals the note number here, because the list starts at note 0.
    h.choose("calibrationNotePickerBox", 61);
    EXPECT_EQ(h.state().calibration()->note(), 61);
    EXPECT_EQ(h.item("calibrationNotePickerBox")->property("currentText").toString(), "61 (C♯4)");
    // Rows count from 0 and channels from 1, so row 9 is channel 10.
    h.choose("calibrationChannelPickerBox", 9);
    EXPECT_EQ(h.state().settings()->channel(), 10);
    EXPECT_EQ(h.text("testingChannel"), "Channel 10");
}

// The commonest reason an instrument stays silent is the other TRS type: the
// first "no" to the level test offers the switch before any more level.
TEST(Calibration, ANoOffersTheOtherTypeBeforeMoreLevel) {
    WindowHarness h;
    runningAt(h, 1.0f);
    EXPECT_FALSE(h.visible("typeSwitchOffer"));
    h.click("calibrationCard1Play");
    h.click("calibrationCard1No");
    ASSERT_TRUE(h.visible("typeSwitchOffer"));
    EXPECT_EQ(h.text("typeSwitchText"), "Before more level: most often the instrument expects the other TRS MIDI "
                                        "type. Switch to Type B and listen again.");
    EXPECT_EQ(h.text("typeSwitchButton"), "Switch to Type B");
    EXPECT_EQ(h.text("amplitudeReadout"), "50%") << "not raised yet";
    h.screenshot("calibration-type-switch");

    // Switching plays the note again, the other way round, and asks again.
    h.click("typeSwitchButton");
    // The offer closes and the question returns without another click on Play. The log's last line
    // shows that the note was sent again, still at 50%.
    EXPECT_FALSE(h.visible("typeSwitchOffer"));
    EXPECT_TRUE(h.text("adapterSummary").endsWith("TRS MIDI Type B"));
    // Segments count from 0, so segment 1 is Type B.
    EXPECT_TRUE(h.item("trsTypePickerSegment1")->property("selected").toBool());
    EXPECT_TRUE(h.visible("calibrationCard1Question"));
    EXPECT_EQ(h.state().log()->lines().last(), "Calibration test note at 50%.");

    // Still silent: now the level goes up.
    h.click("calibrationCard1No");
    EXPECT_FALSE(h.visible("typeSwitchOffer"));
    EXPECT_EQ(h.text("amplitudeReadout"), "60%");
}

// After a restart a finished calibration shows Done, not "Step 2 of 2".
TEST(Calibration, AFinishedCalibrationShowsDoneAfterARestart) {
    // Held outside both harnesses, so it outlives the first one and carries its saved state into
    // the second.
    auto store = std::make_shared<InMemoryPreferencesStore>();
    {
        WindowHarness h;
        // Has to come before runningAt(), which writes to h.store and then launches with it.
        h.store = store;
        runningAt(h, 1.0f);
        h.click("calibrationCard1Play");
        h.click("calibrationCard1Yes");
        h.click("calibrationCard2Play");
        h.click("calibrationCard2Yes");
        ASSERT_EQ(h.text("calibrationStepLabel"), "Done");
    }
    WindowHarness again;
    again.store = store;
    // This time the adapter is never started: the finished state comes from the store alone, and
    // it shows while the adapter is stopped.
    again.sim.addHeadphones();
    again.launch();
    EXPECT_EQ(again.text("calibrationStepLabel"), "Done");
    EXPECT_TRUE(again.visible("calibrationFinished"));
    // Both values are the defaults, since the first run confirmed them without changing either.
    EXPECT_EQ(again.text("calibrationResult"),
              "Calibration done: amplitude 50%, message spacing 5.0 ms. Both are saved.");
    EXPECT_EQ(progress(again, 1).first, "✓");
    EXPECT_EQ(progress(again, 2).first, "✓");
}
