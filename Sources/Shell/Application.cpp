#include "Application.h"

#include "Autostart.h"
#include "AudioOutputEngine.h"
#include "CommandLine.h"
#include "DisplayLoss.h"
#include "QtMainQueue.h"
#include "RealtimePriority.h"
#include "SettingsPreferencesStore.h"
#include "SingleInstance.h"
#include "SoundSettings.h"
#include "TerminationSignals.h"
#include "UserFolders.h"
#include "WindowFitting.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QIcon>
#include <QPointer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>

// The window's QML is compiled into the binary as a static module.
Q_IMPORT_QML_PLUGIN(KelvaneMIDIPlugin)

namespace {

const char* const kMainWindowURL = "qrc:/qt/qml/KelvaneMIDI/MainWindow.qml";
const char* const kAppIcon = ":/qt/qml/KelvaneMIDI/icons/kelvane-midi.svg";

std::optional<QRect> screenAvailableGeometry(QQuickWindow& window) {
    QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return std::nullopt;
    return screen->availableGeometry();
}

// A line for the window from any thread, said on the main thread while the
// state lives: in the log, and as a failure also in the status line.
std::function<void(const QString&)> toWindow(AppState& state, bool failure) {
    return [adapter = QPointer<Adapter>(state.adapter()), log = QPointer<LogModel>(state.log()),
            failure](const QString& line) {
        QMetaObject::invokeMethod(
            qApp,
            [adapter, log, failure, line] {
                if (adapter && failure)
                    adapter->reportFailure(line);
                else if (log)
                    log->append(line);
            },
            Qt::QueuedConnection);
    };
}

// Lays out what the window holds before it is first shown, so that its
// content's height can be read: positioners and layouts would otherwise wait
// for the first frame. Children first, as each takes the sizes of what it holds.
void layOut(QQuickItem* item) {
    for (QQuickItem* child : item->childItems())
        layOut(child);
    item->ensurePolished();
}

void useDesktopStyle() {
    // Fusion follows the desktop's palette and font and draws every control
    // the window needs; the style can be chosen once per process only.
    static const bool chosen = [] {
        if (QQuickStyle::name().isEmpty())
            QQuickStyle::setStyle(QStringLiteral("Fusion"));
        return true;
    }();
    (void)chosen;
}

}  // namespace

Application::Application(Environment environment, QObject* parent)
    : ShellActions(parent), env_(std::move(environment)) {
    if (!env_.terminate)
        env_.terminate = [] { QCoreApplication::exit(0); };
    if (!env_.abandon)
        env_.abandon = [] { std::_Exit(1); };
    if (!env_.openUrl)
        env_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (!env_.startProgram)
        env_.startProgram = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments);
        };
    if (!env_.findExecutable)
        env_.findExecutable = [](const QString& name) { return QStandardPaths::findExecutable(name); };
    if (env_.executable.isEmpty())
        env_.executable = QCoreApplication::applicationFilePath();
    if (!env_.availableScreenGeometry)
        env_.availableScreenGeometry = screenAvailableGeometry;
    state_ = std::make_unique<AppState>(env_.defaults, env_.platform, env_.mainQueue);
    flags_ = std::make_unique<DisclosureFlags>(env_.defaults);
    if (env_.trayAvailable) {
        tray_ = std::make_unique<Tray>(
            *state_->adapter(), *state_->tests(), [this] { reopen(); }, [this] { quit(); }, this);
        if (!env_.notify)
            env_.notify = [tray = tray_.get()](const QString& title, const QString& text) { tray->notify(title, text); };
    }
}

Application::~Application() {
    // The window and the tray go before the state they show.
    if (window_ != nullptr)
        window_->removeEventFilter(this);
    engine_.reset();
    tray_.reset();
}

void Application::showWindow() {
    if (engine_)
        return;
    useDesktopStyle();
    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine_->setInitialProperties({
        {QStringLiteral("appState"), QVariant::fromValue<QObject*>(state_.get())},
        {QStringLiteral("shell"), QVariant::fromValue<QObject*>(this)},
        {QStringLiteral("disclosures"), QVariant::fromValue<QObject*>(flags_.get())},
    });
    engine_->load(QUrl(QString::fromLatin1(kMainWindowURL)));
    window_ = engine_->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    if (window_ == nullptr) {
        qCritical("Kelvane MIDI: the main window could not be built.");
        return;
    }
    window_->installEventFilter(this);

    // Sections stay expanded from the last launch: the window opens whole all the same.
    window_->resize(static_cast<int>(WindowFitting::kContentWidth), window_->height());
    for (int pass = 0; pass < 3; ++pass)
        layOut(window_->contentItem());
    std::optional<WindowFitting::Rect> available;
    if (const auto screen = env_.availableScreenGeometry(*window_))
        available = WindowFitting::Rect{static_cast<double>(screen->x()), static_cast<double>(screen->y()),
                                        static_cast<double>(screen->width()), static_cast<double>(screen->height())};
    const QMargins margins = window_->frameMargins();
    const WindowFitting::Opening opening = WindowFitting::opening(
        window_->property("measuredHeight").toDouble(), available,
        {static_cast<double>(margins.left()), static_cast<double>(margins.top()), static_cast<double>(margins.right()),
         static_cast<double>(margins.bottom())});
    window_->setMinimumSize(QSize(static_cast<int>(opening.minimumWidth), static_cast<int>(opening.minimumHeight)));
    window_->setGeometry(static_cast<int>(opening.geometry.x), static_cast<int>(opening.geometry.y),
                         static_cast<int>(opening.geometry.width), static_cast<int>(opening.geometry.height));
    window_->show();
    window_->requestActivate();
}

void Application::reopen() {
    // Started hidden: the window is built the first time it is asked for.
    if (!engine_) {
        showWindow();
        return;
    }
    if (window_ == nullptr)
        return;
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void Application::startAtLaunch(bool asked) {
    if (asked || state_->settings()->startOnLaunch())
        state_->adapter()->startWhenReady();
}

bool Application::openAtLogin() const {
    return Autostart::enabled(env_.configHome);
}

void Application::setOpenAtLogin(bool open) {
    const QString error = open ? Autostart::enable(env_.configHome, env_.executable) : Autostart::disable(env_.configHome);
    if (!error.isEmpty())
        state_->adapter()->reportFailure((open ? tr("Open at login could not be set. ")
                                               : tr("Open at login could not be turned off. ")) +
                                         error);
    else
        state_->log()->append(open ? tr("Kelvane MIDI opens at login.") : tr("Kelvane MIDI no longer opens at login."));
    emit openAtLoginChanged();
}

void Application::quit() {
    if (quitting_)
        return;
    quitting_ = true;
    QPointer<Application> self(this);
    // The Panic takes about a second at the longest spacing: far more means
    // the output no longer draws, and waiting would keep the process forever.
    env_.mainQueue->postAfter(kQuitLimitSeconds, [self] {
        if (!self || self->terminated_)
            return;
        qCritical("Kelvane MIDI: the Panic did not finish within %g seconds; ending without it.", kQuitLimitSeconds);
        self->env_.abandon();
    });
    state_->adapter()->shutdown([self](bool panicDrawn) {
        // Once the display is gone, the process ends from there, with its code.
        if (!self || self->displayLost_)
            return;
        self->terminated_ = true;
        if (!panicDrawn) {
            // The instrument may be left with notes sounding: say so, and end as a failure.
            qCritical("Kelvane MIDI: the output stopped before the Panic was drawn; notes may still sound on the "
                      "instrument. Ending without it.");
            self->env_.abandon();
            return;
        }
        self->env_.terminate();
    });
}

void Application::displayLost() {
    if (displayLost_.exchange(true))
        return;
    qCritical("Kelvane MIDI: the display connection was lost; sending Panic and stopping the output before ending.");
    // Everything here is fixed since construction, so any thread may read it.
    state_->adapter()->panicAndStopFromAnyThread([abandon = env_.abandon] {
        qCritical("Kelvane MIDI: Panic sent and output stopped; ending with exit code %d.", DisplayLoss::kExitCode);
        abandon();
    });
}

void Application::openSoundSettings() {
    const auto command = SoundSettings::command(env_.findExecutable);
    if (!command) {
        state_->adapter()->reportFailure(QString::fromLatin1(SoundSettings::kNoProgramMessage));
        return;
    }
    if (!env_.startProgram(command->program, command->arguments))
        state_->adapter()->reportFailure(tr("%1 could not be started.").arg(command->program));
}

void Application::openDonationPage() {
    env_.openUrl(QUrl(QString::fromLatin1(kDonationURL)));
}

bool Application::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close) {
        if (!env_.trayAvailable) {
            // Without a tray the window could not come back: closing it quits,
            // and the window stays until Panic has gone out.
            event->ignore();
            quit();
            return true;
        }
        // The window hides and the adapter goes on: said once, the first time.
        if (!quitting_ && !env_.defaults->boolean(kTrayNoticeKey).value_or(false)) {
            env_.defaults->setBoolean(kTrayNoticeKey, true);
            env_.notify(tr("Kelvane MIDI is still running"),
                        tr("The adapter keeps forwarding MIDI. The tray icon brings the window back; its menu starts, "
                           "stops, sends Panic and quits."));
        }
    }
    return QObject::eventFilter(watched, event);
}

namespace {

// What the command line asks for other than the window; no display needed.
int runCommand(const CommandLine& line) {
    switch (line.action()) {
    case CommandLine::Action::help:
        std::fputs(qPrintable(line.helpText()), stdout);
        return 0;
    case CommandLine::Action::version:
        std::printf("kelvane-midi %s\n", KELVANE_VERSION);
        return 0;
    case CommandLine::Action::listDevices: {
        const Platform platform = Platform::system();
        const std::vector<AudioDevice> devices = AudioOutputEngine::devices(*platform.audio);
        const DeviceId preferred = platform.audio->defaultDevice().value_or(0);
        if (devices.empty())
            std::printf("No stereo output devices.\n");
        // The ids and names the desktop's own tools show (wpctl status, aplay -L).
        for (const AudioDevice& d : devices) {
            std::string rates;
            for (const int64_t rate : d.rates) {
                rates += ' ';
                rates += std::to_string(rate);
            }
            std::printf("%c %s  %s  (%s)  [%s ]\n", d.id == preferred ? '*' : ' ', d.systemId.c_str(),
                        d.name.c_str(), d.systemName.c_str(),
                        rates.empty() ? " neither 96000 nor 192000 Hz" : rates.c_str());
        }
        return 0;
    }
    case CommandLine::Action::error:
        std::fprintf(stderr, "kelvane-midi: %s\nkelvane-midi --help lists the options.\n", qPrintable(line.errorText()));
        return 2;
    case CommandLine::Action::run:
        break;
    }
    return 0;
}

}  // namespace

int Application::runProcess(int argc, char** argv) {
    QApplication::setOrganizationName(QStringLiteral("Kelvane"));
    QApplication::setApplicationName(QStringLiteral("Kelvane MIDI"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kelvane MIDI"));
    QApplication::setApplicationVersion(QStringLiteral(KELVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("kelvane-midi"));

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine line(arguments);
    if (line.action() != CommandLine::Action::run) {
        QCoreApplication core(argc, argv);
        return runCommand(line);
    }

    QApplication app(argc, argv);
    app.setWindowIcon(QIcon(QString::fromLatin1(kAppIcon)));

    SingleInstance instance(SingleInstance::defaultName());
    switch (instance.claim(line.start(), !line.hidden())) {
    case SingleInstance::Claim::handedOver:
        return 0;
    case SingleInstance::Claim::unreachable:
        qCritical("Kelvane MIDI: %s", qPrintable(instance.problem()));
        return 1;
    case SingleInstance::Claim::first:
        break;
    }

    // Only the shutdown's completion ends the process.
    QApplication::setQuitOnLastWindowClosed(false);

    Application::Environment env;
    const auto settings = std::make_shared<SettingsPreferencesStore>();
    env.defaults = settings;
    env.platform = Platform::system();
    env.mainQueue = std::make_shared<QtMainQueue>();
    env.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    env.configHome = UserFolders::config();
    Application application(std::move(env));
    QObject::connect(&instance, &SingleInstance::activationRequested, &application, &Application::reopen);
    QObject::connect(&instance, &SingleInstance::startRequested, application.state().adapter(),
                     &Adapter::startWhenReady);
    // What the log says goes to stderr too, so that the journal keeps it after the window is gone.
    QObject::connect(application.state().log(), &LogModel::appended, [](const QString& line) {
        std::fprintf(stderr, "kelvane-midi: %s\n", qPrintable(line));
    });
    // A refusal of real-time scheduling is said in the window's log, and so on stderr.
    realtime::onRefused([log = toWindow(application.state(), false)](const std::string& line) {
        log(QString::fromStdString(line));
    });
    // What keeps the settings from the disk, or a second start from this one, is in the status line too.
    settings->reportTo(toWindow(application.state(), true));
    if (!instance.problem().isEmpty())
        application.state().adapter()->reportFailure(instance.problem());
    QObject::connect(&instance, &SingleInstance::listeningTrouble, application.state().log(),
                     [log = application.state().log()](const QString& line) { log->append(line); });

    TerminationSignals termination;
    if (!termination.install())
        qWarning("Kelvane MIDI: termination signals will end the process without Panic.");
    QObject::connect(&termination, &TerminationSignals::received, &application, &Application::quit);
    // Qt would end the process from inside event processing, destructors and all.
    static std::atomic<Application*> running{nullptr};
    static std::atomic<int> ended{0};
    running = &application;
    DisplayLoss::install(
        [] {
            if (Application* d = running.load())
                d->displayLost();
            else
                std::_Exit(ended.load());  // the quit is over, Panic and all
        },
        Application::kQuitLimitSeconds);

    if (!line.device().isEmpty())
        application.state().adapter()->setStartDevice(line.device());
    application.startAtLaunch(line.start());
    if (!line.hidden() || !QSystemTrayIcon::isSystemTrayAvailable()) {
        if (line.hidden())
            qWarning("Kelvane MIDI: the desktop has no system tray; opening the window instead of starting hidden.");
        application.showWindow();
    }

    ended = app.exec();
    running = nullptr;
    return ended;
}
