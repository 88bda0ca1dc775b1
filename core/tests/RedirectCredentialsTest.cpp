// A credential the caller put in a request header is meant for the server it
// asked: a redirect to another origin (another host, port or scheme) never
// carries it there. Qt's own engine re-sends every header the caller set to
// wherever a redirect points; this table shows both side by side.

#include "cdrc/ReplyGuards.h"

#include "FinishedReply.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace std::chrono_literals;
using cdrc::testsupport::Await;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::FinishedReply;
using cdrc::testsupport::HttpRequestRecord;

namespace {

// Every header in which a caller of this program sends a credential, and
// one that carries none.
const std::pair<QByteArray, QByteArray> kCredentials[] = {
    {"Authorization", "Bearer sign-on-token"},
    {"Proxy-Authorization", "Basic cHJveHk6cGFzcw=="},
    {"Cookie", "session=s3cret"},
    {"token", "rest-session-token"},
    {"X-Vault-Token", "key-service-token"},
    {"X-Sentry-Auth", "Sentry sentry_key=0123456789abcdef"},
};
// The control header: it must arrive in every case, which shows that credentials are removed by
// name and not by dropping all the caller's headers.
const std::pair<QByteArray, QByteArray> kPlainHeader{"X-Request-Id", "r-1"};

// One row of the table. The target picks the server that the redirect points to, and the name
// labels a failure in the trace.
struct RedirectCase {
    const char* name;
    int status;
    QByteArray method;
    enum Target { kSameOrigin, kOtherPort, kOtherHost } target;
};

// Runs eight redirects through two managers, sixteen exchanges in all. Qt's engine goes first in
// each pair as the control: the credentials do arrive there, so their absence with this client is
// its own doing and not the server's.
TEST(RedirectCredentialsTest, NoCredentialFollowsARedirectToAnotherOrigin) {
    const RedirectCase cases[] = {
        {"SameOrigin302", 302, "GET", RedirectCase::kSameOrigin},
        {"SameOrigin307Post", 307, "POST", RedirectCase::kSameOrigin},
        {"OtherPort302", 302, "GET", RedirectCase::kOtherPort},
        {"OtherPort308Post", 308, "POST", RedirectCase::kOtherPort},
        {"OtherHost301", 301, "GET", RedirectCase::kOtherHost},
        {"OtherHost302", 302, "GET", RedirectCase::kOtherHost},
        {"OtherHost303Post", 303, "POST", RedirectCase::kOtherHost},
        {"OtherHost307Post", 307, "POST", RedirectCase::kOtherHost},
    };
    FakeHttpServer origin;
    FakeHttpServer otherPort;
    FakeHttpServer otherHost{QHostAddress(QStringLiteral("127.0.0.2"))};
    for (FakeHttpServer* server : {&origin, &otherPort, &otherHost}) {
        server->Route("GET", QStringLiteral("/land"), FakeReply::Raw("landed"));
        // Echoes the body, so the reply shows whether the redirect kept the POST or turned it into
        // a GET.
        server->Route("POST", QStringLiteral("/land"),
                      [](const HttpRequestRecord& r) { return FakeReply::Raw("landed " + r.body); });
    }
    for (const RedirectCase& c : cases) {
        FakeHttpServer* landing = c.target == RedirectCase::kSameOrigin  ? &origin
                                  : c.target == RedirectCase::kOtherPort ? &otherPort
                                                                         : &otherHost;
        // Set again for each case, because the method, the status and the destination all change.
        origin.Route(c.method, QStringLiteral("/start"),
                     FakeReply::Redirect(landing->Url(QStringLiteral("/land")), c.status));
        for (const bool qtsEngine : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (qtsEngine ? ", Qt's engine" : ", this client"));
            // The servers are shared by all the cases, so requests left from an earlier run would
            // break the count of one below.
            landing->ClearRequests();
            // A fresh manager for each run, so that no connection or cookie from the run before
            // can affect this one.
            std::unique_ptr<QNetworkAccessManager> manager =
                qtsEngine ? std::make_unique<QNetworkAccessManager>()
                          : std::make_unique<cdrc::net::GuardedNetworkAccessManager>();
            QNetworkRequest request(origin.Url(QStringLiteral("/start")));
            for (const auto& [name, value] : kCredentials) {
                request.setRawHeader(name, value);
            }
            request.setRawHeader(kPlainHeader.first, kPlainHeader.second);
            const FinishedReply out =
                Await(c.method == "POST" ? manager->post(request, QByteArray("a=1")) : manager->get(request));
            EXPECT_EQ(out.error, QNetworkReply::NoError) << out;
            // 307 and 308 repeat the method and body, so a POST lands as "landed a=1". After a 303
            // the POST becomes a GET without a body, and the reply is plain "landed".
            EXPECT_EQ(out.body, c.status == 307 || c.status == 308 ? QByteArray("landed a=1") : QByteArray("landed"));
            const QList<HttpRequestRecord> landed = landing->RequestsTo(QStringLiteral("/land"));
            // Has to be an ASSERT, since the checks below index the first element.
            ASSERT_EQ(landed.size(), 1);
            // Qt's engine sends every header on; this client only to the same origin.
            const bool sent = qtsEngine || c.target == RedirectCase::kSameOrigin;
            // For OtherPort302 the Authorization value is expected from Qt's engine and an empty
            // one from this client; for SameOrigin302 both must deliver it.
            for (const auto& [name, value] : kCredentials) {
                EXPECT_EQ(landed[0].Header(name), sent ? value : QByteArray()) << name.toStdString();
            }
            EXPECT_EQ(landed[0].Header(kPlainHeader.first), kPlainHeader.second);
            // The manager goes first, then the loop runs so its connections can wind down.
            // Deferred deletions are sent explicitly because spinning the loop alone need not
            // deliver them.
            manager.reset();
            cdrc::testsupport::SpinEventLoop(10ms);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

// Cookies of the manager's own jar still go where the jar says: to the
// origin that set them, and not to the other one.
TEST(RedirectCredentialsTest, TheJarsCookiesStayWithTheirOrigin) {
    FakeHttpServer origin;
    // A different host and not merely a different port, because cookies are matched by host and
    // path and take no account of the port.
    FakeHttpServer other{QHostAddress(QStringLiteral("127.0.0.2"))};
    // Without a Domain attribute the cookie belongs to this host alone. Path=/ makes it match
    // every path used here, so only the host can keep it from /land.
    origin.Route("GET", QStringLiteral("/set"), FakeReply::Raw("set").WithHeader("Set-Cookie", "jar=kept; Path=/"));
    origin.Route("GET", QStringLiteral("/start"), FakeReply::Redirect(other.Url(QStringLiteral("/land")), 302));
    other.Route("GET", QStringLiteral("/land"), FakeReply::Redirect(origin.Url(QStringLiteral("/back")), 302));
    origin.Route("GET", QStringLiteral("/back"), FakeReply::Raw("back"));
    cdrc::net::GuardedNetworkAccessManager manager;
    // Must finish before the next request starts, as the jar holds the cookie only once this reply
    // has arrived.
    Await(manager.get(QNetworkRequest(origin.Url(QStringLiteral("/set")))));
    // The chain runs from /start on the origin to /land on the other host and home to /back. A
    // body of "back" proves that every hop was made, so the missing cookie at /land is not just a
    // missing request.
    EXPECT_EQ(Await(manager.get(QNetworkRequest(origin.Url(QStringLiteral("/start"))))).body, QByteArray("back"));
    EXPECT_EQ(origin.RequestsTo(QStringLiteral("/start")).value(0).Header("Cookie"), QByteArray("jar=kept"));
    EXPECT_FALSE(other.RequestsTo(QStringLiteral("/land")).value(0).HasHeader("Cookie"));
    // The cookie is chosen anew at each hop: it is left out at the other host and returns once the
    // chain is back at the origin.
    EXPECT_EQ(origin.RequestsTo(QStringLiteral("/back")).value(0).Header("Cookie"), QByteArray("jar=kept"));
}

}  // namespace
