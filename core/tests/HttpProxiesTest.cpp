// A request goes through the proxy Qt's engine would take for it: the
// manager's proxy or factory, else the application's, which by default are
// the system's settings (http_proxy, https_proxy, no_proxy and their upper
// case forms); a plain request goes to an HTTP proxy whole, an encrypted one
// through a CONNECT tunnel; a proxy that asks for credentials gets those of
// its setting, those that worked before, or the manager's
// proxyAuthenticationRequired answer, and without any the reply fails as
// Qt's does. The table runs every case with Qt's engine and with this client.
//
// The server is asked for by the address 0.0.0.0, which reaches the local
// server directly but is no loopback name to Qt (it never sends those
// through a proxy), so that every case stays on this machine whichever way
// the request takes.
//
// Credentials belong to the proxy they were given for, as an origin's to the
// origin: a redirect that takes the request through another proxy never
// carries them there, nor does any later request through that proxy. Those
// cases name hosts that only the fake proxies resolve.

#include "cdrc/ReplyGuards.h"

#include "FinishedReply.h"
#include "cdrc/testsupport/FakeHttpProxy.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/TestTls.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using cdrc::testsupport::Await;
using cdrc::testsupport::FakeHttpProxy;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::FinishedReply;
using cdrc::testsupport::ProxyRequestRecord;
using cdrc::testsupport::TestCertificateAuthority;

namespace {

const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                       "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// The proxy variables as a case sets them; the caller's come back after.
class ScopedProxyEnvironment {
public:
    explicit ScopedProxyEnvironment(const std::map<QByteArray, QByteArray>& variables) {
        for (const char* name : kProxyVariables) {
            if (qEnvironmentVariableIsSet(name)) {
                saved_[name] = qgetenv(name);
            }
            qunsetenv(name);
        }
        for (const auto& [name, value] : variables) {
            qputenv(name.constData(), value);
        }
    }
    ~ScopedProxyEnvironment() {
        for (const char* name : kProxyVariables) {
            qunsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            qputenv(name.constData(), value);
        }
    }

private:
    std::map<QByteArray, QByteArray> saved_;
};

class FixedProxyFactory : public QNetworkProxyFactory {
public:
    explicit FixedProxyFactory(QNetworkProxy proxy) : proxy_(std::move(proxy)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery&) override { return {proxy_}; }

private:
    QNetworkProxy proxy_;
};

// What a case's requests went through.
enum class Route { kDirect, kWhole, kTunnel, kSecondProxy };

struct ProxyCase {
    const char* name;
    bool https;
    // Proxy variables, with "{P}" standing for the proxy's URL, "{P:}" for
    // its address and port, and "{Q}" for a second proxy's URL.
    std::map<QByteArray, QByteArray> environment;
    enum Setting { kSystem, kManagersProxy, kManagersFactory, kApplicationProxy } setting = kSystem;
    bool proxyAsks = false;  // the proxy wants alice:secret
    bool credentialsInSetting = false;
    bool managerAnswers = false;  // a slot on proxyAuthenticationRequired gives alice:secret
    Route route = Route::kWhole;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int asked = 0;  // how often the manager was asked, over two requests
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

// The application's proxy as Qt starts it: the system's settings.
void RestoreApplicationProxy() {
    QNetworkProxy::setApplicationProxy(QNetworkProxy::DefaultProxy);
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

class HttpProxiesTest : public ::testing::TestWithParam<ProxyCase> {
protected:
    void TearDown() override {
        RestoreApplicationProxy();
        cdrc::testsupport::SpinEventLoop(20ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_P(HttpProxiesTest, TakesTheProxyQtsEngineTakes) {
    const ProxyCase& c = GetParam();
    const TestCertificateAuthority& ca = TestCertificateAuthority::Shared();
    for (const bool qtsEngine : {true, false}) {
        SCOPED_TRACE(qtsEngine ? "Qt's engine" : "this client");
        auto server = c.https ? std::make_unique<FakeHttpServer>(
                                    ca.IssueLoopbackServer({QStringLiteral("0.0.0.0")}).ServerConfiguration())
                              : std::make_unique<FakeHttpServer>();
        server->Route("GET", QStringLiteral("/x"), FakeReply::Raw("through"));
        FakeHttpProxy proxy;
        FakeHttpProxy second;
        for (FakeHttpProxy* p : {&proxy, &second}) {
            p->MapHost(QStringLiteral("0.0.0.0"), server->Port(), server->Port());
            p->MapHost(QStringLiteral("127.0.0.1"), server->Port(), server->Port());
        }
        if (c.proxyAsks) {
            proxy.RequireBasicAuth(QStringLiteral("alice"), QStringLiteral("secret"));
        }
        std::map<QByteArray, QByteArray> environment;
        for (const auto& [name, value] : c.environment) {
            QByteArray set = value;
            set.replace("{P}", proxy.Url().toLatin1())
                .replace("{P:}", "127.0.0.1:" + QByteArray::number(proxy.Port()))
                .replace("{Q}", second.Url().toLatin1());
            environment[name] = set;
        }
        const ScopedProxyEnvironment scoped(environment);

        std::unique_ptr<QNetworkAccessManager> manager =
            qtsEngine ? std::make_unique<QNetworkAccessManager>()
                      : std::make_unique<cdrc::net::GuardedNetworkAccessManager>();
        const QNetworkProxy setting =
            c.credentialsInSetting ? proxy.Proxy(QStringLiteral("alice"), QStringLiteral("secret")) : proxy.Proxy();
        QString host = QStringLiteral("0.0.0.0");
        switch (c.setting) {
        case ProxyCase::kSystem: break;
        case ProxyCase::kManagersProxy:
            manager->setProxy(setting);
            host = QStringLiteral("127.0.0.1");  // the manager's own proxy takes even these
            break;
        case ProxyCase::kManagersFactory: manager->setProxyFactory(new FixedProxyFactory(setting)); break;
        case ProxyCase::kApplicationProxy: QNetworkProxy::setApplicationProxy(setting); break;
        }
        int asked = 0;
        QObject::connect(manager.get(), &QNetworkAccessManager::proxyAuthenticationRequired, manager.get(),
                         [&asked, &c](const QNetworkProxy&, QAuthenticator* authenticator) {
                             ++asked;
                             if (c.managerAnswers) {
                                 authenticator->setUser(QStringLiteral("alice"));
                                 authenticator->setPassword(QStringLiteral("secret"));
                             }
                         });

        QUrl url(QStringLiteral("%1://%2/x").arg(c.https ? QStringLiteral("https") : QStringLiteral("http"), host));
        url.setPort(server->Port());
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(ca.Certificate());
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first request" : "second request");
            QNetworkRequest request(url);
            request.setSslConfiguration(tls);
            request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
            const FinishedReply out = Await(manager->get(request));
            EXPECT_EQ(out.error, c.error) << out;
            if (c.error == QNetworkReply::NoError) {
                EXPECT_EQ(out.body, QByteArray("through"));
            }
        }
        EXPECT_EQ(asked, c.asked);

        const QList<ProxyRequestRecord> first = proxy.Requests();
        const QList<ProxyRequestRecord> other = second.Requests();
        switch (c.route) {
        case Route::kDirect:
            EXPECT_TRUE(first.isEmpty() && other.isEmpty());
            EXPECT_EQ(server->RequestCount(), 2);
            break;
        case Route::kWhole:
        case Route::kTunnel:
            ASSERT_FALSE(first.isEmpty());
            EXPECT_TRUE(other.isEmpty());
            for (const ProxyRequestRecord& record : first) {
                EXPECT_EQ(record.method, c.route == Route::kTunnel ? QByteArray("CONNECT") : QByteArray("GET"));
                if (c.route == Route::kWhole) {
                    EXPECT_EQ(record.target, url.toEncoded());
                }
            }
            break;
        case Route::kSecondProxy:
            EXPECT_TRUE(first.isEmpty());
            ASSERT_FALSE(other.isEmpty());
            EXPECT_EQ(other.first().method, c.https ? QByteArray("CONNECT") : QByteArray("GET"));
            break;
        }
        if (c.error == QNetworkReply::NoError) {
            EXPECT_EQ(server->RequestCount(), 2);
        } else {
            EXPECT_EQ(server->RequestCount(), 0);
        }
        manager.reset();
        RestoreApplicationProxy();
        cdrc::testsupport::SpinEventLoop(10ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

using E = std::map<QByteArray, QByteArray>;
constexpr auto kFail = QNetworkReply::ProxyAuthenticationRequiredError;

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpProxiesTest,
    ::testing::Values(
        // The system's settings, as Qt reads them.
        ProxyCase{"HttpProxyForHttp", false, E{{"http_proxy", "{P}"}}},
        ProxyCase{"HttpProxyForHttps", true, E{{"http_proxy", "{P}"}}, ProxyCase::kSystem, false, false, false,
                  Route::kTunnel},
        ProxyCase{"HttpsProxyForHttps", true, E{{"https_proxy", "{P}"}}, ProxyCase::kSystem, false, false, false,
                  Route::kTunnel},
        ProxyCase{"UpperCaseHttpsProxyForHttps", true, E{{"HTTPS_PROXY", "{P}"}}, ProxyCase::kSystem, false, false,
                  false, Route::kTunnel},
        ProxyCase{"HttpsProxyOnlyForHttp", false, E{{"https_proxy", "{P}"}}, ProxyCase::kSystem, false, false, false,
                  Route::kDirect},
        ProxyCase{"BothForHttp", false, E{{"http_proxy", "{P}"}, {"https_proxy", "{Q}"}}},
        ProxyCase{"BothForHttps", true, E{{"http_proxy", "{P}"}, {"https_proxy", "{Q}"}}, ProxyCase::kSystem, false,
                  false, false, Route::kSecondProxy},
        ProxyCase{"NoProxyForHttp", false, E{{"http_proxy", "{P}"}, {"https_proxy", "{P}"}, {"no_proxy", "0.0.0.0"}},
                  ProxyCase::kSystem, false, false, false, Route::kDirect},
        ProxyCase{"NoProxyForHttps", true, E{{"http_proxy", "{P}"}, {"https_proxy", "{P}"}, {"no_proxy", "0.0.0.0"}},
                  ProxyCase::kSystem, false, false, false, Route::kDirect},
        // The manager's and the application's own.
        ProxyCase{"ManagersProxyForHttp", false, E{}, ProxyCase::kManagersProxy},
        ProxyCase{"ManagersProxyForHttps", true, E{}, ProxyCase::kManagersProxy, false, false, false, Route::kTunnel},
        ProxyCase{"ManagersFactoryForHttp", false, E{}, ProxyCase::kManagersFactory},
        ProxyCase{"ManagersFactoryForHttps", true, E{}, ProxyCase::kManagersFactory, false, false, false,
                  Route::kTunnel},
        ProxyCase{"ApplicationProxyForHttp", false, E{{"http_proxy", "{Q}"}}, ProxyCase::kApplicationProxy},
        // A proxy that asks for credentials.
        ProxyCase{"AsksNoneGivenHttp", false, E{}, ProxyCase::kManagersProxy, true, false, false, Route::kWhole, kFail,
                  2},
        ProxyCase{"AsksNoneGivenHttps", true, E{}, ProxyCase::kManagersProxy, true, false, false, Route::kTunnel, kFail,
                  2},
        ProxyCase{"AsksManagerAnswersHttp", false, E{}, ProxyCase::kManagersProxy, true, false, true, Route::kWhole,
                  QNetworkReply::NoError, 1},
        ProxyCase{"AsksManagerAnswersHttps", true, E{}, ProxyCase::kManagersProxy, true, false, true, Route::kTunnel,
                  QNetworkReply::NoError, 1},
        ProxyCase{"AsksSettingHasThemHttp", false, E{}, ProxyCase::kManagersProxy, true, true, false, Route::kWhole},
        ProxyCase{"AsksSettingHasThemHttps", true, E{}, ProxyCase::kManagersProxy, true, true, false, Route::kTunnel},
        ProxyCase{"AsksEnvironmentHasThemHttps", true, E{{"https_proxy", "http://alice:secret@{P:}"}},
                  ProxyCase::kSystem, true, false, false, Route::kTunnel}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

// Gives the proxy `first` to the host "a.test" and `second` to every other.
class ProxyPerHostFactory : public QNetworkProxyFactory {
public:
    ProxyPerHostFactory(QNetworkProxy first, QNetworkProxy second)
        : first_(std::move(first)), second_(std::move(second)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        return {query.peerHostName() == QLatin1String("a.test") ? first_ : second_};
    }

private:
    QNetworkProxy first_;
    QNetworkProxy second_;
};

struct HandOverCase {
    const char* name;
    // The proxies as the environment gives them (http_proxy with u1's
    // credentials, https_proxy the second proxy without any); else the
    // manager's factory.
    bool environment;
    // The first proxy's credentials: the manager's answer when it asks; else
    // those of its setting.
    bool answered;
    bool startHttps;  // the first request goes through a tunnel of the first proxy
    bool landHttps;   // the redirected one through a tunnel of the second
};

class ProxyCredentialsTest : public ::testing::Test {
protected:
    void TearDown() override {
        RestoreApplicationProxy();
        cdrc::testsupport::SpinEventLoop(20ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// A request for host a goes through proxy P1, which wants u1's credentials;
// a answers with a redirect to host b, which goes through proxy P2. P2 never
// sees u1's credentials: not on the redirected request, and not when it
// later asks for credentials of its own (which nobody gives, so that request
// fails as with Qt's engine).
TEST_F(ProxyCredentialsTest, StayWithTheProxyTheyWereGivenForAcrossARedirect) {
    const HandOverCase cases[] = {
        {"SettingThenPlain", false, false, false, false},          // b's request goes to P2 whole
        {"SettingThenTunnel", false, false, false, true},          // b's goes through a tunnel of P2
        {"AnsweredThenPlain", false, true, false, false},          // P1 asked for a's request
        {"AnsweredThenTunnel", false, true, false, true},          // P1 asked, P2 tunnels
        {"AnsweredInATunnelThenTunnel", false, true, true, true},  // P1 asked for a's tunnel
        {"EnvironmentThenTunnel", true, false, false, true},       // http_proxy with u1, https_proxy
    };
    const QStringList names{QStringLiteral("a.test"), QStringLiteral("b.test"), QStringLiteral("c.test")};
    const TestCertificateAuthority& ca = TestCertificateAuthority::Shared();
    FakeHttpServer plain;
    FakeHttpServer secure(ca.IssueLoopbackServer(names).ServerConfiguration());
    const auto url = [&](const QString& host, bool https, const QString& path) {
        QUrl out(QStringLiteral("%1://%2%3").arg(https ? QStringLiteral("https") : QStringLiteral("http"), host, path));
        out.setPort((https ? secure : plain).Port());
        return out;
    };
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificate(ca.Certificate());
    const auto request = [&tls](const QUrl& target) {
        QNetworkRequest out(target);
        out.setSslConfiguration(tls);
        out.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        return out;
    };
    const QByteArray firstsCredentials = "Basic " + QByteArray("u1:pw1").toBase64();

    for (const HandOverCase& c : cases) {
        for (const bool qtsEngine : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (qtsEngine ? ", Qt's engine" : ", this client"));
            for (FakeHttpServer* server : {&plain, &secure}) {
                server->Route("GET", QStringLiteral("/land"), FakeReply::Raw("landed"));
            }
            (c.startHttps ? secure : plain)
                .Route("GET", QStringLiteral("/start"),
                       FakeReply::Redirect(url(QStringLiteral("b.test"), c.landHttps, QStringLiteral("/land")), 302));
            FakeHttpProxy first;
            FakeHttpProxy second;
            for (FakeHttpProxy* proxy : {&first, &second}) {
                for (const QString& name : names) {
                    for (FakeHttpServer* server : {&plain, &secure}) {
                        proxy->MapHost(name, server->Port(), server->Port());
                    }
                }
            }
            first.RequireBasicAuth(QStringLiteral("u1"), QStringLiteral("pw1"));
            std::map<QByteArray, QByteArray> environment;
            if (c.environment) {
                environment["http_proxy"] = "http://u1:pw1@127.0.0.1:" + QByteArray::number(first.Port());
                environment["https_proxy"] = second.Url().toLatin1();
            }
            const ScopedProxyEnvironment scoped(environment);

            std::unique_ptr<QNetworkAccessManager> manager =
                qtsEngine ? std::make_unique<QNetworkAccessManager>()
                          : std::make_unique<cdrc::net::GuardedNetworkAccessManager>();
            if (!c.environment) {
                manager->setProxyFactory(new ProxyPerHostFactory(
                    c.answered ? first.Proxy() : first.Proxy(QStringLiteral("u1"), QStringLiteral("pw1")),
                    second.Proxy()));
            }
            const quint16 firstPort = first.Port();
            QObject::connect(manager.get(), &QNetworkAccessManager::proxyAuthenticationRequired, manager.get(),
                             [firstPort](const QNetworkProxy& proxy, QAuthenticator* authenticator) {
                                 if (proxy.port() == firstPort) {
                                     authenticator->setUser(QStringLiteral("u1"));
                                     authenticator->setPassword(QStringLiteral("pw1"));
                                 }
                             });

            const FinishedReply redirected =
                Await(manager->get(request(url(QStringLiteral("a.test"), c.startHttps, QStringLiteral("/start")))));
            EXPECT_EQ(redirected.error, QNetworkReply::NoError) << redirected;
            EXPECT_EQ(redirected.body, QByteArray("landed"));
            EXPECT_EQ(redirected.redirected, 1);
            // Later P2 asks for credentials of its own, for a host it has not
            // carried a request to yet (a new connection to it).
            second.RequireBasicAuth(QStringLiteral("u2"), QStringLiteral("pw2"));
            const FinishedReply later =
                Await(manager->get(request(url(QStringLiteral("c.test"), c.landHttps, QStringLiteral("/land")))));
            EXPECT_EQ(later.error, QNetworkReply::ProxyAuthenticationRequiredError) << later;

            EXPECT_FALSE(first.Requests().isEmpty());
            const QList<ProxyRequestRecord> throughSecond = second.Requests();
            EXPECT_GE(throughSecond.size(), 2);
            for (const ProxyRequestRecord& record : throughSecond) {
                EXPECT_NE(record.Header("Proxy-Authorization"), firstsCredentials)
                    << record.method.toStdString() << " " << record.target.toStdString();
                EXPECT_EQ(record.method, c.landHttps ? QByteArray("CONNECT") : QByteArray("GET"));
            }
            manager.reset();
            RestoreApplicationProxy();
            cdrc::testsupport::SpinEventLoop(10ms);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

}  // namespace
