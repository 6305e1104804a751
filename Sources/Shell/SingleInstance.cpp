#include "SingleInstance.h"

#include "FileKind.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// One request per line.
constexpr char kActivate[] = "activate";
constexpr char kStart[] = "start";
// A later start waits this long for an instance that holds the lock to take
// its connection: it may be a moment from listening, or its main thread held
// up (libjack retries for 2 s when out of descriptors).
constexpr int kAskPatienceMs = 5000;
constexpr int kBacklog = 16;

// Only a process of this user may stand for the instance, or ask it for the window.
bool peerIsThisUser(int descriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return descriptor >= 0 && getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == getuid();
}

// False when the path is too long for a socket's address.
bool addressOf(const QString& path, sockaddr_un& address) {
    const QByteArray name = QFile::encodeName(path);
    if (static_cast<size_t>(name.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    return true;
}

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

QString SingleInstance::defaultName() {
    // The user's runtime folder (XDG_RUNTIME_DIR, 0700): nobody else can listen there.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        return QDir::temp().filePath(QStringLiteral("kelvane-midi-%1").arg(getuid()));
    return QDir(folder).filePath(QStringLiteral("kelvane-midi"));
}

SingleInstance::SingleInstance(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {
    retry_.setSingleShot(true);
    retry_.setInterval(kRetryMilliseconds);
    connect(&retry_, &QTimer::timeout, this, [this] {
        notifier_->setEnabled(true);
        acceptPending();
    });
}

SingleInstance::~SingleInstance() {
    if (listener_ >= 0) {
        notifier_.reset();
        ::close(listener_);
        // Still ours (the lock is held until below): removed, so that nothing stale is left.
        struct stat at {};
        const QByteArray name = QFile::encodeName(path_);
        if (::lstat(name.constData(), &at) == 0 && S_ISSOCK(at.st_mode) && at.st_ino == socketInode_)
            ::unlink(name.constData());
    }
    if (lock_ >= 0)
        ::close(lock_);
}

SingleInstance::Lock SingleInstance::takeLock() {
    const QString lockPath = path_ + QStringLiteral(".lock");
    // Never through a link, nor held up by a FIFO planted there.
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          0600);
    struct stat info {};
    QString why;
    if (fd < 0) {
        why = errorText(errno);
    } else if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = QStringLiteral("it is %1").arg(QString::fromLatin1(fileKind(info.st_mode)));
    } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lock_ = fd;
        const std::string pid = std::to_string(getpid()) + "\n";
        const bool written = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) > 0;
        (void)written;  // without it, a later start's message only lacks the process id
        return Lock::ours;
    } else if (errno == EWOULDBLOCK) {
        lock_ = fd;
        return Lock::theirs;
    } else {
        why = errorText(errno);
    }
    if (fd >= 0)
        ::close(fd);
    problem_ = QStringLiteral("%1 cannot be locked (%2): another start may run beside this one.").arg(lockPath, why);
    return Lock::unavailable;
}

SingleInstance::Answer SingleInstance::ask(bool start, bool show) const {
    sockaddr_un address{};
    if (!addressOf(path_, address))
        return Answer::nobody;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Answer::busy;
    // A local connection is taken, refused, or finds the queue full, at once.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EAGAIN ? Answer::busy : Answer::nobody;
    }
    if (!peerIsThisUser(fd)) {
        ::close(fd);
        return Answer::stranger;
    }
    std::string request;
    if (start)
        request += std::string(kStart) + '\n';
    if (show)
        request += std::string(kActivate) + '\n';
    // A few bytes into an empty socket buffer go at once.
    const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    ::close(fd);
    return sent ? Answer::asked : Answer::busy;
}

SingleInstance::Claim SingleInstance::claim(bool start, bool show) {
    const Lock lock = takeLock();
    const QByteArray name = QFile::encodeName(path_);
    struct stat at {};
    bool exists = false;
    Answer answer = Answer::nobody;
    // Whoever listens there is asked, also an instance that holds no lock.
    // One that holds it may be a moment from listening, or held up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAskPatienceMs);
    for (;;) {
        exists = ::lstat(name.constData(), &at) == 0;
        answer = exists && S_ISSOCK(at.st_mode) ? ask(start, show) : Answer::nobody;
        if (answer == Answer::asked)
            return Claim::handedOver;
        const bool settled = answer == Answer::stranger || (exists && !S_ISSOCK(at.st_mode));
        if (lock != Lock::theirs || settled || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    QString why;
    if (!exists)
        why = QStringLiteral("its socket %1 is gone").arg(path_);
    else if (!S_ISSOCK(at.st_mode))
        why = QStringLiteral("%1 is %2, not its socket").arg(path_, QString::fromLatin1(fileKind(at.st_mode)));
    else if (answer == Answer::busy)
        why = QStringLiteral("it is too busy to answer at %1").arg(path_);
    else if (answer == Answer::stranger)
        why = QStringLiteral("another user's process listens at %1").arg(path_);
    else
        why = QStringLiteral("it does not answer at %1").arg(path_);

    if (lock == Lock::theirs) {
        char pid[32] = {};
        const ssize_t got = ::pread(lock_, pid, sizeof pid - 1, 0);
        const QString process = got > 0 ? QStringLiteral(" (process %1)").arg(QString::fromLatin1(pid).trimmed())
                                        : QString();
        problem_ = QStringLiteral("already running%1, but %2: this start ends. Quit that one, or remove what "
                                  "stands there, for a start to reach it.")
                       .arg(process, why);
        return Claim::unreachable;
    }
    // This process is the instance. Only a socket of this user that nobody
    // answers at is stale and goes; anything else stays as it is.
    const bool stale = exists && S_ISSOCK(at.st_mode) && answer == Answer::nobody && at.st_uid == getuid();
    if (stale)
        ::unlink(name.constData());
    if (!exists || stale) {
        listen();
    } else {
        const QString said = problem_;
        problem_ = QStringLiteral("A second start of Kelvane MIDI cannot reach this one: %1. Remove it and start "
                                  "Kelvane MIDI again for later starts to find it.")
                       .arg(why);
        if (!said.isEmpty())
            problem_ = said + QLatin1Char(' ') + problem_;
    }
    if (!problem_.isEmpty())
        qWarning("Kelvane MIDI: %s", qPrintable(problem_));
    return Claim::first;
}

bool SingleInstance::listen() {
    sockaddr_un address{};
    const QByteArray name = QFile::encodeName(path_);
    int error = ENAMETOOLONG;
    int fd = -1;
    if (addressOf(path_, address)) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct stat at {};
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::chmod(name.constData(), 0600) == 0 && ::listen(fd, kBacklog) == 0 &&
            ::lstat(name.constData(), &at) == 0) {
            listener_ = fd;
            socketInode_ = at.st_ino;
            notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            connect(notifier_.get(), &QSocketNotifier::activated, this, &SingleInstance::acceptPending);
            return true;
        }
        error = errno;
    }
    if (fd >= 0)
        ::close(fd);
    const QString said = problem_;
    problem_ = QStringLiteral("A second start of Kelvane MIDI cannot reach this one: it cannot listen at %1 (%2).")
                   .arg(path_, errorText(error));
    if (!said.isEmpty())
        problem_ = said + QLatin1Char(' ') + problem_;
    return false;
}

void SingleInstance::acceptPending() {
    // A bounded batch: a flood of connections must not hold up the event loop.
    for (int i = 0; i < kBacklog; ++i) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO)
            continue;
        // Out of descriptors (EMFILE, ENFILE) or of memory: the connection
        // waits in the queue. Looking again at once would spin on it.
        notifier_->setEnabled(false);
        retry_.start();
        if (!troubleSaid_) {
            troubleSaid_ = true;
            const QString line = QStringLiteral("The single-instance socket cannot take a connection (%1); it "
                                                "tries again every %2 ms.")
                                     .arg(errorText(error))
                                     .arg(kRetryMilliseconds);
            qWarning("Kelvane MIDI: %s", qPrintable(line));
            emit listeningTrouble(line);
        }
        return;
    }
}

void SingleInstance::serve(int descriptor) {
    if (!peerIsThisUser(descriptor)) {
        ::close(descriptor);
        return;
    }
    peers_.removeAll(nullptr);
    if (peers_.size() >= kMaxPeers) {
        // The newest is likelier a start with something to say than the oldest.
        QLocalSocket* oldest = peers_.takeFirst();
        oldest->abort();
        oldest->deleteLater();
    }
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState, QIODevice::ReadOnly)) {
        ::close(descriptor);
        delete socket;
        return;
    }
    // Qt reads no more than this from the descriptor before the line is looked at.
    socket->setReadBufferSize(kMaxLineBytes);
    peers_.append(socket);
    const auto drop = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    QTimer::singleShot(kPeerMilliseconds, socket, drop);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, drop] {
        while (socket->canReadLine()) {
            const QByteArray request = socket->readLine(kMaxLineBytes + 1).trimmed();
            if (request == kStart)
                emit startRequested();
            else if (request == kActivate)
                emit activationRequested();
        }
        if (socket->bytesAvailable() >= kMaxLineBytes)
            drop();
    });
}
