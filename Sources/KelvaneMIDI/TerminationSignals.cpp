/*
 * Carries SIGINT and SIGTERM out of the signal handler into the Qt event loop. The handler writes
 * the signal number as one byte into descriptors[0], and a notifier on descriptors[1] reads it and
 * emits received(). The descriptors are global because a handler gets no object, so one installed
 * instance per process is the rule.
 */
#include "TerminationSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int descriptors[2] = {-1, -1};

// Async-signal-safe: one write, errno kept.
void handler(int signalNumber) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(descriptors[0], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals() {
    if (notifier_) {
        // The default actions come back first, so that no signal can reach the handler once the
        // descriptors are closed.
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        // The notifier goes before its descriptor is closed.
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
        // One byte per activation; bytes still waiting activate the notifier again. SIGTERM, 15,
        // arrives as received(15).
        if (::read(descriptors[1], &byte, 1) == 1)
            emit received(byte);
    });
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}
