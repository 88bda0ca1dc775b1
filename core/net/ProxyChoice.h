#pragma once

// The proxy one request goes through, chosen as Qt's engine chooses it, with
// the credentials that belong to that proxy. Credentials are given for one
// proxy (in its setting, by the manager's answer when it asks, or kept by
// the pool once it accepted them) and go to that proxy only: when a redirect
// takes the request through another proxy, what the first one was given is
// neither sent to the second nor kept for it, as an origin's credentials
// stay with their origin.

#include "net/HttpConnectionPool.h"

#include <QNetworkProxy>

#include <optional>

class QNetworkAccessManager;
class QUrl;

namespace cdrc::net {

class ProxyChoice {
public:
    using Credentials = HttpConnectionPool::Credentials;

    // Takes the proxy for `target`: the manager's factory, else its proxy,
    // else the application's (its proxy, its factory, the system's
    // settings); the first that can carry the request. False when none can.
    // A proxy other than the one chosen before starts without credentials.
    bool Choose(const QNetworkAccessManager* manager, const QUrl& target);

    const QNetworkProxy& proxy() const { return proxy_; }
    // A caching HTTP proxy, sent each (plain) request whole; else the
    // connection tunnels through the proxy, or there is none.
    bool WholeRequests() const { return wholeRequests_; }

    // What a request sent whole carries: the credentials given for this
    // proxy, else those of its setting, else those the pool kept for it.
    std::optional<Credentials> RequestCredentials(const HttpConnectionPool* pool);
    // Those the pool kept for this proxy, offered once to a tunnel that asks.
    std::optional<Credentials> KeptCredentialsOnce(const HttpConnectionPool* pool);
    // Credentials the manager gave when this proxy asked.
    void Give(const Credentials& credentials) { credentials_ = credentials; }
    bool HasCredentials() const { return credentials_.has_value(); }
    // The proxy let a request through, or the tunnel stands: the pool keeps
    // the credentials it was given for it.
    void Accepted(HttpConnectionPool* pool) const;
    // The proxy refused them: forgotten here, and in the pool when they were
    // the ones it kept. Returns those refused.
    std::optional<Credentials> Refused(HttpConnectionPool* pool);
    // Whether the manager may be asked once more for this proxy's
    // credentials (a few times per proxy and request, then the reply fails).
    bool MayAskManager();

private:
    QNetworkProxy proxy_;
    bool wholeRequests_ = false;
    std::optional<Credentials> credentials_;  // sent to, or offered to, proxy_
    bool keptOffered_ = false;
    int managerAsked_ = 0;
};

}  // namespace cdrc::net
