// SIGINT and SIGTERM as a Qt signal on the main thread. The handler only
// writes one byte into a socket pair; the event loop reads it.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Installs the handlers; false when the socket pair or a handler could not be made.
    bool install();

signals:
    void received(int signalNumber);

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};
