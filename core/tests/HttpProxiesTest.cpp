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

}  // namespace
