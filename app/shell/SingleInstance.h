#pragma once

// One running console per user. The first process listens on a local socket
// named after the key; a later process finds it, hands over one message (a
// sign-in link or "wakeup") and exits.
//
// The socket lives in the user's runtime folder (or, without one, in a folder
// of the user's alone inside the shared temporary folder), is accessible to
// the user only, and both ends check that the peer runs as the same user: a
// socket held by another user is never connected to and never replaced.

#include "shell/SignInLink.h"

#include <QObject>
#include <QString>

#include <sys/types.h>
#include <unistd.h>

class QLocalServer;
class QLocalSocket;

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // Where the instances meet: the local server name and the user that the
    // socket file and every peer must belong to.
    struct Endpoint {
        QString serverName;
        uid_t userId;
    };

    // Decides at once whether another instance of this user runs; an empty
    // key means "cindrel-qt-client-single-instance".
    explicit SingleInstance(const QString& key, QObject* parent = nullptr);
    SingleInstance(const Endpoint& endpoint, QObject* parent);

    bool isRunning() const { return isRunning_; }
    bool isListening() const;
    QString serverName() const { return serverName_; }

    // Sends one message to the running instance; false when this process is
    // the first instance or the running one did not answer in time.
    bool sendMessage(const QString& message);
    // Stops listening and frees the name for a process started next.
    void releaseSingleInstance();

    // The local server name for `key`: "$XDG_RUNTIME_DIR/<key>" when that
    // folder is the user's own, else "cindrel-client-<uid>/<key>" in the
    // temporary folder, that folder made the user's alone (mode 0700) or
    // refused. Empty when no such place exists: the instance then runs
    // without hand-over.
    static QString serverNameForKey(const QString& key, uid_t userId = ::getuid());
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

    void initLocalConnection();
    // Connects a new socket to a running instance of this user; null when none answers.
    QLocalSocket* connectToRunningInstance();
    bool socketFileIsForeign() const;
    bool peerIsUser(const QLocalSocket& socket) const;
    void deliver(const QByteArray& bytes);

    bool isRunning_ = false;
    QLocalServer* server_ = nullptr;
    QString serverName_;
    uid_t userId_;
};
