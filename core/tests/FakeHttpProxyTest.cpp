// The fake proxy forwards and tunnels as a forward proxy does, so that tests
// of clients behind a proxy can rely on it: plain Qt's engine, told to use
// it, reaches a server named "service.test" (a name only the proxy resolves)
// over http and https, keeps its connection to the proxy for a second
// request, and gets Qt's proxy errors when credentials are missing or wrong.

#include "cdrc/testsupport/FakeHttpProxy.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/TestTls.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

using cdrc::testsupport::FakeHttpProxy;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::ProxyRequestRecord;
using cdrc::testsupport::TestCertificateAuthority;
using cdrc::testsupport::WaitUntil;

namespace {

struct Answer {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
};

// One request through `network`, trusting the tests' authority for https; a
// null body sends a GET.
Answer Exchange(QNetworkAccessManager& network, const QUrl& url, const QByteArray& body = QByteArray()) {
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificate(TestCertificateAuthority::Shared().Certificate());
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/plain"));
    std::unique_ptr<QNetworkReply> reply(body.isNull() ? network.get(request) : network.post(request, body));
    EXPECT_TRUE(WaitUntil([&] { return reply->isFinished(); })) << url.toString().toStdString();
    return Answer{reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

QByteArray BasicAuthorization(const QByteArray& user, const QByteArray& password) {
    return "Basic " + (user + ':' + password).toBase64();
}

// A server, plain or TLS, whose certificate also names "service.test".
std::unique_ptr<FakeHttpServer> OriginServer(bool https) {
    if (!https) {
        return std::make_unique<FakeHttpServer>();
    }
    return std::make_unique<FakeHttpServer>(
        TestCertificateAuthority::Shared().IssueLoopbackServer({QStringLiteral("service.test")}).ServerConfiguration());
}

struct ProxyCase {
    const char* name;
    bool https;
    bool proxyAsks;    // the proxy wants Basic credentials alice:secret
    const char* user;  // the client's proxy setting ("" for none)
    const char* password;
    bool reaches;  // the requests get through to the server
};

const ProxyCase kProxyCases[] = {
    {"HttpOpenProxy", false, false, "", "", true},
    {"HttpsOpenProxy", true, false, "", "", true},
    {"HttpRightCredentials", false, true, "alice", "secret", true},
    {"HttpsRightCredentials", true, true, "alice", "secret", true},
    {"HttpNoCredentials", false, true, "", "", false},
    {"HttpsNoCredentials", true, true, "", "", false},
    {"HttpWrongPassword", false, true, "alice", "wrong", false},
    {"HttpsWrongPassword", true, true, "alice", "wrong", false},
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class FakeHttpProxyTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(FakeHttpProxyTest, PlainQtReachesANameOnlyTheProxyKnows) {
    const ProxyCase& c = GetParam();
    std::unique_ptr<FakeHttpServer> server = OriginServer(c.https);
    server->Route("GET", QStringLiteral("/hello"), FakeReply::Raw("hello through the proxy", 200, "text/plain"));
    server->Route("POST", QStringLiteral("/echo"),
                  [](const HttpRequestRecord& r) { return FakeReply::Raw("echo:" + r.body, 200, "text/plain"); });
    FakeHttpProxy proxy;
    const quint16 namedPort = c.https ? 443 : 80;
    proxy.MapHost(QStringLiteral("Service.Test"), namedPort, server->Port());
    if (c.proxyAsks) {
        proxy.RequireBasicAuth(QStringLiteral("alice"), QStringLiteral("secret"));
    }
    QNetworkAccessManager network;
    network.setProxy(proxy.Proxy(QString::fromLatin1(c.user), QString::fromLatin1(c.password)));

    const QString base = QString::fromLatin1(c.https ? "https" : "http") + QStringLiteral("://service.test");
    const Answer first = Exchange(network, QUrl(base + QStringLiteral("/hello?x=1")));
    const QList<ProxyRequestRecord> proxied = proxy.Requests();
    ASSERT_FALSE(proxied.isEmpty());
    const QByteArray expectedMethod = c.https ? "CONNECT" : "GET";
    const QByteArray expectedTarget = c.https ? "service.test:443" : "http://service.test/hello?x=1";
    for (const ProxyRequestRecord& record : proxied) {
        EXPECT_EQ(record.method, expectedMethod);
        EXPECT_EQ(record.target, expectedTarget);
    }

    if (!c.reaches) {
        EXPECT_EQ(first.error, QNetworkReply::ProxyAuthenticationRequiredError);
        EXPECT_EQ(server->RequestCount(), 0);
        for (const ProxyRequestRecord& record : proxied) {
            EXPECT_NE(record.Header("Proxy-Authorization"), BasicAuthorization("alice", "secret"));
        }
        return;
    }

    EXPECT_EQ(first.error, QNetworkReply::NoError);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "hello through the proxy");
    const Answer second = Exchange(network, QUrl(base + QStringLiteral("/echo")), "a body of 17 bytes");
    EXPECT_EQ(second.error, QNetworkReply::NoError);
    EXPECT_EQ(second.body, "echo:a body of 17 bytes");

    // The server saw origin-form requests for its name, and nothing meant for the proxy.
    const QList<HttpRequestRecord> received = server->Requests();
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received[0].target, "/hello?x=1");
    EXPECT_EQ(received[1].target, "/echo");
    EXPECT_EQ(received[1].body, "a body of 17 bytes");
    for (const HttpRequestRecord& r : received) {
        EXPECT_TRUE(r.Header("Host").startsWith("service.test")) << r.Header("Host").toStdString();
        EXPECT_FALSE(r.HasHeader("Proxy-Authorization"));
        EXPECT_FALSE(r.HasHeader("Proxy-Connection"));
    }
    // Qt kept its one connection to the proxy: a tunnel carries both
    // requests, or the proxy took both in absolute form on it.
    EXPECT_EQ(proxy.ConnectionCount(), 1);
    const QList<ProxyRequestRecord> all = proxy.Requests();
    EXPECT_EQ(all.size(), (c.https ? 1 : 2) + (c.proxyAsks ? 1 : 0));
    if (c.proxyAsks) {
        EXPECT_EQ(all.last().Header("Proxy-Authorization"), BasicAuthorization("alice", "secret"));
    }
    for (const ProxyRequestRecord& record : all) {
        EXPECT_EQ(record.connection, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeHttpProxyTest, ::testing::ValuesIn(kProxyCases),
                         [](const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

// Where a request goes: a mapped name and port, a loopback address as it is,
// anything else nowhere (502 for a forwarded request, a failed tunnel); a
// tunnel to a name marked unknown fails as one to a host that was not found.
TEST(FakeHttpProxyRoutingTest, OnlyMappedNamesAndLoopbackAddressesAreReached) {
    FakeHttpServer server;
    server.Route("GET", QStringLiteral("/"), FakeReply::Raw("origin", 200, "text/plain"));
    FakeHttpProxy proxy;
    proxy.MapHost(QStringLiteral("service.test"), 80, server.Port());
    proxy.MarkHostUnknown(QStringLiteral("Unknown.Test"));
    QNetworkAccessManager network;
    network.setProxy(proxy.Proxy());

    const struct {
        QString url;
        std::optional<int> status;  // nullopt: the request fails without an HTTP status
        bool reachesServer;
        // For a failed request, the error when it matters.
        std::optional<QNetworkReply::NetworkError> error = std::nullopt;
    } cases[] = {
        {QStringLiteral("http://service.test/"), 200, true},
        {QStringLiteral("http://service.test:81/"), 502, false},  // the map is per port
        {QStringLiteral("http://other.test/"), 502, false},
        {QStringLiteral("https://other.test/"), std::nullopt, false},
        {QStringLiteral("https://unknown.test/"), std::nullopt, false, QNetworkReply::HostNotFoundError},
        {QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()), 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const int before = server.RequestCount();
        const Answer answer = Exchange(network, QUrl(c.url));
        if (c.status) {
            EXPECT_EQ(answer.status, *c.status);
        } else {
            EXPECT_NE(answer.error, QNetworkReply::NoError);
            EXPECT_EQ(answer.status, 0);
        }
        if (c.error) {
            EXPECT_EQ(answer.error, *c.error);
        }
        EXPECT_EQ(server.RequestCount() - before, c.reachesServer ? 1 : 0);
        ASSERT_FALSE(proxy.Requests().isEmpty());
        EXPECT_TRUE(proxy.Requests().last().target.contains(QUrl(c.url).host().toLatin1()));
    }
}

}  // namespace
