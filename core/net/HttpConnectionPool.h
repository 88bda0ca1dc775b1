#pragma once

// What one network access manager keeps between its requests, as Qt's own
// engine keeps it: idle connections that may carry another request to the
// same server (bounded in number and idle time), the last TLS session of
// each server for resuming a new connection's handshake, and the proxy
// credentials that worked. And, as that engine, it bounds the connections
// to one server: a request beyond them waits for one to free.
//
// A connection goes back only when its reply was read whole and framed
// (never one that was aborted, failed, ended by the close, or carried bytes
// past its reply), and is dropped the moment anything arrives on it while it
// waits. TLS connections and sessions are kept per TLS configuration of the
// request, and only from a handshake without any certificate error, so that
// a reused connection or resumed session never stands for a trust decision
// another request made.

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace cdrc::net {

// Whether two proxy settings name the same proxy (its type, host and port),
// whatever credentials each carries.
bool SameProxy(const QNetworkProxy& a, const QNetworkProxy& b);

// Which requests may share a connection: the same server reached the same
// way with the same TLS configuration.
struct ConnectionKey {
    QString scheme;
    QString host;
    int port = 0;
    QNetworkProxy proxy;     // the one the connection goes through (NoProxy for none)
    QString peerVerifyName;  // TLS only
    std::optional<QSslConfiguration> tls;

    bool operator==(const ConnectionKey& other) const;
    // The same server reached through the same proxy, whatever the TLS
    // configuration: what the bound on connections counts together.
    bool SameServer(const ConnectionKey& other) const;
};

class HttpConnectionPool : public QObject {
public:
    // At most this many connections to one server at once, in use or idle
    // (as many as Qt's engine opens), and at most this many idle in all.
    static constexpr int kConnectionsPerServer = 6;
    static constexpr int kIdleInAll = 24;
    // How long an idle connection is kept when the server names no shorter
    // time: longer than the program's sync interval, shorter than the usual
    // servers' own keep-alive time.
    static constexpr std::chrono::milliseconds kIdleTimeout{60000};

    explicit HttpConnectionPool(QObject* parent);
    ~HttpConnectionPool() override;

    // A connection to `key`'s server for `owner`, once its server has room.
    struct Room {
        bool granted = false;
        // When granted: a kept connection for `key` (with `reuse`), handed
        // to `owner` as its new parent; null: open a new one and tell
        // Opened(). Either counts against the server until Closed() or Put().
        QAbstractSocket* kept = nullptr;
    };
    // Not granted: the server has all its connections in use, or others
    // wait for it first. `owner` then waits in line, and `resume` runs (once,
    // from the event loop) when a connection frees; `owner` asks again then,
    // and the room held for it is its own. StopWaiting() leaves the line.
    Room Acquire(const ConnectionKey& key, QObject* owner, bool reuse, std::function<void()> resume);
    void Opened(const ConnectionKey& key, QAbstractSocket* socket);
    // A connection in use ends (it is closed, or deleted with its owner).
    void Closed(QAbstractSocket* socket);
    // `owner` waits no more (it ended); room held for it goes to the next.
    void StopWaiting(QObject* owner);
    // Keeps a connection in use whose reply was read whole for at most
    // `idleFor` (it is then free for the next request to its server); drops
    // it at once when it cannot be kept.
    void Put(const ConnectionKey& key, QAbstractSocket* socket, std::chrono::milliseconds idleFor);
    int IdleCount() const { return static_cast<int>(idle_.size()); }

    // The TLS session of the last clean handshake for `key` (empty when none).
    QByteArray Session(const ConnectionKey& key) const;
    void KeepSession(const ConnectionKey& key, const QByteArray& session);

    // Credentials that a proxy accepted before.
    struct Credentials {
        QString user;
        QString password;
    };
    std::optional<Credentials> ProxyCredentials(const QNetworkProxy& proxy) const;
    // Credentials without a user forget the proxy's.
    void KeepProxyCredentials(const QNetworkProxy& proxy, const Credentials& credentials);

private:
    struct Idle {
        ConnectionKey key;
        QAbstractSocket* socket;
        QTimer* expiry;
    };
    struct KeptSession {
        ConnectionKey key;
        QByteArray ticket;
    };
    struct ProxyLogin {
        QNetworkProxy proxy;
        Credentials credentials;
    };
    struct InUse {
        ConnectionKey key;
        QAbstractSocket* socket;
    };
    struct Waiter {
        ConnectionKey key;
        QPointer<QObject> owner;
        std::function<void()> resume;
        bool woken = false;  // holds room for its owner until it asks again
    };

    QAbstractSocket* TakeIdle(const ConnectionKey& key, QObject* owner);
    // Connections to `key`'s server (in use, idle) and requests waiting for
    // one (woken, still in line), as `what` picks them.
    enum Counted { kInUse = 1, kIdle = 2, kWoken = 4, kInLine = 8 };
    int Count(const ConnectionKey& key, int what) const;
    void WakeWaiters(const ConnectionKey& key);
    void Drop(QAbstractSocket* socket);
    QList<Idle> idle_;  // oldest first
    QList<InUse> inUse_;
    QList<Waiter> waiting_;  // in the order they came
    QList<KeptSession> sessions_;
    QList<ProxyLogin> proxyLogins_;
};

}  // namespace cdrc::net
