// The signals that ask the process to end (SIGINT, SIGTERM, SIGHUP of a
// closed terminal or a logout, SIGQUIT) as a Qt signal on the main thread.
// The handler only writes one byte into a socket pair; the event loop reads
// it. A second such signal ends the process at once with 128 + its number.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <array>
#include <csignal>
#include <memory>

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Installs the handlers; false when the socket pair or a handler could not be made.
    bool install();

signals:
    void received(int signalNumber);

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};
