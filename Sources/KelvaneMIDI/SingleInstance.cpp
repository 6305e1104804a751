/*
 * Lets the first start own a local socket and later starts wake it. claim() first connects as a
 * client: if that succeeds, another instance is running, so it is sent one line and the caller
 * gets false. Otherwise this instance listens under the name, and the constructor's connections
 * turn any incoming newline into activationRequested().
 */
#include "SingleInstance.h"

#include <QLocalSocket>

#include <unistd.h>

namespace {
constexpr int kConnectTimeoutMs = 500;
constexpr char kActivate[] = "activate\n";
}  // namespace

QString SingleInstance::defaultName() {
    // The user id keeps two users apart: uid 1000 gives "kelvane-midi-1000".
    return QStringLiteral("kelvane-midi-%1").arg(getuid());
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains('\n'))
                    emit activationRequested();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

bool SingleInstance::claim() {
    QLocalSocket probe;
    probe.connectToServer(name_);
    if (probe.waitForConnected(kConnectTimeoutMs)) {
        probe.write(kActivate);
        probe.waitForBytesWritten(kConnectTimeoutMs);
        probe.disconnectFromServer();
        return false;
    }
    // Nobody answered: a socket file left by a crashed instance is stale.
    QLocalServer::removeServer(name_);
    // Has to be set before listen() to take effect.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name_))
        qWarning("Kelvane MIDI: a second start will not find this one (%s).", qPrintable(server_.errorString()));
    // Also true when listen() failed: the program may run, only later starts cannot reach it.
    return true;
}
