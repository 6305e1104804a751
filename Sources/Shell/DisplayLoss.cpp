#include "DisplayLoss.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

QtMessageHandler previous = nullptr;
// Never freed: a handler may still run while the process ends.
std::function<void()>* onLost = nullptr;
double limit = 5.0;
std::atomic<bool> reported{false};

[[noreturn]] void waitForTheEnd() {
    for (;;)
        ::pause();
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (previous != nullptr)
        previous(type, context, message);
    if (!DisplayLoss::isLossMessage(message))
        return;
    if (reported.exchange(true))
        waitForTheEnd();
    (*onLost)();
    std::this_thread::sleep_for(std::chrono::duration<double>(limit));
    std::fprintf(stderr,
                 "Kelvane MIDI: the display connection was lost and the Panic did not finish within %g seconds; "
                 "ending without it.\n",
                 limit);
    std::fflush(stderr);
    std::_Exit(DisplayLoss::kExitCode);
}

}  // namespace

bool DisplayLoss::isLossMessage(const QString& message) {
    // The texts of Qt's xcb plugin (its own check and its Xlib I/O error
    // handler) and of its Wayland plugin.
    return message.startsWith(QLatin1String("The X11 connection broke")) ||
           message.startsWith(QLatin1String("The Wayland connection broke")) ||
           message.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

void DisplayLoss::install(std::function<void()> lost, double limitSeconds) {
    if (onLost != nullptr)
        return;
    onLost = new std::function<void()>(std::move(lost));
    limit = limitSeconds;
    previous = qInstallMessageHandler(handle);
}
