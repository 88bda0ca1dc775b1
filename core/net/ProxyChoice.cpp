/*
 * Chooses the proxy for a request and tracks the login used with it. Choose sets proxy_, and the
 * credential methods then work on that proxy: RequestCredentials and KeptCredentialsOnce store
 * what they return in credentials_, which Accepted saves in the pool and Refused withdraws.
 */
#include "net/ProxyChoice.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QUrl>

namespace cdrc::net {

namespace {

// Asks for one proxy's credentials at most this often per request.
constexpr int kManagerAsks = 3;

}  // namespace

bool ProxyChoice::Choose(const QNetworkAccessManager* manager, const QUrl& target) {
    QList<QNetworkProxy> proxies;
    if (manager != nullptr && manager->proxyFactory() != nullptr) {
        proxies = manager->proxyFactory()->queryProxy(QNetworkProxyQuery(target));
        if (proxies.isEmpty()) {
            proxies.append(QNetworkProxy::NoProxy);
        }
    } else if (manager != nullptr && manager->proxy().type() != QNetworkProxy::DefaultProxy) {
        proxies.append(manager->proxy());
    } else {
        proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(target));
    }
    const bool tls = target.scheme().toLower() == QLatin1String("https");
    for (const QNetworkProxy& proxy : std::as_const(proxies)) {
        // A plain request may go to a caching HTTP proxy whole; anything may
        // go through a proxy that tunnels (or none).
        const bool whole =
            !tls && (proxy.capabilities() & QNetworkProxy::CachingCapability) != 0 &&
            (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::HttpCachingProxy);
        if (!whole && !proxy.isTransparentProxy()) {
            continue;
        }
        // A login belongs to one proxy, so it must not follow the request to another. Choosing the
        // same proxy again keeps the login and the counters, so the limit on asking still holds.
        if (!SameProxy(proxy, proxy_)) {
            credentials_.reset();
            keptOffered_ = false;
            managerAsked_ = 0;
        }
        proxy_ = proxy;
        wholeRequests_ = whole;
        return true;
    }
    return false;
}

std::optional<ProxyChoice::Credentials> ProxyChoice::RequestCredentials(const HttpConnectionPool* pool) {
    // A login already in use comes first, then the one set on the proxy, then the pool's.
    if (!credentials_ && !proxy_.user().isEmpty()) {
        credentials_ = Credentials{proxy_.user(), proxy_.password()};
    }
    if (!credentials_ && pool != nullptr) {
        credentials_ = pool->ProxyCredentials(proxy_);
    }
    return credentials_;
}

std::optional<ProxyChoice::Credentials> ProxyChoice::KeptCredentialsOnce(const HttpConnectionPool* pool) {
    if (keptOffered_ || pool == nullptr) {
        return std::nullopt;
    }
    // Set before the lookup, so finding nothing also uses up the single try for this proxy.
    keptOffered_ = true;
    const std::optional<Credentials> kept = pool->ProxyCredentials(proxy_);
    if (!kept || kept->user.isEmpty()) {
        return std::nullopt;
    }
    credentials_ = kept;
    return kept;
}

void ProxyChoice::Accepted(HttpConnectionPool* pool) const {
    if (credentials_ && pool != nullptr) {
        pool->KeepProxyCredentials(proxy_, *credentials_);
    }
}

std::optional<ProxyChoice::Credentials> ProxyChoice::Refused(HttpConnectionPool* pool) {
    const std::optional<Credentials> refused = credentials_;
    if (refused && pool != nullptr) {
        const auto kept = pool->ProxyCredentials(proxy_);
        // Another request may have stored a newer login meanwhile. If this one sent password "a"
        // and the pool now holds "b", the pool's entry stays.
        if (kept && kept->user == refused->user && kept->password == refused->password) {
            pool->KeepProxyCredentials(proxy_, {});  // they work no more
        }
    }
    credentials_.reset();
    return refused;
}

// Every call counts, even if no question follows: the first three for a proxy return true, the
// fourth false.
bool ProxyChoice::MayAskManager() { return managerAsked_++ < kManagerAsks; }

}  // namespace cdrc::net
