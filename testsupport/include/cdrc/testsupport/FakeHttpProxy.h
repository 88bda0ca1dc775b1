#pragma once

// An HTTP/1.1 forward proxy on 127.0.0.1 (port chosen by the system) for
// tests of clients behind a proxy. It tunnels `CONNECT host:port` (raw bytes
// both ways after "200 Connection established") and forwards absolute-form
// requests ("GET http://host:port/path HTTP/1.1") in origin form, several on
// one client connection. Host names reach a loopback port only through the
// map the test gives (a name such as "service.test" resolves nowhere else),
// so a request that did not go through the proxy cannot reach the server
// either. It runs on a thread of its own and records every request it took.

#include "cdrc/testsupport/FakeHttpServer.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QString>

#include <chrono>
#include <memory>

namespace cdrc::testsupport {

// One request as the proxy received it, before any rewriting.
struct ProxyRequestRecord {
    QByteArray method;
    QByteArray target;       // "host:port" for CONNECT, the absolute URL otherwise
    HttpHeaderList headers;  // as received, in order
    quint64 connection = 0;  // serial of the client connection it came on, from 1

    // First value of a header, name compared without regard to case; a null
    // array when the header is absent.
    QByteArray Header(const QByteArray& name) const;
};

class FakeHttpProxy {
public:
    // Starts listening at once; throws std::runtime_error when it cannot.
    FakeHttpProxy();
    ~FakeHttpProxy();
    FakeHttpProxy(const FakeHttpProxy&) = delete;
    FakeHttpProxy& operator=(const FakeHttpProxy&) = delete;

    // Requests for `host`:`port` (name compared without regard to case) go
    // to 127.0.0.1:`loopbackPort`. Names not mapped get "502 Bad Gateway",
    // except literal addresses in 127.0.0.0/8, which are reached as they are.
    void MapHost(const QString& host, quint16 port, quint16 loopbackPort);

    // A tunnel asked for to `host` (any port, name compared without regard
    // to case) is answered "404 Not Found", as a proxy answers for a name
    // that does not resolve: a client behind it sees an unknown host, with
    // no name ever looked up.
    void MarkHostUnknown(const QString& host);

    // From now on every request needs "Proxy-Authorization: Basic ..." with
    // these credentials; one without them is answered "407 Proxy
    // Authentication Required" (Basic, realm "fake") on a connection kept open.
    void RequireBasicAuth(const QString& user, const QString& password);

    QList<ProxyRequestRecord> Requests() const;
    // Client connections accepted so far.
    int ConnectionCount() const;
    // Runs the calling thread's event loop until `count` requests in total
    // have arrived or `timeout` passes; true when they arrived.
    bool WaitForRequests(int count, std::chrono::milliseconds timeout = kWaitBound) const;

    quint16 Port() const;
    // "http://127.0.0.1:<port>"
    QString Url() const;
    // An HTTP proxy setting for this proxy, with the credentials given.
    QNetworkProxy Proxy(const QString& user = {}, const QString& password = {}) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace cdrc::testsupport
