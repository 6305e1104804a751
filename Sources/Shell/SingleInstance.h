// One adapter per user. The first process holds a lock on a file beside the
// instance socket (released by the kernel however the process ends) and
// listens on the socket; a later one finds the lock held, asks the first over
// the socket to bring its window forward or to start the adapter, and leaves.
// What arrives on the socket is bounded: a few connections at once, a short
// line each, a short time to say it. Running out of file descriptors pauses
// the listening; the socket stays as long as its process lives.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <memory>

class QLocalSocket;

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        first,        // this process is the instance (problem() says when later starts cannot reach it)
        handedOver,   // the running instance was asked; this start ends
        unreachable,  // an instance runs but cannot be asked; this start ends, problem() says why
    };

    // Connections served at once; a newer one ends the oldest.
    static constexpr int kMaxPeers = 8;
    // A request is one short line ("start", "activate").
    static constexpr int kMaxLineBytes = 64;
    // How long a connection may take to say it.
    static constexpr int kPeerMilliseconds = 2000;
    // How soon listening resumes after running out of descriptors.
    static constexpr int kRetryMilliseconds = 250;

    // The socket path of this user's instance.
    static QString defaultName();

    explicit SingleInstance(QString path, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Asks a running instance to start its adapter (`start`) and to come
    // forward (`show`), or becomes the instance.
    Claim claim(bool start = false, bool show = true);
    // In words, for the user; empty when all is well.
    QString problem() const { return problem_; }

signals:
    // Another start of the application asked for the window.
    void activationRequested();
    // Another start asked for the adapter to start.
    void startRequested();
    // Listening paused: a line for the log, said once.
    void listeningTrouble(const QString& line);

private:
    enum class Lock { ours, theirs, unavailable };
    enum class Answer { asked, nobody, busy, stranger };

    Lock takeLock();
    // Whoever listens at the path.
    Answer ask(bool start, bool show) const;
    bool listen();
    void acceptPending();
    void serve(int descriptor);

    QString path_;
    int lock_ = -1;
    int listener_ = -1;
    ino_t socketInode_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer retry_;
    QList<QPointer<QLocalSocket>> peers_;
    QString problem_;
    bool troubleSaid_ = false;
};
