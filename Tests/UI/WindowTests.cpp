// The main window: connection status, the control block and its enabling,
// the summary lines, warnings, the sections' disclosure and the window size.
#include "SoundSettings.h"
#include "WindowFitting.h"
#include "WindowHarness.h"

#include "SimulatedLine.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QTranslator>

#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <vector>

namespace {

// The title for an adapter that is off, also after a failed start or a lost device; the cause is
// then in the status line.
const QString kPaused = QStringLiteral("Adapter paused");

// One row of the connection table: how to reach a state, then what the card and its controls must
// show in it. A state is reached in two steps because some conditions, such as a missing MIDI
// service, have to hold before the window is built, while others need its buttons.
struct ConnectionCase {
    const char* name;
    // Called without a check, so a row with nothing to prepare passes an empty function, as
    // NoDevice does; `after` may be null.
    std::function<void(WindowHarness&)> before;  // before the window exists
    std::function<void(WindowHarness&)> after;   // with the window shown
    QString title;
    const char* dotColor;  // a Theme expression
    bool outputOn;
    bool devicePicker, trsPicker, panic, startStop;
    QString startStopText;
};

// The device gets the default id 2, by which other cases in these tests unplug it or change it.
void withHeadphones(WindowHarness& h) {
    h.sim.addHeadphones();
}

void running(WindowHarness& h) {
    h.startAdapter();
}

}  // namespace

class ConnectionStatus : public ::testing::TestWithParam<ConnectionCase> {};

// Checks the whole card in one go, so that a state which gets its title right but leaves a button
// enabled still fails.
TEST_P(ConnectionStatus, TitleDotAndEnabling) {
    const ConnectionCase& c = GetParam();
    WindowHarness h;
    c.before(h);
    h.launch();
    if (c.after)
        c.after(h);
    h.settle();

    EXPECT_EQ(h.text("connectionTitle"), c.title);
    // The expected colour is evaluated inside the window, so the test follows the theme and holds
    // no colour values of its own.
    EXPECT_EQ(h.item("connectionDot")->property("color").value<QColor>(), h.themeColor(c.dotColor));
    EXPECT_EQ(h.visible("outputOnLabel"), c.outputOn);
    EXPECT_EQ(h.enabled("devicePicker"), c.devicePicker);
    EXPECT_EQ(h.enabled("trsTypePicker"), c.trsPicker);
    EXPECT_EQ(h.enabled("panicButton"), c.panic);
    EXPECT_EQ(h.enabled("startStopButton"), c.startStop);
    EXPECT_EQ(h.text("startStopButton"), c.startStopText);
}

INSTANTIATE_TEST_SUITE_P(
    Window, ConnectionStatus,
    ::testing::Values(
        ConnectionCase{"Stopped", withHeadphones, nullptr, kPaused, "Theme.secondary", false, true, true, false,
                       true, "Start adapter"},
        ConnectionCase{"RunningIdle", withHeadphones, running, "Listening for MIDI", "Theme.green", true, false,
                       true, true, true, "Stop adapter"},
        ConnectionCase{"Receiving", withHeadphones,
                       [](WindowHarness& h) {
                           // The assertion inside startAdapter() or this lambda ends just that
                           // function. The checks after it still run and show what state the
                           // window was in.
                           h.startAdapter();
                           ASSERT_TRUE(h.sendMIDI({0x90, 60, 100}));
                           // Long enough for the message to be taken in; the title is read
                           // straight after.
                           h.run(0.1);
                       },
                       "Receiving MIDI", "Theme.green", true, false, true, true, true, "Stop adapter"},
        // Start pressed, the output not on yet.
        ConnectionCase{"Starting", withHeadphones, [](WindowHarness& h) { h.click("startStopButton"); },
                       "Updating adapter…", "Theme.secondary", false, false, false, false, false, "Start adapter"},
        // Stop pressed: the Panic is still going out, the output is still on.
        ConnectionCase{"Stopping", withHeadphones,
                       [](WindowHarness& h) {
                           h.startAdapter();
                           // No run() follows, so virtual time stands still and the stop remains
                           // half done: both pickers and both buttons are disabled, yet the button
                           // still reads "Stop adapter" and the output label is still visible.
                           h.click("startStopButton");
                       },
                       "Updating adapter…", "Theme.secondary", true, false, false, false, false, "Stop adapter"},
        ConnectionCase{"NoMIDIService",
                       [](WindowHarness& h) {
                           h.sim.addHeadphones();
                           // The failure is set before launch, so the port cannot open even once.
                           // The pickers stay usable, but Start is disabled although there is a
                           // device.
                           h.sim.midi->openFailure = errnoError("Create MIDI client", ENOENT);
                       },
                       nullptr, "MIDI port unavailable", "Theme.orange", false, true, true, false, false,
                       "Start adapter"},
        // MIDI comes in while the adapter is stopped: a reminder to start it.
        ConnectionCase{"MIDIWhileStopped", withHeadphones,
                       [](WindowHarness& h) {
                           // The port takes MIDI while the adapter is off. Start stays enabled
                           // here, unlike in NoMIDIService, because pressing it is what the title
                           // asks for.
                           ASSERT_TRUE(h.sendMIDI({0x90, 60, 100}));
                           h.run(0.2);
                       },
                       "MIDI is arriving: press Start adapter", "Theme.orange", false, true, true, false, true,
                       "Start adapter"},
        ConnectionCase{"NoDevice", [](WindowHarness&) {}, nullptr, kPaused, "Theme.secondary", false, true, true,
                       false, false, "Start adapter"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure stands out (body size, red) and the line under it says what to
// do; routine states stay small and grey.
struct StatusCase {
    // One row of the status table. Both hooks may be null. The test adds the headphones before
    // calling `before`, so a hook can already rename or alter device 2.
    const char* name;
    std::function<void(WindowHarness&)> before;
    std::function<void(WindowHarness&)> after;
    QString status;
    // Selects both the colour and the size to expect: red and larger than a caption, or secondary
    // and exactly caption size.
    bool error;
    QString forwarding;
};

class StatusLines : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLines, FailuresStandOutWithTheirRemedy) {
    const StatusCase& c = GetParam();
    WindowHarness h;
    h.sim.addHeadphones();
    if (c.before)
        c.before(h);
    h.launch();
    if (c.after)
        c.after(h);
    h.settle();

    EXPECT_EQ(h.text("statusLine"), c.status);
    // Compared as rgba values, because two QColor objects with the same channels can still differ
    // in how the colour was specified.
    EXPECT_EQ(h.item("statusLine")->property("color").value<QColor>().rgba(),
              h.themeColor(c.error ? "Theme.red" : "Theme.secondary").rgba());
    // The size sits inside the grouped font property, so it is read by a QML expression in the
    // item's own scope.
    const double statusSize = h.evaluate("statusLine", "font.pointSize").toDouble();
    const double captionSize = h.evaluate("statusLine", "Theme.caption.pointSize").toDouble();
    if (c.error)
        EXPECT_GT(statusSize, captionSize);
    else
        EXPECT_EQ(statusSize, captionSize);
    EXPECT_EQ(h.text("forwardingLine"), c.forwarding);
    // Advice never sends the user to a setting section the window does not have.
    const QString advanced = h.evaluate("advancedSection", "title").toString();
    // A line that mentions " settings" must contain the title the advanced section really has, or
    // "sound settings". Renaming the section without changing the advice fails here; a line that
    // mentions no settings passes.
    for (const QString& line : {h.text("forwardingLine"), h.text("statusLine")}) {
        if (line.contains(" settings")) {
            EXPECT_TRUE(line.contains(advanced) || line.contains("sound settings")) << line.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Window, StatusLines,
    ::testing::Values(
        StatusCase{"Stopped", nullptr, nullptr, "Output stopped", false,
                   "The virtual port stays available. Start the adapter to forward incoming MIDI."},
        StatusCase{"Running", nullptr, running, "Running 96 kHz stereo", false,
                   "Forwarding incoming MIDI to Headphones."},
        StatusCase{"NoMIDIService", [](WindowHarness& h) { h.sim.midi->openFailure = errnoError("Create MIDI client", ECONNREFUSED); }, nullptr,
                   "Create MIDI client failed: Connection refused (-111).", true, Adapter::kPortHelp},
        StatusCase{"StartFails", [](WindowHarness& h) { h.sim.audio->openFailure = errnoError("Start audio", EBUSY); },
                   [](WindowHarness& h) {
                       h.click("startStopButton");
                       // The start goes on after the click in virtual time, so the refusal shows
                       // up only once time has run.
                       h.run(0.5);
                   },
                   "Start audio failed: Device or resource busy (-16).", true, Adapter::kStartHelp},
        StatusCase{"DeviceLost", nullptr,
                   [](WindowHarness& h) {
                       h.startAdapter();
                       // The device goes away under a running line. The 2.5 s that follow give the
                       // application time to notice, and the other cases that change the platform
                       // wait as long.
                       h.sim.audio->unplug(2);
                       h.run(2.5);
                   },
                   Transport::kDeviceLostMessage, true,
                   "Headphones was removed: plug it back in or choose another output."},
        StatusCase{"RateForced", nullptr,
                   [](WindowHarness& h) {
                       h.startAdapter();
                       // The line was opened at 96000 Hz. The status is the same as for an
                       // unplugged device, so the forwarding line is what tells the user that
                       // another program changed the rate.
                       h.sim.audio->device(2)->rate = 48000;
                       h.run(2.5);
                   },
                   Transport::kDeviceLostMessage, true,
                   "Another program set Headphones to 48000 Hz, and the adapter stopped rather than play a resampled "
                   "signal. End that program or let it play at 96000 Hz, then start again."},
        StatusCase{"ServerStopped", nullptr,
                   [](WindowHarness& h) {
                       h.startAdapter();
                       // The third cause behind the same status message; its advice is to wait,
                       // since no other output would help while the server is down.
                       h.sim.audio->serverRunning = false;
                       h.run(2.5);
                   },
                   Transport::kDeviceLostMessage, true,
                   "The sound server stopped; the adapter will be ready again when it is back."},
        StatusCase{"Unlinked", nullptr,
                   [](WindowHarness& h) {
                       h.startAdapter();
                       // The device is still present at its own rate and only the connection is
                       // gone, so this case has a status of its own in place of the device-lost
                       // message.
                       h.sim.audio->device(2)->lineDisconnected = true;
                       h.run(2.5);
                   },
                   "The sound server disconnected the adapter from Headphones.", true,
                   "Something took the line's connection to Headphones away (a patchbay, pw-link -d), or the "
                   "graph stopped running it. Start the adapter again."},
        StatusCase{"BusyDevice",
                   [](WindowHarness& h) {
                       // The third argument is the detail. It follows the error number in the
                       // status line, so the user reads which program holds the device.
                       h.sim.audio->openFailure = errnoError(
                           "Open audio output", EBUSY,
                           "pulseaudio (pid 812) holds the device: pick that program's output instead, or end it.");
                   },
                   [](WindowHarness& h) {
                       h.click("startStopButton");
                       h.run(0.5);
                   },
                   "Open audio output failed: Device or resource busy (-16). pulseaudio (pid 812) holds the device: "
                   "pick that program's output instead, or end it.",
                   true, Adapter::kStartHelp},
        StatusCase{"HeadphonesPluggedIn",
                   [](WindowHarness& h) {
                       // The only device starts out as the speakers and as the default, so that
                       // the headset added later is the better choice.
                       h.sim.audio->device(2)->name = "Built-in Speakers";
                       h.sim.audio->defaultId = 2;
                   },
                   [](WindowHarness& h) {
                       // The speakers have to be known first: the headset then arrives as a change
                       // to the list, not as part of the first one.
                       h.run(0.5);
                       h.sim.addHeadphones(7, "USB Headset Analog Stereo");
                       h.run(2.5);
                   },
                   "Headphones were plugged in: the adapter now uses USB Headset Analog Stereo.", false,
                   "The virtual port stays available. Start the adapter to forward incoming MIDI."},
        // Lost while running, and not back: the output goes on, the port's remedy shows.
        StatusCase{"PortLostWhileRunning", nullptr,
                   [](WindowHarness& h) {
                       h.startAdapter();
                       // Both settings are needed: the first ends the open connection, and the
                       // second makes reopening fail, so the port stays lost for as long as the
                       // test looks.
                       h.sim.midi->alive = false;
                       h.sim.midi->openFailure = errnoError("Create MIDI client", ECONNREFUSED);
                       h.run(2.5);
                       // Losing the port must not stop the output, although the status line now
                       // shows an error.
                       EXPECT_TRUE(h.state().adapter()->running());
                   },
                   "Create MIDI client failed: Connection refused (-111).", true, Adapter::kPortHelp}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Window, ThePortsRemedyGoesWhenThePortComesBack) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.sim.midi->openFailure = errnoError("Create MIDI client", ECONNREFUSED);
    h.launch();
    ASSERT_EQ(h.text("forwardingLine"), Adapter::kPortHelp);
    // Nothing is clicked after this. The application has to retry by itself within the 2.5 s, and
    // then the red status, its advice and the disabled Start button must all go.
    h.sim.midi->openFailure.reset();
    h.run(2.5);
    EXPECT_EQ(h.text("connectionTitle"), kPaused);
    EXPECT_EQ(h.text("statusLine"), "Output stopped");
    EXPECT_EQ(h.item("statusLine")->property("color").value<QColor>().rgba(), h.themeColor("Theme.secondary").rgba());
    EXPECT_EQ(h.text("forwardingLine"),
              "The virtual port stays available. Start the adapter to forward incoming MIDI.");
    EXPECT_TRUE(h.enabled("startStopButton"));
}

// Without a device there is no rate to warn about: the picker says what is missing.
TEST(Window, NoDeviceShowsTheEmptyPickerAndNoRateWarning) {
    WindowHarness h;
    h.launch();
    EXPECT_EQ(h.text("devicePickerText"), "No stereo output devices");
    EXPECT_EQ(h.text("adapterSummary"), "96 kHz stereo · 50% amplitude · TRS MIDI Type A");
    EXPECT_FALSE(h.visible("unsupportedRateWarning"));
    EXPECT_FALSE(h.enabled("startStopButton"));
    // Nothing to click that cannot work.
    h.click("startStopButton");
    // Gives a wrongly accepted click time to take effect. Checking busy() as well catches a start
    // that began but has not finished.
    h.run(0.5);
    EXPECT_FALSE(h.state().adapter()->running());
    EXPECT_FALSE(h.state().adapter()->busy());
}

TEST(Window, SummaryLine) {
    struct Case {
        qint64 rate;
        double amplitude;
        bool reversed;
        QString text;
    };
    // 0.845 is 84.5% and has to read 85%, so a summary that cut off the fraction would show 84 and
    // fail. The reversed polarity is the one called Type A.
    const Case cases[] = {
        {192000, 0.85, false, "192 kHz stereo · 85% amplitude · TRS MIDI Type B"},
        {96000, 0.845, true, "96 kHz stereo · 85% amplitude · TRS MIDI Type A"},
        {96000, 0.5, false, "96 kHz stereo · 50% amplitude · TRS MIDI Type B"},
        {192000, 1.0, true, "192 kHz stereo · 100% amplitude · TRS MIDI Type A"},
    };
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    // One window serves the four cases, so each also proves that the line follows a setting
    // changed after launch.
    for (const Case& c : cases) {
        h.state().settings()->setSampleRate(c.rate);
        h.state().settings()->setAmplitude(c.amplitude);
        h.state().settings()->setReversed(c.reversed);
        h.settle();
        EXPECT_EQ(h.text("adapterSummary"), c.text);
    }
}

TEST(Window, TrsTypeSwitchFlipsThePolarityWhileRunning) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    h.startAdapter();
    // Segment 1 is Type B, which is the polarity that is not reversed; segment 0 leads back to
    // Type A.
    h.click("trsTypePickerSegment1");
    EXPECT_FALSE(h.state().settings()->reversed());
    EXPECT_TRUE(h.text("adapterSummary").endsWith("TRS MIDI Type B"));
    h.click("trsTypePickerSegment0");
    EXPECT_TRUE(h.state().settings()->reversed());
    // Changing the polarity takes effect on the open line; it does not stop the adapter.
    EXPECT_TRUE(h.state().adapter()->running());
}

TEST(Window, UnsupportedRateWarningUntilAnotherRateIsChosen) {
    WindowHarness h;
    SimulatedDevice& d = h.sim.addHeadphones();
    // The device offers 48 and 96 kHz, while the stored setting asks for 192.
    d.rates = {{48000, 48000}, {96000, 96000}};
    h.store->setValue("settings.sampleRate", int64_t{192000});
    h.store->setValue("ui.advancedExpanded", true);
    h.launch();

    // The stored rate is kept and warned about, not silently replaced, and Start stays disabled as
    // long as the device does not offer it.
    EXPECT_TRUE(h.visible("unsupportedRateWarning"));
    EXPECT_EQ(h.text("unsupportedRateWarning"),
              "This device does not advertise 192 kHz. Select another device or change the rate in Advanced settings.");
    EXPECT_FALSE(h.enabled("startStopButton"));

    // Segment 0 is 96 kHz, which the device lists. The warning has to go at once, without a
    // restart or a new look at the devices.
    h.click("ratePickerSegment0");
    EXPECT_EQ(h.state().settings()->sampleRate(), 96000);
    EXPECT_FALSE(h.visible("unsupportedRateWarning"));
    EXPECT_TRUE(h.enabled("startStopButton"));
}

TEST(Window, FailingStartNamesTheCauseAndOffersStartAgain) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.sim.audio->openFailure = errnoError("Start audio", EBUSY);
    h.launch();
    h.click("startStopButton");
    h.run(0.5);
    EXPECT_FALSE(h.state().adapter()->running());
    // EBUSY is 16 on Linux and is shown as a negative number, so the cause stays recognisable
    // whatever the wording around it.
    EXPECT_TRUE(h.text("statusLine").contains("-16")) << h.text("statusLine").toStdString();
    EXPECT_EQ(h.text("connectionTitle"), kPaused);
    // A failed start must leave the window as it was before the click: Start can be pressed again,
    // and Panic has no output to go to.
    EXPECT_TRUE(h.enabled("startStopButton"));
    EXPECT_FALSE(h.enabled("panicButton"));
}

TEST(Window, VanishedDeviceStopsTheAdapter) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    h.startAdapter();
    // Checked before the device goes, so that the change of this line afterwards is known to come
    // from the loss.
    EXPECT_EQ(h.text("forwardingLine"), "Forwarding incoming MIDI to Headphones.");
    h.sim.audio->unplug(2);
    // The user does nothing here; the adapter has to notice the loss and turn itself off.
    h.run(2.5);
    EXPECT_EQ(h.text("connectionTitle"), kPaused);
    EXPECT_EQ(h.text("statusLine"), Transport::kDeviceLostMessage);
    EXPECT_FALSE(h.visible("outputOnLabel"));
    EXPECT_FALSE(h.enabled("panicButton"));
    EXPECT_EQ(h.text("forwardingLine"), "Headphones was removed: plug it back in or choose another output.");
}

// While it runs, the window says how long MIDI waits before it starts on the cable.
TEST(Window, TheForwardingLineSaysTheDelay) {
    struct Case {
        const char* name;
        bool graph;
        // In nanoseconds, shown in milliseconds with one decimal: 3,666,667 becomes 3.7 ms and
        // 21,000,000 becomes 21.0 ms.
        uint64_t latency;
        const char* line;
    };
    const Case cases[] = {
        {"graph", true, 3'666'667,
         "Forwarding incoming MIDI to Headphones: MIDI from the graph starts on the cable in the cycle it arrives, "
         "from the ALSA sequencer 3.7 ms later."},
        {"device buffer", false, 21'000'000, "Forwarding incoming MIDI to Headphones, 21.0 ms after it arrives."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case, because the kind of line and its delay are set before the
        // application opens the output.
        WindowHarness h;
        h.sim.addHeadphones();
        h.sim.audio->drawsGraphMidi = c.graph;
        h.sim.audio->eventLatency = c.latency;
        h.launch();
        h.startAdapter();
        h.run(0.5);
        EXPECT_EQ(h.text("forwardingLine"), c.line);
    }
}

TEST(Window, PanicShortcutWorksOnlyWhileRunning) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    // The log may already hold lines from the launch, so the test compares counts and does not
    // expect an empty log.
    const auto lines = h.state().log()->lines().size();
    h.key(Qt::Key_Period, Qt::ControlModifier);
    EXPECT_EQ(h.state().log()->lines().size(), lines) << "Ctrl+. while stopped must do nothing";

    h.startAdapter();
    h.key(Qt::Key_Period, Qt::ControlModifier);
    // Read without running time first: the line is logged when the key is pressed, not when the
    // Panic has gone out.
    EXPECT_TRUE(h.state().log()->lines().last().startsWith("PANIC")) << h.state().log()->lines().last().toStdString();
}

TEST(Window, DevicePickerChoosesTheOutput) {
    WindowHarness h;
    h.sim.addHeadphones(2, "Headphones");
    h.sim.addHeadphones(3, "USB Audio");
    h.launch();
    // Index 1 is the second device added, whose id is 3. The forwarding line then confirms that
    // the adapter opened that one.
    h.choose("devicePicker", 1);
    EXPECT_EQ(h.state().devices()->selectedDevice(), 3u);
    h.startAdapter();
    EXPECT_EQ(h.text("forwardingLine"), "Forwarding incoming MIDI to USB Audio.");
}

TEST(Window, ALongDeviceNameEndsInAnEllipsisAndShowsWholeOnHover) {
    const char* kLong = "Built-in Audio Analog Stereo on the docking station of the second monitor, rear jack";
    WindowHarness h;
    h.sim.addHeadphones(2, kLong);
    h.sim.addHeadphones(3, "USB Audio");
    // The last choice is stored by name, and this makes the launch select the long one.
    h.store->setValue("settings.deviceName", std::string(kLong));
    h.launch();
    // Guards what follows: with another device selected, the text could be short for the wrong
    // reason.
    ASSERT_EQ(h.state().devices()->selectedDevice(), 2u);
    QQuickItem* shown = h.item("devicePickerText");
    EXPECT_EQ(shown->property("text").toString(), kLong);
    EXPECT_EQ(shown->property("elide").toInt(), Qt::ElideRight);
    // `elide` says only how a text would be cut; `truncated` is true when it really was, so both
    // are checked.
    EXPECT_TRUE(shown->property("truncated").toBool());
    EXPECT_EQ(h.evaluate("devicePicker", "ToolTip.text").toString(), kLong);

    // A short name is shown whole, with no tooltip to hover for.
    h.choose("devicePicker", 1);
    // The pointer taken earlier is still good: the picker changes its text and does not build a
    // new item.
    EXPECT_EQ(shown->property("text").toString(), "USB Audio");
    EXPECT_FALSE(shown->property("truncated").toBool());
}

TEST(Window, AdvancedSettingsSummaryAndPickers) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    // Set on the model, not through the controls, which do not exist while the section is closed.
    // The closed section still has to summarise them.
    h.state().settings()->setPulseStrategy(PulseStrategy::fixed3Stop);
    h.state().settings()->setVelocityZero(true);
    h.settle();
    EXPECT_EQ(h.text("advancedSummary"), "96 kHz · Long stop · Velocity-zero Note Off");
    // shown() is used because item() would fail the test for content that has not been built.
    EXPECT_FALSE(h.shown("strategyDescription")) << "collapsed";

    h.click("advancedSectionToggle");
    ASSERT_TRUE(h.shown("strategyDescription"));
    // The third entry, called "Round down", is PulseStrategy::none. Description and summary both
    // have to change with it.
    h.choose("strategyPickerBox", 2);
    EXPECT_EQ(h.state().settings()->pulseStrategy(), PulseStrategy::none);
    EXPECT_EQ(h.text("strategyDescription"),
              "At 96 kHz, rounds every bit down to three samples, including STOP, without pulse extension."
              " This setting does not alter 192 kHz timing.");
    EXPECT_EQ(h.text("advancedSummary"), "96 kHz · Round down · Velocity-zero Note Off");

    h.click("noteOffPickerSegment0");
    EXPECT_FALSE(h.state().settings()->velocityZero());

    // Running: the rate is fixed, strategy and Note Off apply live.
    h.startAdapter();
    EXPECT_FALSE(h.enabled("ratePicker"));
    EXPECT_TRUE(h.enabled("strategyPicker"));
    EXPECT_TRUE(h.enabled("noteOffPicker"));
    // Segment 1 would be 192 kHz. The picker is disabled while the line is open, so the click must
    // leave the rate at 96000.
    h.click("ratePickerSegment1");
    EXPECT_EQ(h.state().settings()->sampleRate(), 96000);

    // Stopping (busy): only Note Off stays usable.
    h.click("startStopButton");
    // Time has not run since the click, so the adapter is still between running and stopped.
    EXPECT_TRUE(h.state().adapter()->busy());
    EXPECT_FALSE(h.enabled("ratePicker"));
    EXPECT_FALSE(h.enabled("strategyPicker"));
    EXPECT_TRUE(h.enabled("noteOffPicker"));
}

TEST(Window, DisclosureRowTogglesFromAnywhereAndIsRemembered) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    QQuickItem* row = h.item("diagnosticsSectionToggle");
    // The empty area right of the title.
    h.click(row, QPointF(row->width() * 0.7, row->height() / 2));
    EXPECT_TRUE(h.shown("counterLine"));
    // The state is written at the moment of the click, not when the application closes, so it
    // would survive an abrupt end.
    EXPECT_EQ(h.store->boolean("ui.diagnosticsExpanded"), true);
    // Four units from the left edge, at the very start of the row, has to work as well as the
    // empty area.
    h.click(row, QPointF(4, row->height() / 2));
    EXPECT_FALSE(h.shown("counterLine"));
    EXPECT_EQ(h.store->boolean("ui.diagnosticsExpanded"), false);

    h.click("testingSectionToggle");
    h.click("calibrationToggle");
    auto store = h.store;
    // The first application ends before the second one begins, as in a real relaunch; what the
    // second knows can come only from the shared store.
    h.application.reset();

    WindowHarness again;
    again.sim.addHeadphones();
    again.store = store;
    again.launch();
    // Testing and calibration were left open, diagnostics was opened and closed again, and the
    // advanced section was not touched. The four checks cover a stored true, a stored false and no
    // stored value.
    EXPECT_TRUE(again.shown("testGrid"));
    EXPECT_TRUE(again.shown("calibrationBody"));
    EXPECT_FALSE(again.shown("counterLine"));
    EXPECT_FALSE(again.shown("strategyDescription"));
}

TEST(Window, SupportLinkOpensTheDonationPage) {
    WindowHarness h;
    h.launch();
    h.click("supportLink");
    // An assertion, because the next lines read the first element.
    ASSERT_EQ(h.openedUrls.size(), 1u);
    EXPECT_EQ(h.openedUrls[0].scheme(), "https");
    EXPECT_TRUE(h.openedUrls[0].isValid());
}

TEST(Window, OpenSoundSettingsStartsTheFirstInstalledProgram) {
    WindowHarness h;
    SimulatedDevice& d = h.sim.addHeadphones();
    // Half volume brings up the warning strip that holds the button; at the default volume there
    // would be nothing to click.
    d.volume = 0.5f;
    // The first entry here is not the one expected below, so the order of preference is the
    // application's own and not the order in which programs are installed.
    h.findable = {"systemsettings", "gnome-control-center"};
    h.launch();
    ASSERT_TRUE(h.visible("volumeWarningStrip"));
    h.click("openSoundSettingsButton");
    ASSERT_EQ(h.startedPrograms.size(), 1u);
    EXPECT_EQ(h.startedPrograms[0], (QStringList{"/usr/bin/gnome-control-center", "sound"}));

    // Programs are looked up at each click, so removing them now affects the next one.
    h.findable.clear();
    h.click("openSoundSettingsButton");
    EXPECT_EQ(h.startedPrograms.size(), 1u) << "nothing is started when none is installed";
    // ...and the window says which program to install instead.
    EXPECT_EQ(h.text("statusLine"), SoundSettings::kNoProgramMessage);
    EXPECT_EQ(h.state().log()->lines().back(), SoundSettings::kNoProgramMessage);
}

// The lights beside the title: MIDI coming in, and going out on the line.
TEST(Window, ActivityLightsShowMidiInAndOut) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    const QColor lit = h.themeColor("Theme.green");
    const auto lamp = [&](const char* name) { return h.item(name)->property("color").value<QColor>(); };
    // Both lamps start unlit. Comparing with the lit colour only, and not with an unlit one,
    // leaves the theme free to choose the latter.
    EXPECT_NE(lamp("midiInLightLamp"), lit);
    EXPECT_NE(lamp("midiOutLightLamp"), lit);

    // Stopped: it comes in and goes nowhere.
    ASSERT_TRUE(h.sendMIDI({0x90, 60, 100}));
    h.run(0.1);
    EXPECT_EQ(lamp("midiInLightLamp"), lit);
    EXPECT_NE(lamp("midiOutLightLamp"), lit);
    // 0.3 s after the message the lamp has to be out again, while at 0.1 s it was still lit.
    h.run(0.2);
    EXPECT_NE(lamp("midiInLightLamp"), lit) << "out again once nothing comes";

    h.startAdapter();
    // A Note Off lights the lamps just like a Note On: they show traffic, not sounding notes.
    ASSERT_TRUE(h.sendMIDI({0x80, 60, 0}));
    h.run(0.1);
    EXPECT_EQ(lamp("midiInLightLamp"), lit);
    EXPECT_EQ(lamp("midiOutLightLamp"), lit);
    h.run(0.3);
    EXPECT_NE(lamp("midiInLightLamp"), lit);
    EXPECT_NE(lamp("midiOutLightLamp"), lit);
}

// While a Panic is still going out, its button says so.
TEST(Window, PanicSaysWhileItGoesOut) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    h.startAdapter();
    EXPECT_EQ(h.text("panicButton"), "Panic");
    // Taken with the short label. The longer "Sending Panic…" must fit the same width, or the
    // controls beside it would shift under the pointer.
    const qreal width = h.item("panicButton")->width();
    h.click("panicButton");
    // Early enough to catch the Panic on its way; the further second is enough for it to finish
    // and the label to change back.
    h.run(0.1);
    EXPECT_EQ(h.text("panicButton"), "Sending Panic…");
    EXPECT_EQ(h.item("panicButton")->width(), width) << "the row does not move";
    h.run(1.0);
    EXPECT_EQ(h.text("panicButton"), "Panic");
}

// Each advanced setting keeps its name and has one plain line under it:
// what it does and when to change it.
TEST(Window, EachAdvancedSettingSaysWhatItDoesAndWhenToChangeIt) {
    struct Case {
        const char* control;
        const char* help;
        const char* says;  // a word of its "when"
    };
    // In the order of the screen from top to bottom, because each help line is also checked to lie
    // above the next row's control. A setting moved in the window has to move here too.
    const Case cases[] = {
        {"ratePicker", "rateHelp", "192 kHz when"},
        {"strategyPicker", "strategyHelp", "only when"},
        {"noteOffPicker", "noteOffHelp", "only when"},
        {"startOnLaunchCheck", "startOnLaunchHelp", "before a performance"},
        {"openAtLoginCheck", "openAtLoginHelp", "Tick it for"},
    };
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.advancedExpanded", true);
    h.launch();
    // The descriptions explain the settings but must not replace their names, so the three names
    // are compared exactly.
    const QStringList titles = h.evaluate("strategyPicker", "model").toStringList();
    EXPECT_EQ(titles, (QStringList{"Extend single pulses + long stop", "Long stop", "Round down"}))
        << "the names stay";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.control);
        QQuickItem* help = h.item(c.help);
        EXPECT_TRUE(help->isVisible());
        EXPECT_TRUE(h.text(c.help).contains(QLatin1String(c.says))) << h.text(c.help).toStdString();
        // Under its own setting, before the next one.
        const qreal top = help->mapToScene(QPointF(0, 0)).y();
        QQuickItem* control = h.item(c.control);
        // The help line must start at or below the control's lower edge, with one unit allowed for
        // rounding.
        EXPECT_GT(top, control->mapToScene(QPointF(0, control->height())).y() - 1);
        // The last setting has no next one to compare with.
        if (i + 1 < std::size(cases)) {
            EXPECT_LT(top, h.item(cases[i + 1].control)->mapToScene(QPointF(0, 0)).y());
        }
    }
}

namespace {

// Every text a translation can reach reads ‹like this›.
class MarkingTranslator : public QTranslator {
public:
    // A QTranslator without a loaded file counts as empty; this answer makes Qt treat it as a real
    // translation.
    bool isEmpty() const override { return false; }
    // Context, disambiguation and number are ignored, so whatever is asked for comes back in
    // marks: "Play" becomes "‹Play›".
    QString translate(const char*, const char* source, const char*, int) const override {
        return QStringLiteral("‹%1›").arg(QString::fromUtf8(source));
    }
};

void visibleTexts(QQuickItem* item, std::vector<std::pair<QString, QString>>& out) {
    // A hidden item hides its children as well, so the whole branch can be skipped.
    if (!item->isVisible())
        return;
    const QVariant text = item->property("text");
    // Many items have no text property, and some may use the name for another type. An empty text
    // has nothing to translate and is left out.
    if (text.isValid() && text.typeId() == QMetaType::QString && !text.toString().isEmpty())
        out.emplace_back(item->objectName(), text.toString());
    for (QQuickItem* child : item->childItems())
        visibleTexts(child, out);
}

}  // namespace

// Every word the window shows goes through a translation, so that the window
// can be translated: with a translation that marks what it translates, only
// data stays unmarked (names of outputs and the port, numbers, note names,
// the log's lines).
TEST(Window, EveryTextCanBeTranslated) {
    // Declared before the harness and installed before launch: it outlives the window, and texts
    // fetched while the window is being built are marked too.
    MarkingTranslator marking;
    QCoreApplication::installTranslator(&marking);
    WindowHarness h;
    h.sim.addHeadphones();
    // Closed sections are not built, so their texts would be missed without any failure. The
    // running adapter and the played card then add the texts of those states.
    for (const char* key :
         {"ui.calibrationExpanded", "ui.testsExpanded", "ui.advancedExpanded", "ui.diagnosticsExpanded"})
        h.store->setValue(key, true);
    h.launch();
    h.startAdapter();
    h.click("calibrationCard1Play");
    std::vector<std::pair<QString, QString>> texts;
    visibleTexts(h.window().contentItem(), texts);
    // A translator applies to the whole process, and the tests that follow expect plain texts.
    QCoreApplication::removeTranslator(&marking);

    // The pattern covers the whole text, so "Headphones" or "-12.5 %" passes as data, while
    // "Headphones ready" would have to be translated.
    const QRegularExpression data(
        QStringLiteral("^(Headphones|Kelvane MIDI Out|[-+0-9 .,:%()♯A-G]*|IN .*|TEST .*)$"));
    // These two show names from outside the window's own wording, so they pass whatever they read.
    const QStringList dataItems = {"devicePickerText", "destinationName"};
    int marked = 0;
    for (const auto& [name, text] : texts) {
        if (text.contains(QStringLiteral("‹"))) {
            ++marked;
            continue;
        }
        if (dataItems.contains(name) || data.match(text).hasMatch())
            continue;
        ADD_FAILURE() << "not translatable: \"" << text.toStdString() << "\" (" << name.toStdString() << ")";
    }
    // Without this, a window with no texts at all would pass the loop.
    EXPECT_GT(marked, 0) << "the translation was not asked";
}

// ---- Window size ------------------------------------------------------------

namespace {

// The window with the frame a window manager draws around it (as the shell
// allows for while the real one is not known), inside `area`.
bool wholeInside(const QQuickWindow& w, const QRect& area) {
    // A window's x, y and size exclude the frame, so its four sides are added before comparing.
    // Touching the edge of the area counts as inside.
    const WindowFitting::Frame f = WindowFitting::kAssumedFrame;
    return w.x() - f.left >= area.x() && w.y() - f.top >= area.y() &&
           w.x() + w.width() + f.right <= area.x() + area.width() &&
           w.y() + w.height() + f.bottom <= area.y() + area.height();
}

}  // namespace

// It opens as tall as the content; from then on it is the user's: opening a
// section neither moves nor resizes it, the page scrolls instead, and it can
// be made shorter, taller or wider.
TEST(WindowSize, OpensAtTheContentsHeightThenNeverMovesOrResizesItself) {
    WindowHarness h;
    h.sim.addHeadphones();
    // The area starts 28 units down, as below a panel, so a position computed from the top of the
    // screen and not of the area would be noticed.
    h.screen = QRect(0, 28, 1920, 1052);
    h.launch();
    QQuickWindow& w = h.window();
    // Window sizes are whole numbers. Rounding down would cut a fraction off the content and make
    // the page scroll for nothing.
    EXPECT_EQ(w.height(), static_cast<int>(std::ceil(w.property("measuredHeight").toDouble())));
    EXPECT_EQ(w.width(), 720);
    EXPECT_TRUE(wholeInside(w, *h.screen));
    EXPECT_EQ(w.minimumWidth(), static_cast<int>(WindowFitting::kMinimumWidth));
    EXPECT_EQ(w.minimumHeight(), static_cast<int>(WindowFitting::kMinimumHeight));
    EXPECT_GT(w.maximumHeight(), 10000) << "the user may make it as tall as the screen, or maximise it";
    EXPECT_GT(w.maximumWidth(), 10000);

    // Taken after launch() has settled the layout, so any later difference comes from the clicks.
    const QRect opened = w.geometry();
    for (const char* section : {"diagnosticsSectionToggle", "testingSectionToggle", "calibrationToggle"})
        h.click(section);
    EXPECT_EQ(w.geometry(), opened);
    EXPECT_EQ(h.evaluate("contentView", "ScrollBar.vertical.policy").toInt(), Qt::ScrollBarAlwaysOn)
        << "taller content scrolls";

    // Shorter and wider, as the user drags it: the content follows, at most 720 wide and centred.
    w.resize(1200, 300);
    h.settle();
    // Resizing changes the size alone; the top left corner stays where the window opened.
    EXPECT_EQ(w.geometry().topLeft(), opened.topLeft());
    QQuickItem* column = h.item("contentColumn");
    // The column keeps its 680 units in a window 1200 wide, and the spare width goes to both
    // sides.
    EXPECT_EQ(column->width(), 680);
    EXPECT_NEAR(column->x() + column->width() / 2, h.item("contentView")->width() / 2, 8);
    h.reveal(h.item("supportLink"));
    // Measured against the view and not the page, so the position includes the scrolling and says
    // whether the link can be seen.
    const QPointF link = h.item("supportLink")->mapToItem(h.item("contentView"), QPointF(0, 0));
    EXPECT_GE(link.y(), 0) << "scrolled to, the footer is in the window";
    EXPECT_LE(link.y() + h.item("supportLink")->height(), h.item("contentView")->height());
}

// Sections left open at the last launch, on a short screen: it opens whole,
// frame and all, centred, and the page scrolls.
TEST(WindowSize, OpensWholeOnAShortScreen) {
    // 532 units high from 28 on, so the area ends at 560; four open sections need more than that.
    const QRect area(0, 28, 1280, 532);
    WindowHarness h;
    h.sim.addHeadphones();
    h.screen = area;
    for (const char* key :
         {"ui.calibrationExpanded", "ui.testsExpanded", "ui.advancedExpanded", "ui.diagnosticsExpanded"})
        h.store->setValue(key, true);
    h.launch();
    QQuickWindow& w = h.window();
    // Proves that the content really is taller than the window; otherwise the rest would pass
    // without testing a short screen.
    EXPECT_GT(w.property("measuredHeight").toDouble(), w.height());
    EXPECT_TRUE(wholeInside(w, area)) << w.y() << " + " << w.height();
    const WindowFitting::Frame f = WindowFitting::kAssumedFrame;
    // Compares the gap above the frame with the gap below it. An odd number of spare units cannot
    // be halved, hence the tolerance of 1.
    EXPECT_NEAR(w.y() - f.top - area.top(), area.y() + area.height() - (w.y() + w.height() + f.bottom), 1)
        << "centred";

    // Moved low by the user, then a section closes and opens: it stays where it was put.
    w.setY(area.y() + area.height() - w.height());
    h.settle();
    // Read back after settling, so the comparison uses the position the window really got and not
    // the one asked for.
    const QRect moved = w.geometry();
    // The first click closes the section and the second opens it, so both changes of the content's
    // height are covered by one comparison.
    h.click("diagnosticsSectionToggle");
    h.click("diagnosticsSectionToggle");
    EXPECT_EQ(w.geometry(), moved);
}

// 1280x720 at QT_SCALE_FACTOR=2 gives 640x360 points: the window, frame and
// close button included, fits, and every row of the content lies within it.
TEST(WindowSize, FitsASmallScreenAtScaleTwo) {
    const QRect area(0, 0, 640, 360);
    WindowHarness h;
    h.sim.addHeadphones();
    h.screen = area;
    for (const char* key : {"ui.calibrationExpanded", "ui.testsExpanded", "ui.advancedExpanded"})
        h.store->setValue(key, true);
    h.launch();
    QQuickWindow& w = h.window();
    EXPECT_TRUE(wholeInside(w, area)) << w.x() << "," << w.y() << " " << w.width() << "x" << w.height();
    // The usual minimum has to give way on a small screen: one larger than the window would push
    // it back over the screen's edge.
    EXPECT_LE(w.minimumWidth(), w.width());
    EXPECT_LE(w.minimumHeight(), w.height());
    // Only the width is checked for the rows, since what is too tall can be scrolled to.
    const qreal inside = h.item("contentView")->width();
    for (const char* name : {"connectionCard", "startStopButton", "panicButton", "calibrationCard1", "testButton3",
                             "advancedSummary", "supportLink"}) {
        // calibrationCard1 and testButton3 exist because their sections were opened in the store;
        // item() would throw otherwise.
        QQuickItem* item = h.item(name);
        const QPointF left = item->mapToItem(h.item("contentView"), QPointF(0, 0));
        EXPECT_GE(left.x(), 0) << name;
        EXPECT_LE(left.x() + item->width(), inside) << name << " is cut off at the right";
    }
}

TEST(WindowSize, LongLogScrollsInsideItsBox) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.diagnosticsExpanded", true);
    h.launch();
    const int height = h.window().height();
    const qreal box = h.item("logView")->height();
    // More lines than the log keeps, so the count afterwards is exactly the limit and the oldest
    // lines are gone.
    for (int i = 0; i < 250; ++i)
        h.state().log()->append(QStringLiteral("OUT 90 3C 64 · line %1").arg(i));
    h.settle();
    EXPECT_EQ(h.state().log()->lines().size(), AppState::kLogLimit);
    // Neither the box nor the window may grow with the log; the extra height has to appear as
    // content that scrolls inside the box.
    EXPECT_EQ(h.item("logView")->height(), box);
    EXPECT_EQ(h.window().height(), height);
    EXPECT_GT(h.item("logView")->property("contentHeight").toDouble(), box);
    EXPECT_EQ(h.evaluate("logView", "ScrollBar.vertical.policy").toInt(), Qt::ScrollBarAlwaysOn)
        << "more than fits: the bar stays in sight";
}

namespace {

// Whether the log's newest line is whole in view.
bool newestLineInView(WindowHarness& h) {
    // Two conditions: the row at the lowest pixel of the view is the last one, and its lower edge
    // is not below the view. A tall wrapped row may meet the first and fail the second. In a log
    // shorter than the view there is no row at that pixel, so the answer is false; the tests
    // append enough lines to fill it.
    return h.evaluate("logView", "indexAt(0, contentY + height - 1) === count - 1 && "
                                 "itemAtIndex(count - 1).y + itemAtIndex(count - 1).height <= contentY + height + 0.5")
        .toBool();
}

// Numbers the lines from `from`, so that successive calls make different texts and a line can be
// recognised after scrolling.
void appendLines(WindowHarness& h, int from, int count, bool wrapping = false) {
    for (int i = from; i < from + count; ++i) {
        QString line = QStringLiteral("OUT 90 3C 64 · line %1").arg(i);
        // Every third line becomes several rows high. Mixed heights make the view estimate its
        // length, which is where following the end is hardest.
        if (wrapping && i % 3 == 0)
            line += QStringLiteral(" F0 7E 7F 06 01 F7").repeated(12);  // a SysEx dump that wraps
        h.state().log()->append(line);
        // Lets the view catch up at every multiple of seven, so lines arrive both in small batches
        // and between layouts.
        if (i % 7 == 0)
            h.settle();
    }
    h.settle();
}

}  // namespace

TEST(ByteMonitor, FollowsNewLinesUntilTheUserScrollsUp) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.diagnosticsExpanded", true);
    h.launch();
    appendLines(h, 0, 60, true);
    EXPECT_TRUE(newestLineInView(h)) << "wrapped lines too";
    // 260 lines in all exceed the limit, so the view has to follow while rows are removed above
    // it.
    appendLines(h, 60, 200);  // past the limit: old lines leave at the top
    EXPECT_TRUE(newestLineInView(h));

    // Scrolled up to read: new lines leave the view where it is.
    h.wheel("logView", 3);
    const double reading = h.item("logView")->property("contentY").toDouble();
    // The text of the top row is remembered, not just the scroll position: the log is full, so
    // five new lines remove five old ones and the same position may no longer mean the same line.
    const QString firstInView = h.evaluate("logView", "itemAt(0, contentY + 1).line").toString();
    // Three notches must really have left the end, or the next checks would say nothing about
    // reading further up.
    ASSERT_FALSE(newestLineInView(h));
    appendLines(h, 260, 5);
    EXPECT_FALSE(newestLineInView(h));
    EXPECT_EQ(h.evaluate("logView", "itemAt(0, contentY + 1).line").toString(), firstInView)
        << "the line being read stays put (view at " << reading << ")";

    // Back at the end: it follows again.
    h.wheel("logView", -200);
    appendLines(h, 265, 5);
    EXPECT_TRUE(newestLineInView(h));

    // Closed, it is gone, rows and all; opened again, it shows the newest line.
    h.wheel("logView", 3);
    // Closed while scrolled up, so ending at the newest line afterwards shows that the old reading
    // position was dropped together with the view.
    h.click("diagnosticsSectionToggle");
    EXPECT_FALSE(h.shown("logView"));
    // These lines arrive with no view to receive them, and the rebuilt one has to end at the last
    // of them.
    appendLines(h, 270, 5);
    h.click("diagnosticsSectionToggle");
    EXPECT_TRUE(newestLineInView(h));

    // Clearing starts over, following.
    h.click("clearLogButton");
    // Numbering starts again at 0, and 40 lines are enough to fill the view, which the check at
    // the end needs.
    appendLines(h, 0, 40);
    EXPECT_TRUE(newestLineInView(h));
}

// Beside each line's bytes, what they are and when they came.
TEST(ByteMonitor, ReadsTheMessagesBesideTheBytes) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.diagnosticsExpanded", true);
    h.launch();
    h.startAdapter();
    // Two messages in one packet make one row: bytes side by side, and their readings joined by a
    // semicolon.
    ASSERT_TRUE(h.sendMIDI({0x90, 60, 100, 0xB0, 64, 127}));
    h.run(0.3);
    // Rows are created by the list and have no names, so they are fetched by position through the
    // view.
    const auto row = [&](const char* which) {
        return h.evaluate("logView", which).value<QQuickItem*>();
    };
    QQuickItem* last = row("itemAtIndex(count - 1)");
    ASSERT_NE(last, nullptr);
    QStringList shown;
    // The children come in the order time, bytes, reading; hidden ones are left out, so the count
    // says how many columns this row uses.
    for (QQuickItem* part : last->childItems()) {
        if (part->isVisible())
            shown.append(part->property("text").toString());
    }
    ASSERT_EQ(shown.size(), 3) << shown.join(" | ").toStdString();
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d$").match(shown[0]).hasMatch()) << shown[0].toStdString();
    // The bytes are in hex: 60 is 3C, 100 is 64, and controller 64 with value 127 is 40 7F.
    EXPECT_EQ(shown[1], "IN   90 3C 64 B0 40 7F");
    EXPECT_EQ(shown[2], "Note On C4 (60) · ch 1 · vel 100; Controller 64 (Sustain pedal) = 127 · ch 1");
    // The words beside the bytes, not under them.
    EXPECT_GT(last->childItems()[2]->x(), last->childItems()[1]->x() + 50);

    // A status line: its time and the line, nothing to read.
    QQuickItem* started = row("itemAtIndex(count - 2)");
    // The row before the MIDI line comes from starting the adapter.
    ASSERT_NE(started, nullptr);
    int visible = 0;
    for (QQuickItem* part : started->childItems())
        visible += part->isVisible() ? 1 : 0;
    // The reading column exists but is hidden, since there are no bytes to explain.
    EXPECT_EQ(visible, 2);
}

TEST(ByteMonitor, TheWheelOverTheLogNeverScrollsThePage) {
    WindowHarness h;
    h.sim.addHeadphones();
    // 600 units are less than the three open sections need, so the page has something to scroll.
    h.screen = QRect(0, 0, 1280, 600);
    for (const char* key : {"ui.calibrationExpanded", "ui.testsExpanded", "ui.diagnosticsExpanded"})
        h.store->setValue(key, true);
    h.launch();
    appendLines(h, 0, 40);
    EXPECT_EQ(h.evaluate("contentView", "ScrollBar.vertical.policy").toInt(), Qt::ScrollBarAlwaysOn)
        << "the page is taller than the window: its bar stays in sight";
    // The page scrolled so that the log is in the middle of the window.
    auto* page = h.evaluate("contentView", "contentItem").value<QQuickItem*>();
    auto* pageContent = page->property("contentItem").value<QQuickItem*>();
    // wheel() turns over the item's middle without scrolling to it, so the log has to be brought
    // into the window first. Its top is placed halfway down the view.
    page->setProperty("contentY", h.item("logView")->mapToItem(pageContent, QPointF(0, 0)).y() -
                                      h.item("contentView")->height() / 2);
    h.settle();
    const double pageAt = page->property("contentY").toDouble();
    // The page must be away from its top, or an upward turn passed on to it would move nothing and
    // go unseen.
    ASSERT_GT(pageAt, 0);
    // Both turns go far beyond what the log can scroll, so any part of the movement passed on to
    // the page would show in its position.
    h.wheel("logView", -20);  // past the log's end
    h.wheel("logView", 40);   // past its top
    EXPECT_EQ(page->property("contentY").toDouble(), pageAt);
    // The top of a list is its originY, which need not be 0 once rows above have been created or
    // removed.
    EXPECT_EQ(h.item("logView")->property("contentY").toDouble(), h.evaluate("logView", "originY").toDouble());
}

// ---- Line view --------------------------------------------------------------------

namespace {

// The hex values the line view shows under its frames, left to right.
QStringList lineBytes(WindowHarness& h) {
    std::vector<QQuickItem*> found;
    // Walks the visual tree with a stack of its own and takes every visible match, where item()
    // would stop at the first.
    std::vector<QQuickItem*> todo = {h.item("lineMonitor")};
    while (!todo.empty()) {
        QQuickItem* i = todo.back();
        todo.pop_back();
        if (i->objectName() == "lineByte" && i->isVisible())
            found.push_back(i);
        for (QQuickItem* child : i->childItems())
            todo.push_back(child);
    }
    // The walk returns the items in tree order, so they are sorted by their place on screen to
    // match the order on the cable.
    std::sort(found.begin(), found.end(), [](QQuickItem* a, QQuickItem* b) {
        return a->mapToScene(QPointF(0, 0)).x() < b->mapToScene(QPointF(0, 0)).x();
    });
    QStringList texts;
    for (QQuickItem* i : found)
        texts.append(i->property("text").toString());
    return texts;
}

}  // namespace

TEST(LineView, ShowsTheBytesSentWhileOpenAndLiveAndHoldsWhenFrozen) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    h.startAdapter();
    // A reference to the live object, so later calls see its current state.
    const LineView& line = *h.state().line();

    // Closed: the render thread copies nothing for it.
    ASSERT_TRUE(h.sendMIDI({0x90, 60, 100}));
    // This message goes out in full while the section is closed, and nothing of it may turn up
    // later.
    h.run(0.3);
    EXPECT_FALSE(line.tapping());

    h.click("diagnosticsSectionToggle");
    EXPECT_TRUE(line.tapping());
    // The view reads frames from a rest of the line on, as a receiver does.
    h.run(0.05);
    ASSERT_TRUE(h.sendMIDI({0x90, 0x3C, 0x64}));
    h.run(0.3);
    h.settle();
    // The same three bytes went out before, as 60 is 3C and 100 is 64. Seeing them once means that
    // only the message sent with the view open was read.
    EXPECT_EQ(lineBytes(h), (QStringList{"90", "3C", "64"}));
    EXPECT_FALSE(line.trace().isEmpty());

    EXPECT_EQ(h.text("lineFreezeButton"), "Freeze");
    h.click("lineFreezeButton");
    EXPECT_EQ(h.text("lineFreezeButton"), "Live");
    // Freezing stops the copying itself, not just the drawing.
    EXPECT_FALSE(line.tapping());
    // A copy of the trace, to compare with what the view holds after more traffic.
    const QList<qreal> frozen = line.trace();
    // Sent on the line but not seen by the frozen view, which keeps showing the Note On.
    ASSERT_TRUE(h.sendMIDI({0x80, 0x3C, 0x00}));
    h.run(0.3);
    h.settle();
    EXPECT_EQ(lineBytes(h), (QStringList{"90", "3C", "64"}));
    EXPECT_EQ(line.trace(), frozen);

    h.click("lineFreezeButton");
    h.run(0.05);
    ASSERT_TRUE(h.sendMIDI({0xB0, 0x07, 0x55}));
    h.run(0.3);
    h.settle();
    // Going live starts afresh: neither the frozen bytes nor the Note Off sent meanwhile appear.
    EXPECT_EQ(lineBytes(h), (QStringList{"B0", "07", "55"}));

    h.click("diagnosticsSectionToggle");
    EXPECT_FALSE(line.tapping());
}

// ---- Keyboard -------------------------------------------------------------------

namespace {

// The name of the item with keyboard focus, or of its nearest named ancestor.
QString focusedName(WindowHarness& h) {
    // The focus often sits on an unnamed inner part of a control, so the walk goes up until it
    // meets a name. With no focus at all the result is empty.
    for (QQuickItem* i = h.window().activeFocusItem(); i != nullptr; i = i->parentItem()) {
        if (!i->objectName().isEmpty())
            return i->objectName();
    }
    return {};
}

bool focusRingShown(QQuickItem* control) {
    for (QQuickItem* child : control->childItems()) {
        // Looks at direct children only. A control without a ring of its own counts as not showing
        // one.
        if (child->objectName() == "focusRing")
            return child->isVisible();
    }
    return false;
}

}  // namespace

TEST(Keyboard, TabFollowsTheReadingOrderAndShowsWhereItIs) {
    WindowHarness h;
    h.sim.addHeadphones();
    // Low enough that part of the content lies below the window, so moving the focus also has to
    // scroll the page.
    h.screen = QRect(0, 0, 1280, 560);  // the page scrolls
    h.launch();
    h.startAdapter();

    // From Start, which has focus after the click; the device picker is
    // disabled while the adapter runs.
    const QStringList expected = {"panicButton",           "calibrationToggle",     "testingSectionToggle",
                                  "advancedSectionToggle", "diagnosticsSectionToggle", "supportLink",
                                  "trsTypePickerSegment0", "trsTypePickerSegment1", "startStopButton"};
    // The controls that carry a focusRing child. panicButton is expected in the order but not
    // listed here, so no ring is looked for on it.
    const QStringList drawnByUs = {"trsTypePickerSegment0", "trsTypePickerSegment1", "startStopButton",
                                   "calibrationToggle",     "testingSectionToggle",  "advancedSectionToggle",
                                   "diagnosticsSectionToggle", "supportLink"};
    auto* page = h.evaluate("contentView", "contentItem").value<QQuickItem*>();
    QStringList reached;
    // At most 40 presses, so that a focus chain that gets stuck fails the comparison at the end
    // and does not hang the test.
    for (int i = 0; i < 40 && reached.size() < expected.size(); ++i) {
        h.key(Qt::Key_Tab);
        const QString name = focusedName(h);
        // Stops on other items, or on one already reached, are passed over. The names that are
        // recorded still have to come in the expected order.
        if (!expected.contains(name) || reached.contains(name))
            continue;
        reached.append(name);
        QQuickItem* focused = h.item(name.toLatin1().constData());
        if (drawnByUs.contains(name)) {
            EXPECT_TRUE(focusRingShown(focused)) << name.toStdString();
        }
        // Scrolled into view.
        const QPointF at = focused->mapToItem(h.item("contentView"), QPointF(0, 0));
        EXPECT_GE(at.y(), 0) << name.toStdString();
        EXPECT_LE(at.y() + focused->height(), h.item("contentView")->height()) << name.toStdString();
    }
    // Joined into one string each, so that a failure prints both orders side by side.
    EXPECT_EQ(reached.join(' ').toStdString(), expected.join(' ').toStdString());

    // The footer link works from the keyboard.
    while (focusedName(h) != "supportLink")
        h.key(Qt::Key_Tab);
    EXPECT_GT(page->property("contentY").toDouble(), 0) << "the footer is below the first screen";
    h.key(Qt::Key_Space);
    h.key(Qt::Key_Return);
    // Space and Return each open the link, so two requests are recorded.
    EXPECT_EQ(h.openedUrls.size(), 2u);

    // A section header opens with Space; the ring goes with the mouse.
    while (focusedName(h) != "diagnosticsSectionToggle")
        h.key(Qt::Key_Backtab);
    h.key(Qt::Key_Space);
    EXPECT_TRUE(h.application->flags().diagnostics());
    h.click("startStopButton");
    // The click moves the focus to another control, so the header's ring must go although it was
    // visible a moment ago.
    EXPECT_FALSE(focusRingShown(h.item("diagnosticsSectionToggle")));
}

// ---- Screenshots ----------------------------------------------------------------

// The window in each state a reader should see before installing it; the
// pictures go to the documentation through scripts/screenshots.
struct ScreenshotCase {
    // Serves twice: as the name of the picture file and, turned into capitals without hyphens, as
    // the name of the test.
    const char* name;
    std::function<void(WindowHarness&)> before;
    std::function<void(WindowHarness&)> after;
};

class Screenshots : public ::testing::TestWithParam<ScreenshotCase> {};

// Brings the window into the state, saves it and reads the file back. It checks that a picture was
// made, not what it shows; that is left to a reader.
TEST_P(Screenshots, OfTheWindow) {
    const ScreenshotCase& c = GetParam();
    WindowHarness h;
    h.sim.addHeadphones(2, "Built-in Audio Analog Stereo");
    // 1000 units high, so a case with open sections may show a scrolling page, as on a common
    // screen.
    h.screen = QRect(0, 0, 1280, 1000);
    if (c.before)
        c.before(h);
    h.launch();
    if (c.after)
        c.after(h);
    const QString path = h.screenshot(QString::fromLatin1(c.name));
    // Loaded again from the path, which proves that the file on disk is a readable image.
    EXPECT_FALSE(QImage(path).isNull());
}

namespace {

// Has to be called before launch, because it writes to the store and not to a window that is
// already open.
void expand(WindowHarness& h, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        h.store->setValue(key, true);
}

void playAChord(WindowHarness& h) {
    h.startAdapter();
    // Six rounds of 0.3 s on and 0.3 s off give 3.6 s of traffic. Every note is released again, so
    // the log shows complete pairs.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(h.sendMIDI({0x90, 60, 100, 0x90, 64, 100, 0x90, 67, 100}));
        h.run(0.3);
        ASSERT_TRUE(h.sendMIDI({0x80, 60, 0, 0x80, 64, 0, 0x80, 67, 0}));
        h.run(0.3);
    }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Window, Screenshots,
    ::testing::Values(
        ScreenshotCase{"first-launch", nullptr, nullptr},
        ScreenshotCase{"running-with-traffic",
                       [](WindowHarness& h) { expand(h, {"ui.diagnosticsExpanded"}); }, playAChord},
        ScreenshotCase{"calibration", [](WindowHarness& h) { expand(h, {"ui.calibrationExpanded"}); },
                       [](WindowHarness& h) {
                           h.startAdapter();
                           h.click("calibrationCard1Play");
                       }},
        ScreenshotCase{"calibration-volume-low",
                       [](WindowHarness& h) {
                           // Below full volume, so that the calibration section shows its warning.
                           h.sim.audio->device(2)->volume = 0.75f;
                           expand(h, {"ui.calibrationExpanded"});
                       },
                       [](WindowHarness& h) { h.startAdapter(); }},
        ScreenshotCase{"testing", [](WindowHarness& h) { expand(h, {"ui.testsExpanded"}); },
                       [](WindowHarness& h) {
                           h.startAdapter();
                           h.click("repeatButton");
                           // Lets the repeating sequence get going, so the picture has its banner
                           // and some lines of output.
                           h.run(0.5);
                       }},
        ScreenshotCase{"adapter-settings", [](WindowHarness& h) { expand(h, {"ui.advancedExpanded"}); }, nullptr},
        ScreenshotCase{"error-no-midi-system", [](WindowHarness& h) { h.sim.midi->openFailure = errnoError("Create MIDI client", ECONNREFUSED); },
                       nullptr},
        ScreenshotCase{"error-start-failed",
                       [](WindowHarness& h) { h.sim.audio->openFailure = errnoError("Start audio", EBUSY); },
                       [](WindowHarness& h) {
                           h.click("startStopButton");
                           h.run(0.5);
                       }},
        ScreenshotCase{"error-device-lost", nullptr,
                       [](WindowHarness& h) {
                           h.startAdapter();
                           h.sim.audio->unplug(2);
                           h.run(2.5);
                       }},
        ScreenshotCase{"midi-arriving", nullptr,
                       [](WindowHarness& h) {
                           ASSERT_TRUE(h.sendMIDI({0x90, 60, 100}));
                           // Kept short, so that the reminder is still on display when the picture
                           // is taken.
                           h.run(0.1);
                       }},
        ScreenshotCase{"calibration-type-switch", [](WindowHarness& h) { expand(h, {"ui.calibrationExpanded"}); },
                       [](WindowHarness& h) {
                           h.startAdapter();
                           h.click("calibrationCard1Play");
                           // The answer "No" comes after the card has been played, and the picture
                           // shows what the window offers next.
                           h.click("calibrationCard1No");
                       }},
        // On the display the test runs on: scripts/screenshots runs this one
        // on 1280x720 at QT_SCALE_FACTOR=2.
        ScreenshotCase{"small-screen-scale-2",
                       [](WindowHarness& h) {
                           // Replaces the simulated area with the real display, so the window is
                           // fitted to the screen and scale the process was started with.
                           h.screen = QGuiApplication::primaryScreen()->availableGeometry();
                           expand(h, {"ui.calibrationExpanded", "ui.testsExpanded"});
                       },
                       // Started without a click, so that the page shows its top.
                       [](WindowHarness& h) {
                           // click() would scroll the button into view first; calling the adapter
                           // directly leaves the page where it opened.
                           h.state().adapter()->start();
                           h.run(0.5);
                       }},
        ScreenshotCase{"line-view", [](WindowHarness& h) { expand(h, {"ui.diagnosticsExpanded"}); },
                       [](WindowHarness& h) {
                           h.startAdapter();
                           ASSERT_TRUE(h.sendMIDI({0x90, 60, 100, 0x90, 64, 100, 0x90, 67, 100}));
                           h.run(0.3);
                       }}),
    [](const auto& info) {
        // "first-launch" runs as FirstLaunch.
        std::string name;
        // True at the start and after each hyphen, so the next character becomes a capital:
        // "error-no-midi-system" gives ErrorNoMidiSystem, and the digit in "small-screen-scale-2"
        // is kept, giving SmallScreenScale2. GoogleTest takes no hyphens in such names.
        bool upper = true;
        for (const char* c = info.param.name; *c != 0; ++c) {
            if (*c == '-') {
                upper = true;
                continue;
            }
            // toupper is undefined for negative values, which a plain char can hold, hence the
            // cast to unsigned char first.
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        }
        return name;
    });
