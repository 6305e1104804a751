#include "KelvaneMIDIApp.h"

#include "DisplayLoss.h"
#include "QtMainQueue.h"
#include "RealtimePriority.h"
#include "SettingsPreferencesStore.h"
#include "SingleInstance.h"
#include "SoundSettings.h"
#include "TerminationSignals.h"
#include "WindowFitting.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <cmath>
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

KelvaneAppDelegate::KelvaneAppDelegate(Environment environment, QObject* parent)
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
    if (!env_.availableScreenGeometry)
        env_.availableScreenGeometry = screenAvailableGeometry;
    state_ = std::make_unique<AppState>(env_.defaults, env_.platform, env_.mainQueue);
    flags_ = std::make_unique<DisclosureFlags>(env_.defaults);
}

KelvaneAppDelegate::~KelvaneAppDelegate() {
    // The window goes before the state it shows.
    if (window_ != nullptr)
        window_->removeEventFilter(this);
    engine_.reset();
}

void KelvaneAppDelegate::showWindow() {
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

    const auto width = static_cast<int>(WindowFitting::kContentWidth);
    const auto height = static_cast<int>(WindowFitting::kInitialContentHeight);
    window_->setMinimumSize(QSize(width, height));
    window_->setMaximumSize(QSize(width, height));
    window_->setGeometry(QRect(0, 0, width, height));
    // Reports made while the window was being built had no window to fit.
    fitWindowToContent(window_->property("measuredHeight").toDouble());
    // Centred at the height it opens with (sections stay expanded from the
    // last launch), so that it opens whole.
    if (const auto screen = env_.availableScreenGeometry(*window_)) {
        QRect frame = window_->geometry();
        frame.moveCenter(screen->center());
        window_->setGeometry(frame);
    }
    window_->show();
    window_->requestActivate();
}

void KelvaneAppDelegate::reopen() {
    if (window_ == nullptr)
        return;
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void KelvaneAppDelegate::fitWindowToContent(double height) {
    if (window_ == nullptr)
        return;
    const auto screen = env_.availableScreenGeometry(*window_);
    const auto target = WindowFitting::fittedContentHeight(
        height, window_->height(), screen ? std::optional<double>(screen->height()) : std::nullopt);
    if (!target)
        return;
    const int h = static_cast<int>(std::lround(*target));
    const QRect current = window_->geometry();
    int top = current.y();
    if (screen) {
        const QMargins frame = window_->frameMargins();
        top = static_cast<int>(std::lround(WindowFitting::keptOnScreenTop(current.y(), h, frame.top(), frame.bottom(),
                                                                         screen->y(), screen->height())));
    }
    // Min and max equal: the user cannot resize. The top edge stays unless
    // the bottom would leave the screen.
    window_->setMinimumSize(QSize(current.width(), h));
    window_->setMaximumSize(QSize(current.width(), h));
    window_->setGeometry(current.x(), top, current.width(), h);
}

void KelvaneAppDelegate::quit() {
    if (quitting_)
        return;
    quitting_ = true;
    QPointer<KelvaneAppDelegate> self(this);
    // The Panic takes about a second at the longest spacing: far more means
    // the output no longer draws, and waiting would keep the process forever.
    env_.mainQueue->asyncAfterSeconds(kQuitLimitSeconds, [self] {
        if (!self || self->terminated_)
            return;
        qCritical("Kelvane MIDI: the Panic did not finish within %g seconds; ending without it.", kQuitLimitSeconds);
        self->env_.abandon();
    });
    state_->shutdown([self] {
        // Once the display is gone, the process ends from there, with its code.
        if (!self || self->displayLost_)
            return;
        self->terminated_ = true;
        self->env_.terminate();
    });
}

void KelvaneAppDelegate::displayLost() {
    if (displayLost_.exchange(true))
        return;
    qCritical("Kelvane MIDI: the display connection was lost; sending Panic and stopping the output before ending.");
    // Everything here is fixed since construction, so any thread may read it.
    state_->panicAndStopFromAnyThread([abandon = env_.abandon] {
        qCritical("Kelvane MIDI: Panic sent and output stopped; ending with exit code %d.", DisplayLoss::kExitCode);
        abandon();
    });
}

void KelvaneAppDelegate::openSoundSettings() {
    if (const auto command = SoundSettings::command(env_.findExecutable))
        env_.startProgram(command->program, command->arguments);
}

void KelvaneAppDelegate::openDonationPage() {
    env_.openUrl(QUrl(QString::fromLatin1(kDonationURL)));
}

bool KelvaneAppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close && !env_.trayAvailable) {
        // Without a tray the window could not come back: closing it quits,
        // and the window stays until Panic has gone out.
        event->ignore();
        quit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

int KelvaneMIDIApp::run(int argc, char** argv) {
    QApplication::setOrganizationName(QStringLiteral("Kelvane"));
    QApplication::setApplicationName(QStringLiteral("Kelvane MIDI"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kelvane MIDI"));
    QApplication::setDesktopFileName(QStringLiteral("kelvane-midi"));
    QApplication app(argc, argv);
    app.setWindowIcon(QIcon(QString::fromLatin1(kAppIcon)));

    SingleInstance instance(SingleInstance::defaultName());
    if (!instance.claim())
        return 0;

    // Only the shutdown's completion ends the process.
    QApplication::setQuitOnLastWindowClosed(false);

    KelvaneAppDelegate::Environment env;
    env.defaults = std::make_shared<SettingsPreferencesStore>();
    env.platform = Platform::system();
    env.mainQueue = std::make_shared<QtMainQueue>();
    env.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    KelvaneAppDelegate delegate(std::move(env));
    QObject::connect(&instance, &SingleInstance::activationRequested, &delegate, &KelvaneAppDelegate::reopen);
    // A refusal of real-time scheduling is said in the window's log as well as on stderr.
    realtime::onRefused([state = QPointer<AppState>(&delegate.state())](const std::string& line) {
        QMetaObject::invokeMethod(
            qApp,
            [state, text = QString::fromStdString(line)] {
                if (state)
                    state->append(text);
            },
            Qt::QueuedConnection);
    });

    TerminationSignals termination;
    if (!termination.install())
        qWarning("Kelvane MIDI: termination signals will end the process without Panic.");
    QObject::connect(&termination, &TerminationSignals::received, &delegate, &KelvaneAppDelegate::quit);
    // Qt would end the process from inside event processing, destructors and all.
    static std::atomic<KelvaneAppDelegate*> running{nullptr};
    static std::atomic<int> ended{0};
    running = &delegate;
    DisplayLoss::install(
        [] {
            if (KelvaneAppDelegate* d = running.load())
                d->displayLost();
            else
                std::_Exit(ended.load());  // the quit is over, Panic and all
        },
        KelvaneAppDelegate::kQuitLimitSeconds);

    delegate.showWindow();

    std::unique_ptr<QSystemTrayIcon> tray;
    QMenu trayMenu;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray = std::make_unique<QSystemTrayIcon>(QIcon(QString::fromLatin1(kAppIcon)));
        tray->setToolTip(QStringLiteral("Kelvane MIDI"));
        QObject::connect(trayMenu.addAction(QStringLiteral("Show Kelvane MIDI")), &QAction::triggered, &delegate,
                         &KelvaneAppDelegate::reopen);
        trayMenu.addSeparator();
        QObject::connect(trayMenu.addAction(QStringLiteral("Quit")), &QAction::triggered, &delegate,
                         &KelvaneAppDelegate::quit);
        tray->setContextMenu(&trayMenu);
        QObject::connect(tray.get(), &QSystemTrayIcon::activated, &delegate,
                         [&delegate](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                                 delegate.reopen();
                         });
        tray->show();
    }
    ended = app.exec();
    running = nullptr;
    return ended;
}
