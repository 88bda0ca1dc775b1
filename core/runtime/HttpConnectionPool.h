#pragma once

// What one network access manager keeps between its requests, as Qt's own
// engine keeps it: idle connections that may carry another request to the
// same server (bounded in number and idle time), the last TLS session of
// each server for resuming a new connection's handshake, and the proxy
// credentials that worked.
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
#include <QSslConfiguration>
#include <QString>

#include <chrono>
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
};

class HttpConnectionPool : public QObject {
public:
    // At most this many idle connections per key, and in all.
    static constexpr int kIdlePerServer = 6;
    static constexpr int kIdleInAll = 24;
    // How long an idle connection is kept when the server names no shorter
    // time: longer than the program's sync interval, shorter than the usual
    // servers' own keep-alive time.
    static constexpr std::chrono::milliseconds kIdleTimeout{60000};

    explicit HttpConnectionPool(QObject* parent);
    ~HttpConnectionPool() override;

    // An idle connection for `key`, handed to `owner` (its new parent), or
    // null when there is none.
    QAbstractSocket* Take(const ConnectionKey& key, QObject* owner);
    // Keeps a connected socket whose reply was read whole for at most
    // `idleFor`; drops it at once when it cannot be kept.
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

    void Drop(QAbstractSocket* socket);
    QList<Idle> idle_;  // oldest first
    QList<KeptSession> sessions_;
    QList<ProxyLogin> proxyLogins_;
};

}  // namespace cdrc::net
