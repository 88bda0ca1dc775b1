#pragma once

// One running console per user and profile. The first process owns the
// profile: it holds an exclusive lock on a file in the profile's folder for
// as long as it lives, taken before anything opens the profile's databases,
// and listens on a local socket named after the key. A later process that
// finds the profile owned hands over one message (a sign-in link or
// "wakeup") through the socket and ends; it never runs beside the owner.
//
// Who listens on the socket is decided by a second lock, beside the socket:
// only its holder removes a socket file left behind by a crashed instance,
// so no start ever removes the socket of an instance that is running.
//
// The socket lives in the user's runtime folder (or, without one, in a folder
// of the user's alone inside the shared temporary folder), is accessible to
// the user only, and both ends check that the peer runs as the same user: a
// socket held by another user is never connected to and never replaced.

#include "shell/SignInLink.h"

#include <QObject>
#include <QString>

#include <chrono>

#include <sys/types.h>
#include <unistd.h>

class QLocalServer;
class QLocalSocket;

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // How long a start waits for the owner of its profile to answer (it may
    // still be starting, or be ending) before it gives up.
    static constexpr std::chrono::milliseconds kDefaultPatience{15000};

    // Where the instances meet: the local server name, the user that the
    // socket file and every peer must belong to, and the profile's lock file.
    struct Endpoint {
        QString serverName;
        uid_t userId;
        QString profileLock;
        std::chrono::milliseconds patience = kDefaultPatience;
    };

    // Decides at once whether another instance of this user's profile runs;
    // an empty key means "cindrel-qt-client-single-instance". The profile's
    // folder is created (owner-only) when missing.
    SingleInstance(const QString& key, const QString& profileRoot, QObject* parent = nullptr);
    SingleInstance(const Endpoint& endpoint, QObject* parent);
    // Stops listening, then lets go of both locks.
    ~SingleInstance() override;

    bool isRunning() const { return isRunning_; }
    bool isListening() const;
    QString serverName() const { return serverName_; }

    // Sends one message to the running instance; false when this process is
    // the first instance or the running one did not answer in time.
    bool sendMessage(const QString& message);
    // Stops listening and frees the name for a process started next (of
    // another profile: this process keeps its profile until it ends).
    void releaseSingleInstance();

    // The local server name for `key`: "$XDG_RUNTIME_DIR/<key>" when that
    // folder is the user's own, else "cindrel-client-<uid>/<key>" in the
    // temporary folder, that folder made the user's alone (mode 0700) or
    // refused. Empty when no such place exists: the instance then runs
    // without hand-over.
    static QString serverNameForKey(const QString& key, uid_t userId = ::getuid());
    // The lock file of the profile whose folder is `profileRoot`.
    static QString profileLockFor(const QString& profileRoot);
    // "wakeup", or a sign-in link that SignInLink::parse takes (the same
    // rule as for a link the program is started with).
    static bool isAcceptedMessage(const QString& message);
    // Longest message accepted: that of a sign-in link.
    static constexpr qsizetype kMaxMessageBytes = SignInLink::kMaxLinkBytes;

signals:
    void messageReceived(const QString& message);

private slots:
    void newLocalConnection();

private:
    // Hands received bytes to `deliver` without a socket, for the fuzz target.
    friend struct SingleInstanceTestAccess;

    enum class Claim { First, FirstWithoutHandOver, Owned, Unavailable };

    void initLocalConnection();
    // Takes the profile's lock, then the name's; says who owns what.
    Claim claim();
    void listen();
    void releaseNameLock();
    // Connects a new socket to a running instance of this user; null when none answers.
    QLocalSocket* connectToRunningInstance();
    bool socketFileIsForeign() const;
    bool peerIsUser(const QLocalSocket& socket) const;
    void deliver(const QByteArray& bytes);

    bool isRunning_ = false;
    QLocalServer* server_ = nullptr;
    QString serverName_;
    uid_t userId_;
    QString profileLock_;
    std::chrono::milliseconds patience_;
    // Open descriptors of the two lock files while the locks are held; -1 otherwise.
    int profileLockFd_ = -1;
    int nameLockFd_ = -1;
};
