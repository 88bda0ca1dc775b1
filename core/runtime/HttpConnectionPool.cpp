/*
 * Keeps connected sockets between requests and hands them out again to requests with an equal key.
 * Put takes a socket over and watches it, Take gives it to a new owner, and Drop ends it when it
 * expires, receives something or must make room. idle_ is ordered from oldest to newest, which
 * decides what is reused and what goes first. TLS sessions and proxy logins are remembered apart
 * from the sockets, in lists bounded in the same oldest-first way. Nothing is locked, so all calls
 * belong on the pool's own thread.
 */
#include "runtime/HttpConnectionPool.h"

#include <QSslSocket>
#include <QTimer>

namespace cdrc::net {

namespace {

// Servers whose sessions and proxies whose logins are remembered, at most.
constexpr qsizetype kRememberedServers = 32;

}  // namespace

// User and password are left out on purpose of the comparison, so a login can be found for a proxy
// that does not carry one yet.
bool SameProxy(const QNetworkProxy& a, const QNetworkProxy& b) {
    return a.type() == b.type() && a.hostName() == b.hostName() && a.port() == b.port();
}

// Every part has to match, so a connection made with other TLS settings or checked against another
// peer name is not reused.
bool ConnectionKey::operator==(const ConnectionKey& other) const {
    return scheme == other.scheme && host.compare(other.host, Qt::CaseInsensitive) == 0 && port == other.port &&
           proxy == other.proxy && peerVerifyName == other.peerVerifyName && tls == other.tls;
}

HttpConnectionPool::HttpConnectionPool(QObject* parent) : QObject(parent) {}

HttpConnectionPool::~HttpConnectionPool() {
    for (const Idle& idle : std::as_const(idle_)) {
        // Without this, abort() could emit disconnected and run Drop, which would change idle_
        // during the loop.
        idle.socket->disconnect(this);
        idle.socket->abort();
    }
    // The sockets and timers are children: they go with this object.
}

QAbstractSocket* HttpConnectionPool::Take(const ConnectionKey& key, QObject* owner) {
    // The newest first: the one least likely to have been closed meanwhile.
    for (qsizetype i = idle_.size() - 1; i >= 0; --i) {
        if (!(idle_[i].key == key)) {
            continue;
        }
        // Removing entry i leaves the lower indexes as they are, so the downward loop can go on
        // after a socket turns out to be unusable.
        const Idle idle = idle_.takeAt(i);
        delete idle.expiry;
        idle.socket->disconnect(this);
        const auto* tls = qobject_cast<const QSslSocket*>(idle.socket);
        // Bytes already waiting were not asked for and would be read as the start of the next
        // reply, so such a socket is ended.
        if (idle.socket->state() != QAbstractSocket::ConnectedState || idle.socket->bytesAvailable() > 0 ||
            (tls != nullptr && !tls->isEncrypted())) {
            idle.socket->abort();
            idle.socket->deleteLater();
            continue;
        }
        // From here the new owner is responsible for the socket; the pool has neither a connection
        // to it nor a timer for it.
        idle.socket->setParent(owner);
        return idle.socket;
    }
    return nullptr;
}

void HttpConnectionPool::Put(const ConnectionKey& key, QAbstractSocket* socket, std::chrono::milliseconds idleFor) {
    // Ownership passes to the pool even when the socket is refused below, so the caller must not
    // use it after Put.
    socket->setParent(this);
    if (idleFor.count() <= 0 || socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    qsizetype sameServer = 0;
    for (const Idle& idle : std::as_const(idle_)) {
        sameServer += idle.key == key ? 1 : 0;
    }
    if (sameServer >= kIdlePerServer) {
        for (const Idle& idle : std::as_const(idle_)) {
            if (idle.key == key) {
                // Drop changes idle_, so the loop must end here; its iterators and the idle
                // reference are no longer valid.
                Drop(idle.socket);  // the oldest of its server
                break;
            }
        }
    }
    // Checked after the limit per server, whose drop may already have made enough room.
    if (idle_.size() >= kIdleInAll) {
        Drop(idle_.first().socket);
    }
    auto* expiry = new QTimer(this);
    expiry->setSingleShot(true);
    connect(expiry, &QTimer::timeout, this, [this, socket] { Drop(socket); });
    // Anything arriving on an idle connection (bytes no request asked for,
    // the server's close, an error) ends it.
    connect(socket, &QIODevice::readyRead, this, [this, socket] { Drop(socket); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { Drop(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] { Drop(socket); });
    if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
        // TLS 1.3 may send its session tickets after the reply.
        connect(secure, &QSslSocket::newSessionTicketReceived, this,
                [this, key, secure] { KeepSession(key, secure->sslConfiguration().sessionTicket()); });
    }
    idle_.append({key, socket, expiry});
    expiry->start(idleFor);
}

void HttpConnectionPool::Drop(QAbstractSocket* socket) {
    for (qsizetype i = 0; i < idle_.size(); ++i) {
        if (idle_[i].socket != socket) {
            continue;
        }
        const Idle idle = idle_.takeAt(i);
        // Later as well, because Drop may be running inside this timer's timeout signal.
        idle.expiry->deleteLater();
        socket->disconnect(this);
        socket->abort();
        // Later: this may run inside one of the socket's own signals.
        socket->deleteLater();
        return;
    }
}

QByteArray HttpConnectionPool::Session(const ConnectionKey& key) const {
    for (const KeptSession& session : sessions_) {
        if (session.key == key) {
            return session.ticket;
        }
    }
    return {};
}

void HttpConnectionPool::KeepSession(const ConnectionKey& key, const QByteArray& session) {
    // Removing and appending moves a renewed key to the end, so the first entry is the one renewed
    // longest ago. With 32 servers kept, a 33rd pushes that one out. An empty session only forgets
    // the key.
    sessions_.removeIf([&key](const KeptSession& kept) { return kept.key == key; });
    if (session.isEmpty()) {
        return;
    }
    if (sessions_.size() >= kRememberedServers) {
        sessions_.removeFirst();
    }
    sessions_.append({key, session});
}

std::optional<HttpConnectionPool::Credentials> HttpConnectionPool::ProxyCredentials(const QNetworkProxy& proxy) const {
    for (const ProxyLogin& login : proxyLogins_) {
        if (SameProxy(login.proxy, proxy)) {
            return login.credentials;
        }
    }
    return std::nullopt;
}

void HttpConnectionPool::KeepProxyCredentials(const QNetworkProxy& proxy, const Credentials& credentials) {
    // The old login goes first, so a proxy has at most one entry and an empty user is enough to
    // clear it.
    proxyLogins_.removeIf([&proxy](const ProxyLogin& login) { return SameProxy(login.proxy, proxy); });
    if (credentials.user.isEmpty()) {
        return;  // forgotten
    }
    if (proxyLogins_.size() >= kRememberedServers) {
        proxyLogins_.removeFirst();
    }
    proxyLogins_.append({proxy, credentials});
}

}  // namespace cdrc::net
