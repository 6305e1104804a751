/*
 * Carries termination signals out of a handler, which may not call into Qt, to the event loop.
 * install() makes a socket pair, watches its reading end and only then sets the handlers, so that
 * a signal finds the pair ready. The pair and the flag are process-wide, because a handler gets no
 * object pointer, and serve one installed object at a time.
 */
#include "TerminationSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int descriptors[2] = {-1, -1};
volatile sig_atomic_t signalled = 0;

constexpr char kSecondSignal[] =
    "Kelvane MIDI: a second termination signal; ending at once, without waiting for the Panic.\n";

// Async-signal-safe: one write, errno kept. The second signal ends the
// process at once: whoever sends it no longer wants to wait for the Panic.
void handler(int signalNumber) {
    if (signalled != 0) {
        [[maybe_unused]] const ssize_t said = ::write(STDERR_FILENO, kSecondSignal, sizeof kSecondSignal - 1);
        ::_exit(128 + signalNumber);
    }
    // Set before the write: a different signal that interrupts the handler here already counts as
    // the second, so a SIGTERM then exits with 128 + 15 = 143.
    signalled = 1;
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(descriptors[0], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals() {
    if (notifier_) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        // The default actions return before the pair closes; otherwise a late signal would write
        // to a closed or reused descriptor.
        for (const int signalNumber : kSignals)
            sigaction(signalNumber, &action, nullptr);
        notifier_.reset();
        ::close(descriptors[0]);
        ::close(descriptors[1]);
        descriptors[0] = descriptors[1] = -1;
    }
}

bool TerminationSignals::install() {
    if (notifier_)
        return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors) != 0)
        return false;
    // A burst of signals must never block the handler.
    ::fcntl(descriptors[0], F_SETFL, ::fcntl(descriptors[0], F_GETFL) | O_NONBLOCK);
    notifier_ = std::make_unique<QSocketNotifier>(descriptors[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        if (::read(descriptors[1], &byte, 1) == 1)
            emit received(byte);
    });
    signalled = 0;
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool installed = true;
    // The call stands left of the &&, so one failure does not keep the remaining signals from
    // getting their handler.
    for (const int signalNumber : kSignals)
        installed = sigaction(signalNumber, &action, nullptr) == 0 && installed;
    return installed;
}
