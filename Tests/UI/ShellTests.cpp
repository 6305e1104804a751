// The application shell: window fitting, the quit handshake, closing with and
// without a tray, every way the process ends, the settings file, the main
// queue, the sound settings program, the single instance, the termination
// signals and the loss of the display.
#include "WindowHarness.h"

#include "Autostart.h"
#include "CommandLine.h"
#include "DisplayLoss.h"
#include "QtMainQueue.h"
#include "SettingsPreferencesStore.h"
#include "SimulatedLine.h"
#include "SingleInstance.h"
#include "SoundSettings.h"
#include "TerminationSignals.h"
#include "Tray.h"
#include "UserFolders.h"
#include "WindowFitting.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool endsWith(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& tail) {
    return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<ptrdiff_t>(tail.size()));
}

// A termination signal through the handlers the application installs, until it is on the event loop.
void deliverSignal(Application& application, int signalNumber) {
    TerminationSignals termination;
    ASSERT_TRUE(termination.install());
    QObject::connect(&termination, &TerminationSignals::received, &application, &Application::quit);
    QSignalSpy received(&termination, &TerminationSignals::received);
    ::raise(signalNumber);
    ASSERT_TRUE(received.wait(5000));
}

}  // namespace

// ---- Where the window opens -------------------------------------------------------

// The whole window, frame included, inside the screen's available area, at
// most 720 wide and as tall as the content allows, centred.
struct OpeningCase {
    const char* name;
    double content;
    std::optional<WindowFitting::Rect> available;
    WindowFitting::Frame frame;
    WindowFitting::Opening expected;
};

class Opening : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(Opening, FitsTheScreenFrameAndAll) {
    const OpeningCase& c = GetParam();
    const WindowFitting::Opening o = WindowFitting::opening(c.content, c.available, c.frame);
    EXPECT_EQ(o, c.expected);
    if (!c.available)
        return;
    const WindowFitting::Frame f = c.frame == WindowFitting::Frame{} ? WindowFitting::kAssumedFrame : c.frame;
    EXPECT_GE(o.geometry.x - f.left, c.available->x);
    EXPECT_GE(o.geometry.y - f.top, c.available->y);
    EXPECT_LE(o.geometry.x + o.geometry.width + f.right, c.available->x + c.available->width);
    EXPECT_LE(o.geometry.y + o.geometry.height + f.bottom, c.available->y + c.available->height);
}

using R = WindowFitting::Rect;
using F = WindowFitting::Frame;
INSTANTIATE_TEST_SUITE_P(
    Shell, Opening,
    ::testing::Values(
        // 1920x1080 less a 28-point panel, a known frame: the content's height, centred.
        OpeningCase{"Roomy", 637.2, R{0, 28, 1920, 1052}, F{4, 30, 4, 4}, {{600, 248, 720, 638}, 560, 240}},
        // All sections open on 1280x720: as tall as leaves the margin.
        OpeningCase{"Tall", 1800, R{0, 0, 1280, 720}, F{4, 30, 4, 4}, {{280, 80, 720, 586}, 560, 240}},
        // 1280x720 at scale 2: the window is narrower than the content and the margin shrinks.
        OpeningCase{"ScaleTwo", 980, R{0, 0, 640, 360}, F{}, {{8, 75, 624, 237}, 560, 237}},
        // The frame not known yet: an allowance for one.
        OpeningCase{"FrameUnknown", 500, R{0, 0, 1280, 900}, F{}, {{280, 214, 720, 500}, 560, 240}},
        OpeningCase{"NoScreen", 1200.5, std::nullopt, F{}, {{0, 0, 720, 800}, 560, 240}},
        OpeningCase{"NoReport", 0, R{0, 0, 1280, 900}, F{}, {{280, 344, 720, 240}, 560, 240}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Quitting -----------------------------------------------------------------

TEST(Quit, WhileRunningThePanicGoesOutBeforeTheProcessEnds) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    h.startAdapter();
    ASSERT_TRUE(h.sendMIDI({0x90, 60, 100}));
    h.run(0.05);
    const size_t from = h.out.size();

    h.key(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(h.application->quitting());
    EXPECT_FALSE(h.terminated) << "the process must wait for the shutdown";
    EXPECT_EQ(h.text("statusLine"), "Sending Panic before quitting…");
    // A second request while quitting changes nothing.
    h.application->quit();
    h.run(3.0);
    ASSERT_TRUE(h.terminated);

    // Everything rendered before the process was told to end holds the whole Panic.
    ASSERT_EQ(h.renderedAtTermination, h.out.size());
    const DecodedLine line = h.decode(from);
    const std::vector<uint8_t> panic = completePanic();
    const std::vector<uint8_t> bytes = line.values();
    ASSERT_GE(bytes.size(), panic.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - static_cast<ptrdiff_t>(panic.size()), bytes.end()), panic);
    EXPECT_TRUE(line.warnings.empty());
    EXPECT_FALSE(h.sim.audio->line() != nullptr) << "output stopped";
}

// An output that no longer draws cannot finish the Panic: the process does
// not wait for it forever.
TEST(Quit, APanicThatCannotFinishEndsTheProcessAfterTheLimit) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    h.startAdapter();
    h.application->quit();
    // No buffer is pulled from here on.
    h.sim.scheduler.runUntil(h.sim.clock->now() + hostTicks(Application::kQuitLimitSeconds - 0.5));
    EXPECT_FALSE(h.abandoned);
    h.sim.scheduler.runUntil(h.sim.clock->now() + hostTicks(1.0));
    EXPECT_TRUE(h.abandoned);
    EXPECT_FALSE(h.terminated);
}

// A stalled graph is waited for within the limit; an output that is gone ends
// the quit at once, as a failure: the instrument may hold notes.
TEST(Quit, AnOutputGoneBeforeThePanicEndsAtOnceAsAFailure) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    h.startAdapter();
    h.sim.audio->unplug(2);
    h.application->quit();
    h.sim.scheduler.runUntil(h.sim.clock->now() + hostTicks(0.5));
    EXPECT_TRUE(h.abandoned);
    EXPECT_FALSE(h.terminated);
}

TEST(Quit, WhileStoppedEndsPromptlyWithoutTransmitting) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    h.application->quit();
    h.run(0.01);
    EXPECT_TRUE(h.terminated);
    EXPECT_TRUE(h.sim.audio->events.empty()) << "no line was opened";
    EXPECT_EQ(h.out.size(), 0u);
}

TEST(Quit, ClosingWithoutATrayQuits) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.trayAvailable = false;
    h.launch();
    h.startAdapter();
    h.window().close();
    h.settle();
    EXPECT_TRUE(h.application->quitting());
    EXPECT_TRUE(h.window().isVisible()) << "the window stays until Panic is out";
    h.run(3.0);
    EXPECT_TRUE(h.terminated);
}

TEST(Quit, ClosingWithATrayHidesAndTheTrayBringsTheSameWindowBack) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.trayAvailable = true;
    h.launch();
    h.startAdapter();
    QQuickWindow* window = &h.window();
    window->close();
    h.settle();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(h.application->quitting());
    h.run(1.0);
    EXPECT_TRUE(h.state().adapter()->running()) << "the adapter keeps forwarding";

    h.application->reopen();
    h.settle();
    EXPECT_EQ(h.application->window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(h.text("startStopButton"), "Stop adapter");
    EXPECT_FALSE(h.terminated);
}

// ---- The tray icon ------------------------------------------------------------------

namespace {

struct TrayView {
    explicit TrayView(WindowHarness& h) {
        Tray* tray = h.application->findChild<Tray*>();
        EXPECT_NE(tray, nullptr) << "a tray icon where the desktop has a tray";
        if (tray == nullptr)
            throw std::runtime_error("no tray");
        icon = tray->findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));
        for (QAction* a : tray->findChildren<QAction*>())
            actions[a->objectName()] = a;
    }
    // The colour of the dot at the icon's lower right.
    QColor dot() const {
        const QImage image = icon->icon().pixmap(32, 32).toImage();
        return image.pixelColor(24, 24);
    }
    QAction* action(const char* name) { return actions.at(QString::fromLatin1(name)); }

    QSystemTrayIcon* icon = nullptr;
    std::map<QString, QAction*> actions;
};

}  // namespace

// The icon shows whether the adapter runs, is stopped or failed; the tooltip
// says the state; the menu starts and stops, sends Panic, shows the window and quits.
TEST(TrayIcon, ShowsTheStateAndOffersStartStopAndPanic) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.trayAvailable = true;
    h.launch();
    TrayView tray(h);
    const QColor grey(0x8a, 0x8a, 0x8a), green(0x1f, 0x9d, 0x3a), red(0xd7, 0x00, 0x15);

    EXPECT_EQ(tray.dot(), grey);
    EXPECT_EQ(tray.icon->toolTip(), "Kelvane MIDI: Adapter paused\nOutput stopped");
    EXPECT_EQ(tray.action("trayStartStop")->text(), "Start adapter");
    EXPECT_TRUE(tray.action("trayStartStop")->isEnabled());
    EXPECT_FALSE(tray.action("trayPanic")->isEnabled());

    tray.action("trayStartStop")->trigger();
    h.run(0.5);
    EXPECT_TRUE(h.state().adapter()->running());
    EXPECT_EQ(tray.dot(), green);
    EXPECT_EQ(tray.icon->toolTip(), "Kelvane MIDI: Listening for MIDI\nRunning 96 kHz stereo");
    EXPECT_EQ(tray.action("trayStartStop")->text(), "Stop adapter");
    ASSERT_TRUE(tray.action("trayPanic")->isEnabled());
    tray.action("trayPanic")->trigger();
    EXPECT_TRUE(h.state().log()->lines().last().startsWith("PANIC")) << h.state().log()->lines().last().toStdString();

    h.sim.audio->unplug(2);
    h.run(2.5);
    EXPECT_EQ(tray.dot(), red);
    EXPECT_EQ(tray.icon->toolTip(), QStringLiteral("Kelvane MIDI: Adapter paused\n") + Transport::kDeviceLostMessage);
    EXPECT_FALSE(tray.action("trayStartStop")->isEnabled()) << "no output to start on";
    EXPECT_FALSE(tray.action("trayPanic")->isEnabled());

    h.window().close();
    h.settle();
    ASSERT_FALSE(h.window().isVisible());
    tray.action("trayShow")->trigger();
    h.settle();
    EXPECT_TRUE(h.window().isVisible());
    tray.action("trayQuit")->trigger();
    EXPECT_TRUE(h.application->quitting());
}

// Closing the window with a tray hides it and the adapter goes on: said the
// first time, and never again, also after a restart.
TEST(TrayIcon, ClosingSaysOnceThatTheAdapterKeepsRunning) {
    auto store = std::make_shared<InMemoryPreferencesStore>();
    {
        WindowHarness h;
        h.store = store;
        h.sim.addHeadphones();
        h.trayAvailable = true;
        h.launch();
        h.startAdapter();
        h.window().close();
        h.settle();
        ASSERT_EQ(h.notices.size(), 1u);
        EXPECT_EQ(h.notices[0][0], "Kelvane MIDI is still running");
        EXPECT_TRUE(h.notices[0][1].contains("keeps forwarding MIDI")) << h.notices[0][1].toStdString();
        h.application->reopen();
        h.settle();
        h.window().close();
        h.settle();
        EXPECT_EQ(h.notices.size(), 1u);
    }
    WindowHarness again;
    again.store = store;
    again.sim.addHeadphones();
    again.trayAvailable = true;
    again.launch();
    again.window().close();
    again.settle();
    EXPECT_TRUE(again.notices.empty());
}

// ---- Every way the process ends -------------------------------------------------

// Each way short of SIGKILL: a Note On is left sounding, the request comes,
// and the process ends only once the line has carried the complete Panic,
// with the exit code the request stands for.
struct ExitPath {
    const char* name;
    void (*request)(WindowHarness&);
    int exitCode;
};

class EveryExit : public ::testing::TestWithParam<ExitPath> {};

TEST_P(EveryExit, EndsWithTheCompletePanicAndItsExitCode) {
    const ExitPath& path = GetParam();
    WindowHarness h;
    h.sim.addHeadphones();
    h.trayAvailable = false;
    h.launch();
    h.startAdapter();
    ASSERT_TRUE(h.sendMIDI({0x90, 60, 100}));
    h.run(0.05);
    const size_t from = h.out.size();

    path.request(h);
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(h.ended()) << "the process must wait for the Panic";
    h.run(3.0);
    ASSERT_TRUE(h.ended());
    EXPECT_EQ(h.terminated ? 0 : 1, path.exitCode);

    ASSERT_EQ(h.renderedAtTermination, h.out.size()) << "nothing is drawn after the end";
    const DecodedLine line = h.decode(from);
    EXPECT_TRUE(endsWith(line.values(), completePanic()));
    EXPECT_TRUE(line.warnings.empty());
    EXPECT_FALSE(h.sim.audio->line() != nullptr) << "output stopped";
}

INSTANTIATE_TEST_SUITE_P(
    Shell, EveryExit,
    ::testing::Values(
        ExitPath{"SIGTERM", [](WindowHarness& h) { deliverSignal(*h.application, SIGTERM); }, 0},
        ExitPath{"SIGINT", [](WindowHarness& h) { deliverSignal(*h.application, SIGINT); }, 0},
        ExitPath{"SIGHUP", [](WindowHarness& h) { deliverSignal(*h.application, SIGHUP); }, 0},
        ExitPath{"SIGQUIT", [](WindowHarness& h) { deliverSignal(*h.application, SIGQUIT); }, 0},
        ExitPath{"WindowClose", [](WindowHarness& h) { h.window().close(); }, 0},
        ExitPath{"CtrlQ", [](WindowHarness& h) { h.key(Qt::Key_Q, Qt::ControlModifier); }, 0},
        // Where the process's handler of the platform's message hands over.
        ExitPath{"DisplayLost", [](WindowHarness& h) { h.application->displayLost(); }, DisplayLoss::kExitCode},
        // A quit under way when the display goes: its Panic still completes.
        ExitPath{"DisplayLostWhileQuitting",
                 [](WindowHarness& h) {
                     h.application->quit();
                     h.run(0.01);
                     h.application->displayLost();
                     h.application->displayLost();
                 },
                 DisplayLoss::kExitCode}),
    [](const ::testing::TestParamInfo<ExitPath>& info) { return std::string(info.param.name); });

// Whoever sends a second signal during a long drain (the longest spacing
// makes the Panic last about a second) no longer wants to wait: the process
// ends at once, saying so, and the line holds the part of the Panic drawn so far.
TEST(EveryExitDeathTest, ASecondSignalDuringALongDrainEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WindowHarness h;
            h.sim.addHeadphones();
            h.store->setReal("settings.messageIntervalMS", 20.0);
            h.launch();
            h.startAdapter();
            h.sendMIDI({0x90, 60, 100});
            h.run(0.1);
            const size_t from = h.out.size();
            TerminationSignals termination;
            termination.install();
            QObject::connect(&termination, &TerminationSignals::received, h.application.get(),
                             &Application::quit);
            ::raise(SIGTERM);
            QCoreApplication::processEvents();
            h.run(0.3);
            const std::vector<uint8_t> drawn = h.decode(from).values();
            const std::vector<uint8_t> panic = completePanic();
            // A part of the Panic only, cut where the process ends.
            if (h.ended() || drawn.empty() || drawn.size() >= panic.size() ||
                !std::equal(drawn.begin(), drawn.end(), panic.begin()))
                std::_Exit(3);
            ::raise(SIGINT);
            std::_Exit(0);
        },
        testing::ExitedWithCode(128 + SIGINT), "a second termination signal; ending at once");
}

// ---- Display loss -----------------------------------------------------------------

TEST(DisplayLossTest, RecognisesThePlatformPluginsMessages) {
    struct Case {
        const char* message;
        bool loss;
    };
    const Case cases[] = {
        {"The X11 connection broke (error 1). Did the X11 server die?", true},
        {"The X11 connection broke: I/O error (code 1)", true},
        {"The Wayland connection broke. Did the Wayland compositor die?", true},
        {"The Wayland connection experienced a fatal error: Broken pipe", true},
        {"QXcbConnection: XCB error: 3 (BadWindow)", false},
        {"Kelvane MIDI: the display connection was lost; sending Panic", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DisplayLoss::isLossMessage(QString::fromLatin1(c.message)), c.loss) << c.message;
}

// The platform's message never returns to Qt, which would call exit(): the
// first report hands over, and the process ends from there.
TEST(DisplayLossDeathTest, TheFirstReportHandsOverAndItsEndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DisplayLoss::install(
                [] {
                    std::fputs("handed over\n", stderr);
                    std::_Exit(DisplayLoss::kExitCode);
                },
                5.0);
            qWarning("The X11 connection broke (error 1). Did the X11 server die?");
            std::_Exit(3);  // Qt's exit(1), with destructors
        },
        testing::ExitedWithCode(DisplayLoss::kExitCode), "X11 connection broke(.|\n)*handed over");
}

// Another thread reporting the same loss (the render thread through Xlib)
// waits for the first one's end instead of running exit() beside it.
TEST(DisplayLossDeathTest, LaterReportsFromOtherThreadsWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DisplayLoss::install(
                [] {
                    std::thread([] {
                        qWarning("The X11 connection broke: I/O error (code 1)");
                        std::_Exit(3);  // returned to Xlib, which calls exit()
                    }).detach();
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    std::fputs("first ends\n", stderr);
                    std::_Exit(DisplayLoss::kExitCode);
                },
                5.0);
            qWarning("The X11 connection broke (error 1). Did the X11 server die?");
            std::_Exit(4);
        },
        testing::ExitedWithCode(DisplayLoss::kExitCode), "first ends");
}

// An end that does not come (an output that no longer draws) is bounded.
TEST(DisplayLossDeathTest, AnEndThatDoesNotComeIsBounded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DisplayLoss::install([] {}, 0.2);
            qWarning("The Wayland connection broke. Did the Wayland compositor die?");
            std::_Exit(3);
        },
        testing::ExitedWithCode(DisplayLoss::kExitCode), "Panic did not finish within 0.2 seconds");
}

// ---- Settings file ----------------------------------------------------------------

TEST(SettingsFile, ReadsHandEditedValuesStrictly) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("settings.conf");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\n"
               "int=42\n"
               "intFromReal=5.9\n"
               "notInt=abc\n"
               "real=0.85\n"
               "nan=nan\n"
               "yes=true\n"
               "one=1\n"
               "maybe=maybe\n"
               "name=Built-in Audio, Analog Stereo\n"
               "empty=\n");
    file.close();

    SettingsPreferencesStore store(path);
    EXPECT_EQ(store.integer("int"), 42);
    EXPECT_EQ(store.integer("intFromReal"), 5);
    EXPECT_EQ(store.integer("notInt"), std::nullopt);
    EXPECT_EQ(store.integer("empty"), std::nullopt);
    EXPECT_EQ(store.integer("absent"), std::nullopt);
    EXPECT_EQ(store.real("real"), 0.85);
    ASSERT_TRUE(store.real("nan").has_value());
    EXPECT_TRUE(std::isnan(*store.real("nan")));
    EXPECT_EQ(store.real("notInt"), std::nullopt);
    EXPECT_EQ(store.boolean("yes"), true);
    EXPECT_EQ(store.boolean("one"), true);
    EXPECT_EQ(store.boolean("maybe"), std::nullopt);
    EXPECT_EQ(store.string("name"), "Built-in Audio, Analog Stereo");
    EXPECT_TRUE(store.contains("empty"));
    EXPECT_FALSE(store.contains("absent"));
}

TEST(SettingsFile, WrittenValuesReadBackAfterReopening) {
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.conf");
    {
        SettingsPreferencesStore store(path);
        store.setInteger("settings.sampleRate", 192000);
        store.setReal("settings.amplitude", 0.85);
        store.setBoolean("ui.advancedExpanded", true);
        store.setString("settings.deviceName", "USB Audio, Line Out");
    }
    SettingsPreferencesStore store(path);
    EXPECT_EQ(store.integer("settings.sampleRate"), 192000);
    EXPECT_EQ(store.real("settings.amplitude"), 0.85);
    EXPECT_EQ(store.boolean("ui.advancedExpanded"), true);
    EXPECT_EQ(store.string("settings.deviceName"), "USB Audio, Line Out");
}

TEST(SettingsFile, StateIgnoresUnreadableValuesFromTheFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.conf");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\nsettings.amplitude=nan\nsettings.channel=abc\nsettings.sampleRate=192000\n");
    file.close();

    WindowHarness h;
    h.sim.addHeadphones();
    auto store = std::make_shared<SettingsPreferencesStore>(path);
    Application::Environment env;
    env.defaults = store;
    env.platform = h.sim.platform();
    env.mainQueue = h.mainQueue;
    Application application(std::move(env));
    EXPECT_EQ(application.state().settings()->amplitude(), 0.5);
    EXPECT_EQ(application.state().settings()->channel(), 1);
    EXPECT_EQ(application.state().settings()->sampleRate(), 192000);
    application.flags().setCalibration(true);
    EXPECT_EQ(store->boolean("ui.calibrationExpanded"), true) << "the flags live in the same file";
}

TEST(SettingsFile, UserFileIsUnderTheConfigFolder) {
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    SettingsPreferencesStore store;
    EXPECT_EQ(store.fileName(), dir.path() + "/Kelvane/Kelvane MIDI.conf");
    qunsetenv("XDG_CONFIG_HOME");
}

// Without HOME the home folder comes from the user database: never /.config.
TEST(SettingsFile, WithoutHomeTheUserDatabaseNamesTheFolder) {
    const QByteArray home = qgetenv("HOME");
    qunsetenv("HOME");
    qunsetenv("XDG_CONFIG_HOME");
    const QString path = SettingsPreferencesStore::userFilePath();
    qputenv("HOME", home);
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(path, QDir(QFile::decodeName(user->pw_dir)).filePath(".config/Kelvane/Kelvane MIDI.conf"));
    EXPECT_FALSE(path.startsWith("/.config"));
}

// A file that cannot be written keeps what was set for this run and says so once.
TEST(SettingsFile, AnUnwritableFileKeepsValuesInMemoryAndSaysSoOnce) {
    QTemporaryDir dir;
    // A folder that is a file: not even root can write below it.
    const QString folder = dir.filePath("not-a-folder");
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    int warnings = 0;
    static int* counter = nullptr;
    counter = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg && text.contains("Settings cannot be saved"))
            ++*counter;
    });
    {
        SettingsPreferencesStore store(folder + "/settings.conf");
        store.setInteger("settings.sampleRate", 192000);
        store.setReal("settings.amplitude", 0.75);
        EXPECT_EQ(store.integer("settings.sampleRate"), 192000);
        EXPECT_EQ(store.real("settings.amplitude"), 0.75);
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(warnings, 1);
}

// Anything at the settings path but a file of a sane size is neither read
// (a FIFO would hold the window, /dev/zero never ends, 100 MB take seconds)
// nor ever written (as root, a write once replaced a device node with a
// file): the settings start from their defaults, and it is said once.
struct RefusedPathCase {
    const char* name;
    // Makes it at `path`, inside `folder`; false where this machine does not allow it.
    bool (*make)(const QString& folder, const QString& path);
    const char* said;
};

bool writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

const RefusedPathCase kRefusedPaths[] = {
    {"FileTooLarge",
     [](const QString&, const QString& path) {
         QByteArray text = "[General]\nsettings.sampleRate=96000\n";
         while (text.size() <= SettingsPreferencesStore::kMaxFileBytes)
             text += "junk.key=a value that nobody wrote\n";
         return writeText(path, text);
     },
     " holds 1.0 MB, more than settings ever take (at most 1 MiB are read)"},
    {"FIFO", [](const QString&, const QString& path) { return ::mkfifo(QFile::encodeName(path), 0600) == 0; },
     " is a FIFO, not a file"},
    {"LinkToAFIFO",
     [](const QString& folder, const QString& path) {
         return ::mkfifo(QFile::encodeName(folder + "/fifo"), 0600) == 0 && QFile::link(folder + "/fifo", path);
     },
     " is a FIFO (through a symbolic link), not a file"},
    // A node of its own like /dev/zero: a store that replaced it would harm nothing else.
    {"LinkToACharacterDevice",
     [](const QString& folder, const QString& path) {
         return ::mknod(QFile::encodeName(folder + "/zero"), S_IFCHR | 0666, makedev(1, 5)) == 0 &&
                QFile::link(folder + "/zero", path);
     },
     " is a character device (through a symbolic link), not a file"},
    {"Folder", [](const QString&, const QString& path) { return QDir().mkdir(path); }, " is a folder, not a file"},
};

// What stands at a path, enough to tell that nothing replaced or wrote it.
struct Node {
    mode_t mode = 0;
    dev_t device = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const Node& o) const {
        return mode == o.mode && device == o.device && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

Node nodeAt(const QString& path, bool follow) {
    struct stat info {};
    const QByteArray name = QFile::encodeName(path);
    if ((follow ? ::stat(name, &info) : ::lstat(name, &info)) != 0)
        return {};
    return {info.st_mode, info.st_rdev, info.st_size, info.st_mtim};
}

// The warnings this process prints while it lives.
class Warnings {
public:
    Warnings() {
        lines_ = &said_;
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg)
                lines_->append(text);
        });
    }
    ~Warnings() { qInstallMessageHandler(previous_); }
    int count(const QString& part) const {
        return static_cast<int>(std::count_if(said_.begin(), said_.end(), [&](const QString& l) { return l.contains(part); }));
    }

private:
    static inline QStringList* lines_ = nullptr;
    QStringList said_;
    QtMessageHandler previous_;
};

class RefusedSettingsPath : public ::testing::TestWithParam<RefusedPathCase> {};

TEST_P(RefusedSettingsPath, IsNeitherReadNorWrittenAndSaidOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Kelvane MIDI.conf"));
    if (!GetParam().make(dir.path(), path))
        GTEST_SKIP() << "cannot make it here";
    const Node link = nodeAt(path, false);
    const Node target = nodeAt(path, true);
    QStringList reported;
    {
        const Warnings warnings;
        SettingsPreferencesStore store(path);
        store.reportTo([&](const QString& line) { reported << line; });
        EXPECT_FALSE(store.contains("settings.sampleRate"));
        store.setInteger("settings.sampleRate", 192000);
        store.setBoolean("ui.advancedExpanded", true);
        store.sync();
        EXPECT_EQ(store.integer("settings.sampleRate"), 192000) << "kept for this run";
        EXPECT_EQ(warnings.count(QStringLiteral("Settings were not read: ")), 1);
        EXPECT_EQ(warnings.count(QStringLiteral("Kelvane MIDI")), 1) << "said once";
    }
    ASSERT_EQ(reported.size(), 1);
    EXPECT_EQ(reported.first(), "Settings were not read: " + path + GetParam().said +
                                    ". They start from their defaults and are not saved there.");
    EXPECT_TRUE(nodeAt(path, false) == link) << "the path was replaced";
    EXPECT_TRUE(nodeAt(path, true) == target) << "what it leads to was written";
}

INSTANTIATE_TEST_SUITE_P(
    Shell, RefusedSettingsPath, ::testing::ValuesIn(kRefusedPaths),
    [](const ::testing::TestParamInfo<RefusedPathCase>& info) { return std::string(info.param.name); });

// Settings kept in a dotfiles repository: the link stays, the file it leads to gets the change.
TEST(SettingsFile, IsWrittenThroughALinkToAFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("dotfiles"));
    const QString kept = dir.filePath("dotfiles/kelvane.conf");
    ASSERT_TRUE(writeText(kept, "[General]\nsettings.amplitude=0.7\n"));
    const QString path = dir.filePath("Kelvane MIDI.conf");
    ASSERT_TRUE(QFile::link(kept, path));
    {
        SettingsPreferencesStore store(path);
        EXPECT_EQ(store.real("settings.amplitude"), 0.7);
        store.setInteger("settings.sampleRate", 192000);
    }
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    SettingsPreferencesStore reopened(kept);
    EXPECT_EQ(reopened.real("settings.amplitude"), 0.7);
    EXPECT_EQ(reopened.integer("settings.sampleRate"), 192000);
}

// A change returns before the disk has it: here the file's lock is held (as
// another program writing the same settings would hold it), and the write
// waits on the store's own thread while the window carries on.
TEST(SettingsFile, AWriteThatWaitsDoesNotHoldUpTheWindow) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Kelvane MIDI.conf");
    ASSERT_TRUE(writeText(path, "[General]\nsettings.amplitude=0.7\n"));
    QLockFile held(path + ".lock");
    ASSERT_TRUE(held.tryLock(0));
    SettingsPreferencesStore store(path);
    store.setInteger("settings.sampleRate", 192000);
    EXPECT_EQ(store.integer("settings.sampleRate"), 192000);
    QTest::qWait(300);
    // Read as bytes: QSettings itself waits for the writer while that waits for the lock.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("sampleRate")) << "written while the lock was held";
    held.unlock();
    store.sync();
    EXPECT_EQ(SettingsPreferencesStore(path).integer("settings.sampleRate"), 192000);
}

// ---- Main queue ---------------------------------------------------------------

TEST(MainQueue, WorkFromAnyThreadRunsOnTheMainThreadInOrder) {
    auto queue = std::make_shared<QtMainQueue>();
    QThread* const mainThread = QThread::currentThread();
    std::vector<int> order;
    bool allOnMain = true;
    QEventLoop loop;
    const uint64_t soon = queue->now() + 20'000'000;
    uint64_t ranAt = 0;

    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            queue->post([&, i] {
                allOnMain = allOnMain && QThread::currentThread() == mainThread;
                order.push_back(i);
            });
        queue->postAt(soon, [&] {
            allOnMain = allOnMain && QThread::currentThread() == mainThread;
            ranAt = queue->now();
            order.push_back(3);
            loop.quit();
        });
    });
    worker.join();
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);  // a guard, not a timing check
    loop.exec();

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(allOnMain);
    EXPECT_GE(ranAt, soon) << "never before its deadline";
}

// ---- Sound settings ---------------------------------------------------------------

TEST(SoundSettingsProgram, FirstInstalledWithItsFixedArguments) {
    struct Case {
        QStringList installed;
        std::optional<SoundSettings::Command> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"pavucontrol", "gnome-control-center"}, SoundSettings::Command{"/bin/pavucontrol", {}}},
        {{"gnome-control-center"}, SoundSettings::Command{"/bin/gnome-control-center", {"sound"}}},
        {{"systemsettings"}, SoundSettings::Command{"/bin/systemsettings", {"kcm_pulseaudio"}}},
    };
    for (const Case& c : cases) {
        const auto command = SoundSettings::command([&](const QString& name) {
            return c.installed.contains(name) ? QStringLiteral("/bin/") + name : QString();
        });
        EXPECT_EQ(command, c.expected) << c.installed.join(",").toStdString();
    }
}

// ---- Starting by itself ------------------------------------------------------------

struct CommandLineCase {
    QStringList arguments;
    CommandLine::Action action;
    bool start;
    bool hidden;
    QString error;
};

TEST(Launch, CommandLineOptions) {
    using A = CommandLine::Action;
    const CommandLineCase cases[] = {
        {{}, A::run, false, false, {}},
        {{"--start"}, A::run, true, false, {}},
        {{"--hidden", "--start"}, A::run, true, true, {}},
        {{"--list-devices"}, A::listDevices, false, false, {}},
        {{"--version"}, A::version, false, false, {}},
        {{"-h"}, A::help, false, false, {}},
        {{"--help", "--start"}, A::help, true, false, {}},
        {{"--strat"}, A::error, false, false, "Unknown option 'strat'."},
        {{"song.mid"}, A::error, false, false, "Unknown argument 'song.mid'."},
        {{"--start", "--device", "USB Audio CODEC"}, A::run, true, false, {}},
        {{"--device", "USB Audio CODEC"}, A::error, false, false, "--device goes with --start."},
    };
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLine line(QStringList{"kelvane-midi"} + c.arguments);
        EXPECT_EQ(line.action(), c.action);
        EXPECT_EQ(line.start(), c.start);
        EXPECT_EQ(line.hidden(), c.hidden);
        EXPECT_EQ(line.errorText(), c.error);
    }
    const QString help = CommandLine({"kelvane-midi"}).helpText();
    EXPECT_EQ(CommandLine({"kelvane-midi", "--start", "--device", "alsa_output.usb"}).device(), "alsa_output.usb");
    for (const char* option : {"--start", "--hidden", "--device", "--list-devices", "--version", "--help", "render"})
        EXPECT_TRUE(help.contains(QLatin1String(option))) << option;
}

TEST(Launch, AutostartEntryIsWrittenValidAndRemoved) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    EXPECT_FALSE(Autostart::enabled(config.path()));
    // A build in a folder with a space and a dollar sign still starts.
    const QString program = QStringLiteral("/opt/My $HOME Tools/kelvane-midi");
    EXPECT_EQ(Autostart::enable(config.path(), program), QString());
    ASSERT_TRUE(Autostart::enabled(config.path()));
    const QString path = Autostart::entryPath(config.path());
    EXPECT_EQ(path, config.path() + "/autostart/kelvane-midi.desktop");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"/opt/My \\\\$HOME Tools/kelvane-midi\" --hidden\n")))
        << text.toStdString();

    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {path});
    ASSERT_TRUE(validate.waitForFinished(10000)) << "desktop-file-validate is missing: run scripts/setup";
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    EXPECT_EQ(validate.readAllStandardOutput().trimmed().toStdString(), "") << "no hints either";

    EXPECT_EQ(Autostart::disable(config.path()), QString());
    EXPECT_FALSE(Autostart::enabled(config.path()));
    EXPECT_EQ(Autostart::disable(config.path()), QString()) << "removing what is not there is no error";
}

TEST(Launch, ExecArgumentsAreQuotedOnlyWhereNeeded) {
    EXPECT_EQ(Autostart::execArgument("/usr/bin/kelvane-midi"), "/usr/bin/kelvane-midi");
    EXPECT_EQ(Autostart::execArgument("/home/a b/kelvane-midi"), "\"/home/a b/kelvane-midi\"");
    EXPECT_EQ(Autostart::execArgument("/x/100%/k"), "/x/100%%/k");
    EXPECT_EQ(Autostart::execArgument("/x/a\"b`c/k"), "\"/x/a\\\\\"b\\\\`c/k\"");
}

TEST(Launch, AnAutostartThatCannotBeWrittenSaysWhy) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    QFile blocker(config.path() + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder belongs
    blocker.close();
    const QString error = Autostart::enable(config.path(), "/usr/bin/kelvane-midi");
    EXPECT_TRUE(error.startsWith("Could not create ")) << error.toStdString();
    EXPECT_FALSE(Autostart::enabled(config.path()));
}

// Without a usable HOME (a login manager or a service may start the
// application so), the configuration folder, and with it the settings file
// and the autostart entry, is where the user database puts the home: never
// under /.config, which no login reads.
TEST(Launch, WithoutAUsableHomeTheUserDatabaseNamesTheConfigFolder) {
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    const QString fromDatabase = QDir(QFile::decodeName(user->pw_dir)).filePath(".config");
    const QByteArray home = qgetenv("HOME");
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    struct Case {
        std::optional<QByteArray> home;
        std::optional<QByteArray> configHome;
        QString expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, fromDatabase},
        {QByteArray(), std::nullopt, fromDatabase},
        {QByteArray("/"), std::nullopt, fromDatabase},
        {QByteArray("relative/home"), QByteArray(""), fromDatabase},
        {QByteArray("/home/someone"), std::nullopt, "/home/someone/.config"},
        {std::nullopt, QByteArray("/srv/config"), "/srv/config"},
        {std::nullopt, QByteArray("not/absolute"), fromDatabase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home ? c.home->constData() : "HOME unset");
        c.home ? qputenv("HOME", *c.home) : qunsetenv("HOME");
        c.configHome ? qputenv("XDG_CONFIG_HOME", *c.configHome) : qunsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(UserFolders::config(), c.expected);
        EXPECT_EQ(SettingsPreferencesStore::userFilePath(), c.expected + "/Kelvane/Kelvane MIDI.conf");
    }
    qputenv("HOME", home);
    config.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", config);
}

// With no home known at all, "Open at login" says why rather than pretend.
TEST(Launch, WithoutAnyHomeTheBoxSaysWhy) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.advancedExpanded", true);
    h.homeKnown = false;
    h.launch();
    EXPECT_FALSE(h.item("openAtLoginCheck")->property("checked").toBool());
    h.click("openAtLoginCheck");
    EXPECT_FALSE(h.item("openAtLoginCheck")->property("checked").toBool());
    EXPECT_EQ(h.text("statusLine"), "Open at login could not be set. The home folder is unknown: HOME is not set and "
                                    "the user database names none.");
    EXPECT_TRUE(h.state().adapter()->statusIsError());
    EXPECT_FALSE(QFileInfo::exists("/.config/autostart/kelvane-midi.desktop"));
}

TEST(Launch, TheWindowsBoxesKeepTheSettingAndTheAutostartEntry) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.store->setValue("ui.advancedExpanded", true);
    h.launch();
    const QString entry = Autostart::entryPath(h.configHome.path());
    EXPECT_FALSE(h.item("openAtLoginCheck")->property("checked").toBool());

    h.click("openAtLoginCheck");
    EXPECT_TRUE(QFileInfo::exists(entry));
    EXPECT_TRUE(h.item("openAtLoginCheck")->property("checked").toBool());
    EXPECT_EQ(h.state().log()->lines().last(), "Kelvane MIDI opens at login.");
    h.click("openAtLoginCheck");
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_EQ(h.state().log()->lines().last(), "Kelvane MIDI no longer opens at login.");

    h.click("startOnLaunchCheck");
    EXPECT_TRUE(h.state().settings()->startOnLaunch());
    EXPECT_EQ(h.store->boolean("settings.startOnLaunch"), true);

    // Where the entry cannot be written, the box does not pretend it was.
    ASSERT_TRUE(QDir(h.configHome.path() + "/autostart").removeRecursively());
    QFile blocker(h.configHome.path() + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    h.click("openAtLoginCheck");
    EXPECT_FALSE(h.item("openAtLoginCheck")->property("checked").toBool());
    EXPECT_TRUE(h.text("statusLine").startsWith("Open at login could not be set. Could not create "))
        << h.text("statusLine").toStdString();
    EXPECT_TRUE(h.state().adapter()->statusIsError());
}

// At launch with the setting on, the adapter starts without a click once
// the port is published, with the stored output.
TEST(Launch, StartOnLaunchStartsTheStoredOutput) {
    WindowHarness h;
    h.sim.addHeadphones(2, "Headphones");
    h.sim.addHeadphones(3, "USB Audio");
    h.store->setValue("settings.startOnLaunch", true);
    h.store->setValue("settings.deviceName", std::string("USB Audio"));
    h.make().startAtLaunch(false);
    h.launch();
    h.run(0.5);
    EXPECT_TRUE(h.state().adapter()->running());
    EXPECT_EQ(h.state().devices()->selectedDevice(), 3u);
    EXPECT_EQ(h.text("startStopButton"), "Stop adapter");

    // Off: the window opens with the adapter stopped, unless asked.
    for (const bool asked : {false, true}) {
        WindowHarness other;
        other.sim.addHeadphones();
        other.make().startAtLaunch(asked);
        other.launch();
        other.run(0.5);
        EXPECT_EQ(other.state().adapter()->running(), asked);
    }
}

// Started to the tray (--hidden): no window until the tray or a second start asks.
TEST(Launch, AHiddenStartBuildsTheWindowWhenFirstAskedFor) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.trayAvailable = true;
    h.make().startAtLaunch(true);
    h.run(0.5);
    EXPECT_TRUE(h.state().adapter()->running()) << "the adapter runs without a window";
    EXPECT_EQ(h.application->window(), nullptr);
    h.application->reopen();
    ASSERT_NE(h.application->window(), nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(h.application->window()));
    h.settle();
    EXPECT_EQ(h.text("startStopButton"), "Stop adapter");
}

TEST(SingleInstanceTest, SecondStartCanAskForTheAdapterWithoutTheWindow) {
    QTemporaryDir runtime;
    const QString name = runtime.filePath(QStringLiteral("kelvane-midi"));
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    QSignalSpy starts(&first, &SingleInstance::startRequested);

    EXPECT_EQ(SingleInstance(name).claim(true, false), SingleInstance::Claim::handedOver);
    EXPECT_TRUE(starts.wait(5000));
    EXPECT_EQ(SingleInstance(name).claim(true, true), SingleInstance::Claim::handedOver);
    EXPECT_TRUE(QTest::qWaitFor([&] { return starts.count() == 2 && activations.count() == 1; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(activations.count(), 1) << "the hidden start did not ask for the window";
}

// ---- Single instance and signals -------------------------------------------------

TEST(SingleInstanceTest, SecondStartAsksTheFirstToComeForward) {
    QTemporaryDir runtime;
    const QString name = runtime.filePath(QStringLiteral("kelvane-midi"));
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);

    SingleInstance second(name);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::handedOver);
    EXPECT_TRUE(activations.wait(5000));
}

TEST(SingleInstanceTest, TheChannelIsInTheUsersRuntimeFolder) {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    ASSERT_FALSE(runtime.isEmpty());
    EXPECT_TRUE(SingleInstance::defaultName().startsWith(runtime + QLatin1Char('/')));
    EXPECT_EQ(QFileInfo(runtime).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                                  QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFileDevice::Permissions{});
}

// Another user's process listening at the name is neither told to come
// forward nor a reason for this start to end.
TEST(SingleInstanceTest, AnotherUsersListenerIsIgnored) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ::chmod(QFile::encodeName(folder.path()).constData(), 0777);
    const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("channel")));
    int ready[2];
    int heard[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(heard), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As nobody: listen, then pass on whatever the first peer writes.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
            ::_exit(1);
        ::chmod(path.constData(), 0777);
        [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
        const int peer = ::accept(listener, nullptr, nullptr);
        char buffer[64] = {};
        const ssize_t got = ::read(peer, buffer, sizeof buffer);
        n = ::write(heard[1], buffer, got > 0 ? static_cast<size_t>(got) : 0);
        ::_exit(0);
    }
    ::close(heard[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    SingleInstance instance(QFile::decodeName(path));
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::first);
    EXPECT_TRUE(instance.problem().contains("another user's process listens at")) << instance.problem().toStdString();
    char buffer[64] = {};
    EXPECT_EQ(::read(heard[0], buffer, sizeof buffer), 0) << "it was sent: " << buffer;
    ::waitpid(child, nullptr, 0);
}

// Two starts at once: the second finds the lock taken before the first
// listens, and waits for it rather than give up or run beside it.
TEST(SingleInstanceTest, AStartDuringAnotherStartIsHandedOver) {
    QTemporaryDir runtime;
    const QString name = runtime.filePath(QStringLiteral("kelvane-midi"));
    const QByteArray path = QFile::encodeName(name);
    // The first start, between taking the lock and listening.
    const int lock = ::open(QFile::encodeName(name + ".lock").constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    std::string heard;
    std::thread first([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
            return;
        const int peer = ::accept(listener, nullptr, nullptr);
        char buffer[64] = {};
        const ssize_t got = ::read(peer, buffer, sizeof buffer);
        heard.assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
        ::close(peer);
        ::close(listener);
    });
    EXPECT_EQ(SingleInstance(name).claim(), SingleInstance::Claim::handedOver);
    first.join();
    ::close(lock);
    EXPECT_EQ(heard, "activate\n");
}

// Out of file descriptors, the instance stops taking connections for a
// moment instead of closing its socket, or spinning on the connection that
// waits; with descriptors back, a second start reaches it again.
TEST(SingleInstanceTest, OutOfDescriptorsItPausesAndKeepsItsSocket) {
    QTemporaryDir runtime;
    const QString name = runtime.filePath(QStringLiteral("kelvane-midi"));
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
    QSignalSpy trouble(&first, &SingleInstance::listeningTrouble);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);

    int go[2];
    int hold[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const QByteArray path = QFile::encodeName(name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another process: 50 connections, all held until the test lets go.
        ::close(hold[1]);
        char c = 0;
        if (::read(go[0], &c, 1) != 1)
            ::_exit(1);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        for (int i = 0; i < 50; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                ::close(fd);
        }
        while (::read(hold[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(hold[0]);

    // This process may open only a few more descriptors: the instance runs out after a few connections.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit restore = limit;
    const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    limit.rlim_cur = static_cast<rlim_t>(open) + 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    QTest::qWait(1000);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    ::setrlimit(RLIMIT_NOFILE, &restore);

    const auto cpu = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    std::printf("[ measured ] out of descriptors for 1 s: %.3f s of CPU\n", cpu(after) - cpu(before));
    EXPECT_LT(cpu(after) - cpu(before), 0.5) << "a busy loop takes the whole second";
    ASSERT_EQ(trouble.count(), 1);
    EXPECT_TRUE(trouble.first().first().toString().contains("Too many open files"));
    struct stat at {};
    ASSERT_EQ(::lstat(path.constData(), &at), 0);
    EXPECT_TRUE(S_ISSOCK(at.st_mode)) << "the socket is gone";

    ::close(hold[1]);
    ::close(go[1]);
    ::close(go[0]);
    ::waitpid(child, nullptr, 0);
    QTest::qWait(2 * SingleInstance::kRetryMilliseconds);
    EXPECT_EQ(SingleInstance(name).claim(), SingleInstance::Claim::handedOver);
    EXPECT_TRUE(activations.wait(5000));
}

// A closed terminal or a logout (SIGHUP) and SIGQUIT quit the same way as SIGINT and SIGTERM.
TEST(TerminationSignalsTest, EachSignalArrivesOnTheEventLoop) {
    for (const int signalNumber : TerminationSignals::kSignals) {
        SCOPED_TRACE(strsignal(signalNumber));
        TerminationSignals termination;
        ASSERT_TRUE(termination.install());
        QSignalSpy received(&termination, &TerminationSignals::received);
        ::raise(signalNumber);
        ASSERT_TRUE(received.wait(5000));
        EXPECT_EQ(received.takeFirst().at(0).toInt(), signalNumber);
    }
}

// Whoever sends a second signal no longer wants to wait for the Panic.
TEST(TerminationSignalsDeathTest, ASecondSignalEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TerminationSignals termination;
            termination.install();
            ::raise(SIGTERM);
            ::raise(SIGINT);
            std::_Exit(0);
        },
        testing::ExitedWithCode(128 + SIGINT), "a second termination signal; ending at once");
}

TEST(TerminationSignalsTest, SigtermQuitsThroughTheShutdown) {
    WindowHarness h;
    h.sim.addHeadphones();
    h.launch();
    h.startAdapter();
    TerminationSignals termination;
    ASSERT_TRUE(termination.install());
    QObject::connect(&termination, &TerminationSignals::received, h.application.get(), &Application::quit);
    QSignalSpy received(&termination, &TerminationSignals::received);
    ::raise(SIGTERM);
    ASSERT_TRUE(received.wait(5000));
    EXPECT_TRUE(h.application->quitting());
    EXPECT_FALSE(h.terminated);
    h.run(3.0);
    EXPECT_TRUE(h.terminated);
}
