#include "SingleInstance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kConnectTimeoutMs = 500;
// One request per line.
constexpr char kActivate[] = "activate";
constexpr char kStart[] = "start";

// Only a process of this user may stand for the instance, or ask it for the window.
bool peerIsThisUser(qintptr descriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return descriptor >= 0 &&
           getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == getuid();
}
}  // namespace

QString SingleInstance::defaultName() {
    // The user's runtime folder (XDG_RUNTIME_DIR, 0700): nobody else can listen there.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!folder.isEmpty())
        return QDir(folder).filePath(QStringLiteral("kelvane-midi"));
    return QStringLiteral("kelvane-midi-%1").arg(getuid());
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            if (!peerIsThisUser(socket->socketDescriptor())) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                while (socket->canReadLine()) {
                    const QByteArray request = socket->readLine().trimmed();
                    if (request == kStart)
                        emit startRequested();
                    else if (request == kActivate)
                        emit activationRequested();
                }
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

bool SingleInstance::claim(bool start, bool show) {
    QLocalSocket probe;
    probe.connectToServer(name_);
    if (probe.waitForConnected(kConnectTimeoutMs)) {
        if (!peerIsThisUser(probe.socketDescriptor())) {
            // Someone else's process: this one runs on, without the single-instance channel.
            qWarning("Kelvane MIDI: another user's process listens at %s; a second start will not find this one.",
                     qPrintable(name_));
            probe.abort();
            return true;
        }
        if (start)
            probe.write(QByteArray(kStart) + '\n');
        if (show)
            probe.write(QByteArray(kActivate) + '\n');
        probe.waitForBytesWritten(kConnectTimeoutMs);
        probe.disconnectFromServer();
        return false;
    }
    // Nobody answered: a socket file left by a crashed instance is stale.
    QLocalServer::removeServer(name_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name_))
        qWarning("Kelvane MIDI: a second start will not find this one (%s).", qPrintable(server_.errorString()));
    return true;
}
