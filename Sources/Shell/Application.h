// The application: the object that owns the one AppState, the main window
// and the tray icon, and the process around it (single instance, signals,
// loss of the display).
#pragma once

#include "AppState.h"
#include "DisclosureFlags.h"
#include "Platform.h"
#include "PreferencesStore.h"
#include "ShellActions.h"
#include "SerialQueue.h"
#include "Tray.h"

#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QQmlApplicationEngine;
class QQuickWindow;

class Application : public ShellActions {
    Q_OBJECT

public:
    static constexpr const char* kDonationURL = "https://ko-fi.com/kelvanemidi";

    // The whole process from main(): returns its exit code.
    static int runProcess(int argc, char** argv);

    // What the process hands the application. Tests replace the services that
    // would leave the process (ending it, opening a browser or a program).
    struct Environment {
        std::shared_ptr<PreferencesStore> defaults;
        Platform platform;
        std::shared_ptr<SerialQueue> mainQueue;
        // With a tray icon, closing the window only hides it.
        bool trayAvailable = false;
        std::function<void()> terminate;
        // Ends the process at once with exit code 1, no destructors run: a
        // shutdown that cannot finish in time, or one after the display was lost.
        std::function<void()> abandon;
        std::function<void(const QUrl&)> openUrl;
        std::function<bool(const QString& program, const QStringList& arguments)> startProgram;
        std::function<QString(const QString&)> findExecutable;
        // Where "Open at login" writes its autostart entry ($XDG_CONFIG_HOME;
        // empty when the user has no known home, and then it says so), and
        // the program it starts.
        QString configHome;
        QString executable;
        // The available area of the window's screen (less panels and docks);
        // none when no screen is reachable.
        std::function<std::optional<QRect>(QQuickWindow&)> availableScreenGeometry;
        // A message from the tray icon: the tray's own where there is one.
        std::function<void(const QString& title, const QString& text)> notify;
    };

    // Set once the user was told that closing the window leaves the adapter running in the tray.
    static constexpr const char* kTrayNoticeKey = "ui.trayNoticeShown";

    // The real services of the process for whatever the environment leaves
    // empty, the configuration folder apart.
    explicit Application(Environment environment, QObject* parent = nullptr);
    ~Application() override;

    // Builds the window around the content and shows it, as large as the
    // content up to what the screen holds, frame and all, and centred.
    void showWindow();
    // Brings the window back (tray icon, a second start of the application),
    // or shows it for the first time after a start to the tray.
    void reopen();
    // At launch: starts the adapter once its port is published when the
    // command line asked for it or the setting says so.
    void startAtLaunch(bool asked);

    AppState& state() { return *state_; }
    DisclosureFlags& flags() { return *flags_; }
    QQuickWindow* window() const { return window_; }
    QQmlApplicationEngine* engine() const { return engine_.get(); }
    bool quitting() const { return quitting_; }

    // Quits after the state has sent Panic and stopped the output; the
    // process ends from the shutdown's completion, or, when that has not come
    // within kQuitLimitSeconds (an output that stopped drawing), at once with
    // a message. Repeated requests while quitting are ignored.
    static constexpr double kQuitLimitSeconds = 5.0;
    void quit() override;
    // The display connection is gone: neither the window nor the event loop
    // can be used any more. Sends the Panic, stops the output and then ends
    // the process through `abandon`, without the main thread. Any thread,
    // once; the caller bounds the wait.
    void displayLost();
    void openSoundSettings() override;
    void openDonationPage() override;
    bool openAtLogin() const override;
    void setOpenAtLogin(bool open) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Environment env_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<DisclosureFlags> flags_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
    bool quitting_ = false;
    bool terminated_ = false;
    std::atomic<bool> displayLost_{false};
};
