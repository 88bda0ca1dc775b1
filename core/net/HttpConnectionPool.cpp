/*
 * Hands out connections per server, takes them back, and remembers TLS sessions and proxy logins.
 * Acquire gives a request a kept socket, leave to open one, or a place in waiting_. Kept sockets,
 * and new ones reported through Opened, stay in inUse_ until Closed or Put removes them. Put moves
 * a fit socket to idle_, from which TakeIdle hands it on or Drop ends it. When room frees,
 * WakeWaiters marks waiters as woken, so that their room is already counted before they ask again.
 */
#include "net/HttpConnectionPool.h"

#include <QSslSocket>
#include <QTimer>

namespace cdrc::net {

namespace {

// Servers whose sessions and proxies whose logins are remembered, at most.
constexpr qsizetype kRememberedServers = 32;

}  // namespace

bool SameProxy(const QNetworkProxy& a, const QNetworkProxy& b) {
    return a.type() == b.type() && a.hostName() == b.hostName() && a.port() == b.port();
}

// Comparing whole QNetworkProxy values takes in user and password, so two requests with different
// logins at one proxy do not share a socket. SameServer still counts both against the same bound
// of 6.
bool ConnectionKey::operator==(const ConnectionKey& other) const {
    return scheme == other.scheme && host.compare(other.host, Qt::CaseInsensitive) == 0 && port == other.port &&
           proxy == other.proxy && peerVerifyName == other.peerVerifyName && tls == other.tls;
}

bool ConnectionKey::SameServer(const ConnectionKey& other) const {
    return scheme == other.scheme && host.compare(other.host, Qt::CaseInsensitive) == 0 && port == other.port &&
           SameProxy(proxy, other.proxy);
}

HttpConnectionPool::HttpConnectionPool(QObject* parent) : QObject(parent) {}

HttpConnectionPool::~HttpConnectionPool() {
    waiting_.clear();
    for (const Idle& idle : std::as_const(idle_)) {
        // abort() can emit disconnected(), which Put connected to Drop, and Drop takes entries out
        // of idle_. Disconnecting first keeps the list unchanged while this loop walks it.
        idle.socket->disconnect(this);
        idle.socket->abort();
    }
    // The sockets and timers are children: they go with this object.
}

HttpConnectionPool::Room HttpConnectionPool::Acquire(const ConnectionKey& key, QObject* owner, bool reuse,
                                                     std::function<void()> resume) {
    bool woken = false;
    qsizetype place = -1;
    for (qsizetype i = 0; i < waiting_.size(); ++i) {
        if (waiting_[i].owner == owner) {
            woken = waiting_[i].woken;
            place = i;
            break;
        }
    }
    if (place >= 0 && !woken) {
        waiting_[place].key = key;  // still in line
        waiting_[place].resume = std::move(resume);
        return {};
    }
    if (place >= 0) {
        // The room held for it is its own now (or, for another server, the next one's).
        const Waiter was = waiting_.takeAt(place);
        if (!was.key.SameServer(key)) {
            woken = false;
            WakeWaiters(was.key);
        }
    }
    // Those in line for the server go first.
    if (woken || Count(key, kWoken | kInLine) == 0) {
        if (QAbstractSocket* kept = reuse ? TakeIdle(key, owner) : nullptr) {
            inUse_.append({key, kept});
            return {true, kept};
        }
        // The owner's own entry has left waiting_ by now, so a woken one does not count itself.
        // With 5 in use and none idle, a new connection is granted; it is counted only from Opened
        // on, so the caller must report it before the next Acquire for that server. With 5 in use
        // and 1 idle the sum is 6, and the loop below closes the idle one to make the place.
        if (Count(key, kInUse | kIdle | kWoken) < kConnectionsPerServer) {
            return {true, nullptr};
        }
        // An idle connection of the server made under another TLS
        // configuration (or not reused) gives its place to a new one.
        for (const Idle& idle : std::as_const(idle_)) {
            if (idle.key.SameServer(key)) {
                Drop(idle.socket);
                return {true, nullptr};
            }
        }
    }
    const Waiter waiter{key, owner, std::move(resume), false};
    if (woken) {
        waiting_.prepend(waiter);  // it keeps its turn
    } else {
        waiting_.append(waiter);
    }
    return {};
}

void HttpConnectionPool::Opened(const ConnectionKey& key, QAbstractSocket* socket) { inUse_.append({key, socket}); }

// A socket not in inUse_ is ignored, so a second call, or one after Put, wakes no one. The pointer
// is only compared here, never dereferenced.
void HttpConnectionPool::Closed(QAbstractSocket* socket) {
    for (qsizetype i = 0; i < inUse_.size(); ++i) {
        if (inUse_[i].socket == socket) {
            const ConnectionKey key = inUse_.takeAt(i).key;
            WakeWaiters(key);
            return;
        }
    }
}

void HttpConnectionPool::StopWaiting(QObject* owner) {
    for (qsizetype i = 0; i < waiting_.size(); ++i) {
        if (waiting_[i].owner == owner) {
            const Waiter waiter = waiting_.takeAt(i);
            if (waiter.woken) {
                WakeWaiters(waiter.key);
            }
            return;
        }
    }
}

int HttpConnectionPool::Count(const ConnectionKey& key, int what) const {
    int count = 0;
    if ((what & kInUse) != 0) {
        for (const InUse& used : inUse_) {
            count += used.key.SameServer(key) ? 1 : 0;
        }
    }
    if ((what & kIdle) != 0) {
        for (const Idle& kept : idle_) {
            count += kept.key.SameServer(key) ? 1 : 0;
        }
    }
    for (const Waiter& waiter : waiting_) {
        const int as = waiter.woken ? kWoken : kInLine;
        count += (what & as) != 0 && waiter.key.SameServer(key) ? 1 : 0;
    }
    return count;
}

// Wakes waiters for this server from the front until in-use connections and woken waiters together
// reach 6. With 6 in use and 2 in line, a Put leaves 5 in use and 1 idle: the first waiter is
// woken, the sum is 6 again, and the second stays. `key` must not refer into waiting_, since
// removing an entry shifts the others; Acquire and StopWaiting pass the key of a copy.
void HttpConnectionPool::WakeWaiters(const ConnectionKey& key) {
    // An idle connection is room too: the one woken takes it, or closes it
    // for one of its own.
    for (qsizetype i = 0; i < waiting_.size();) {
        Waiter& waiter = waiting_[i];
        if (waiter.owner.isNull()) {
            waiting_.removeAt(i);
            continue;
        }
        if (!waiter.woken && waiter.key.SameServer(key)) {
            if (Count(key, kInUse | kWoken) >= kConnectionsPerServer) {
                return;
            }
            waiter.woken = true;
            // Queued, so that the callback cannot re-enter Acquire and change waiting_ during this
            // loop. Qt discards the call if the owner is deleted before it runs.
            QMetaObject::invokeMethod(waiter.owner, waiter.resume, Qt::QueuedConnection);
        }
        ++i;
    }
}

QAbstractSocket* HttpConnectionPool::TakeIdle(const ConnectionKey& key, QObject* owner) {
    // The newest first: the one least likely to have been closed meanwhile.
    for (qsizetype i = idle_.size() - 1; i >= 0; --i) {
        if (!(idle_[i].key == key)) {
            continue;
        }
        const Idle idle = idle_.takeAt(i);
        delete idle.expiry;
        idle.socket->disconnect(this);
        const auto* tls = qobject_cast<const QSslSocket*>(idle.socket);
        // Checked again at hand-over, as the state may have changed since Put. Unread bytes would
        // be taken for the start of the next reply. An unfit socket is discarded and the search
        // goes on to older ones; walking downwards keeps the remaining indexes valid after takeAt.
        if (idle.socket->state() != QAbstractSocket::ConnectedState || idle.socket->bytesAvailable() > 0 ||
            (tls != nullptr && !tls->isEncrypted())) {
            idle.socket->abort();
            idle.socket->deleteLater();
            continue;
        }
        idle.socket->setParent(owner);
        return idle.socket;
    }
    return nullptr;
}

void HttpConnectionPool::Put(const ConnectionKey& key, QAbstractSocket* socket, std::chrono::milliseconds idleFor) {
    // Leaving inUse_ first lowers the count before WakeWaiters checks it, on both ways out of this
    // method.
    inUse_.removeIf([socket](const InUse& used) { return used.socket == socket; });
    socket->setParent(this);
    if (idleFor.count() <= 0 || socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0) {
        socket->abort();
        socket->deleteLater();
        WakeWaiters(key);
        return;
    }
    // This bound of 24 spans all servers, so a socket of one can push out the oldest of another.
    // Drop wakes no waiter, and need not, because WakeWaiters leaves idle connections out of its
    // sum.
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
    WakeWaiters(key);
}

void HttpConnectionPool::Drop(QAbstractSocket* socket) {
    for (qsizetype i = 0; i < idle_.size(); ++i) {
        if (idle_[i].socket != socket) {
            continue;
        }
        const Idle idle = idle_.takeAt(i);
        // The timer's own timeout may be what is running this call, so the timer cannot be deleted
        // on the spot.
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
    // Removing the old entry first moves a renewed session to the end of the list, and lets an
    // empty one simply forget the key. With 32 other keys stored, a new one pushes out the first,
    // which was renewed longest ago.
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
