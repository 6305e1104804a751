// One adapter per user: the first process listens on a local socket; a later
// one asks it to bring its window forward, or to start the adapter, and then
// leaves.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The socket name of this user's instance.
    static QString defaultName();

    explicit SingleInstance(QString name, QObject* parent = nullptr);

    // False when another instance answered and has been asked to start its
    // adapter (`start`) and to come forward (`show`); true otherwise, also
    // when this one could not listen.
    bool claim(bool start = false, bool show = true);

signals:
    // Another start of the application asked for the window.
    void activationRequested();
    // Another start asked for the adapter to start.
    void startRequested();

private:
    QString name_;
    QLocalServer server_;
};
