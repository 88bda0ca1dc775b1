// The program's network access manager answers as Qt's own does where its
// callers look (status, headers, body, errors and their texts, redirects by
// policy, cookies, other schemes), and differs where Qt's engine has no
// bound: a header section past its cap ends the reply as too large and its
// connection closed, and an abort closes the connection at once, after which
// the same manager reaches the next server.

#include "cdrc/ReplyGuards.h"

#include "FinishedReply.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace std::chrono_literals;
using cdrc::net::GuardedNetworkAccessManager;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::WaitUntil;

namespace {

using Finished = cdrc::testsupport::FinishedReply;
using cdrc::testsupport::Await;

// The fixture holds one server and one manager per test. Its members are public because the case
// table reaches them through a reference to the fixture itself, and a test body, being a derived
// class, could not use protected members that way.
class GuardedNetworkAccessManagerTest : public ::testing::Test {
public:
    // Deletions asked for with deleteLater are carried out here, while the manager and server
    // still exist. Spinning the loop alone need not do it: Qt holds back a DeferredDelete event
    // posted outside a running event loop, so these are sent explicitly, with a null receiver to
    // cover every object of the thread.
    void TearDown() override {
        cdrc::testsupport::SpinEventLoop(20ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QNetworkRequest Request(const QString& path) const { return QNetworkRequest(server_.Url(path)); }

    // Declared before the manager, so it is destroyed after it: the manager's connections go while
    // their server is still there.
    FakeHttpServer server_;
    GuardedNetworkAccessManager manager_;
};

TEST_F(GuardedNetworkAccessManagerTest, AnswersAsQtDoes) {
    // Each row sends one request and lists what the finished reply must show. A status of 0 stands
    // for a reply without an HTTP status, as for a refused connection or a data URL.
    struct Case {
        const char* name;
        std::function<QNetworkReply*(GuardedNetworkAccessManagerTest&)> send;
        QNetworkReply::NetworkError error;
        QString errorText;  // empty: not compared
        int status;
        QByteArray body;
    };
    server_.Route("GET", QStringLiteral("/text"), FakeReply::Raw("hello", 200, "text/plain"));
    server_.Route("GET", QStringLiteral("/chunked"), FakeReply::Generated(100000, false));
    server_.Route("GET", QStringLiteral("/missing"), FakeReply::Raw("no such page", 404, "text/plain"));
    // A 303 turns the POST into a GET, so the case must end with the "hello" of the GET route. The
    // 307 below keeps method and body instead; since /echo is routed for PUT and returns what it
    // received, "payload" can only come back if both survived the redirect.
    server_.Route("POST", QStringLiteral("/form"), FakeReply::Redirect(server_.Url(QStringLiteral("/text")), 303));
    server_.Route("PUT", QStringLiteral("/kept"), FakeReply::Redirect(server_.Url(QStringLiteral("/echo")), 307));
    server_.Route("PUT", QStringLiteral("/echo"), [](const HttpRequestRecord& r) { return FakeReply::Raw(r.body); });
    // The HEAD route has a body on purpose: the client must still report status 200 with an empty
    // one.
    server_.Route("HEAD", QStringLiteral("/text"), FakeReply::Raw("never sent", 200, "text/plain"));
    // A server's own request for credentials is not answered (README).
    server_.Route("GET", QStringLiteral("/private"),
                  FakeReply::Raw("who are you", 401, "text/plain").WithHeader("WWW-Authenticate", "Basic realm=\"x\""));
    // Counts how often the manager asks for credentials. It must still be 0 after the 401 case,
    // which ends as an ordinary error with its body readable.
    int asked = 0;
    QObject::connect(&manager_, &QNetworkAccessManager::authenticationRequired, [&asked] { ++asked; });
    // Qt puts the full URL in its error text, so the expected text is built from the server's
    // address in this run.
    const QString url = server_.Url(QStringLiteral("/missing")).toString();
    const Case cases[] = {
        {"Body", [](auto& t) { return t.manager_.get(t.Request(QStringLiteral("/text"))); }, QNetworkReply::NoError,
         QString(), 200, "hello"},
        {"ChunkedBody", [](auto& t) { return t.manager_.get(t.Request(QStringLiteral("/chunked"))); },
         QNetworkReply::NoError, QString(), 200, QByteArray(100000, 'x')},
        {"NotFound", [](auto& t) { return t.manager_.get(t.Request(QStringLiteral("/missing"))); },
         QNetworkReply::ContentNotFoundError,
         QStringLiteral("Error transferring %1 - server replied: Not Found").arg(url), 404, "no such page"},
        {"PostSeeOtherBecomesGet",
         [](auto& t) { return t.manager_.post(t.Request(QStringLiteral("/form")), QByteArray("a=1")); },
         QNetworkReply::NoError, QString(), 200, "hello"},
        {"PutTemporaryRedirectKeepsItsBody",
         [](auto& t) { return t.manager_.put(t.Request(QStringLiteral("/kept")), QByteArray("payload")); },
         QNetworkReply::NoError, QString(), 200, "payload"},
        {"HeadHasNoBody", [](auto& t) { return t.manager_.head(t.Request(QStringLiteral("/text"))); },
         QNetworkReply::NoError, QString(), 200, ""},
        {"Unauthorized", [](auto& t) { return t.manager_.get(t.Request(QStringLiteral("/private"))); },
         QNetworkReply::AuthenticationRequiredError, QString(), 401, "who are you"},
        {"RefusedConnection",
         [](auto& t) { return t.manager_.get(QNetworkRequest(QUrl(FakeHttpServer::RefusingUrl()))); },
         QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused"), 0, ""},
        {"DataScheme", [](auto& t) { return t.manager_.get(QNetworkRequest(QUrl(QStringLiteral("data:,plain")))); },
         QNetworkReply::NoError, QString(), 0, "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished out = Await(c.send(*this));
        // The reply's own text is printed on a mismatch, since the bare error number says little
        // about what happened.
        EXPECT_EQ(out.error, c.error) << out.errorText.toStdString();
        if (!c.errorText.isEmpty()) {
            EXPECT_EQ(out.errorText, c.errorText);
        }
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.body, c.body);
    }
    EXPECT_EQ(asked, 0);
    // Exactly one request may reach /echo, and as a PUT: a repeated upload or a change to GET
    // would show here even if the body looked right.
    const QList<HttpRequestRecord> echoed = server_.RequestsTo(QStringLiteral("/echo"));
    ASSERT_EQ(echoed.size(), 1);
    EXPECT_EQ(echoed[0].method, QByteArray("PUT"));
    // This covers the redirect hops as well as the final requests. HEAD is exempt from the
    // completeness check because its routed body is not sent. The refused and data cases leave no
    // record on this server.
    for (const HttpRequestRecord& record : server_.Requests()) {
        EXPECT_EQ(record.version, QByteArray("HTTP/1.1")) << record.path.toStdString();
        EXPECT_TRUE(record.replyComplete || record.method == "HEAD") << record.path.toStdString();
    }
}

TEST_F(GuardedNetworkAccessManagerTest, RedirectsFollowTheirPolicy) {
    // A second server is a different origin, which the same-origin refusal below depends on.
    FakeHttpServer other;
    other.Route("GET", QStringLiteral("/elsewhere"), FakeReply::Raw("moved"));
    server_.Route("GET", QStringLiteral("/away"), FakeReply::Redirect(other.Url(QStringLiteral("/elsewhere")), 302));

    // This request sets no policy, so it shows the manager's default: the redirect is followed,
    // the reply reports the final URL and one redirect is counted.
    const Finished followed = Await(manager_.get(Request(QStringLiteral("/away"))));
    EXPECT_EQ(followed.body, QByteArray("moved"));
    EXPECT_EQ(followed.url, other.Url(QStringLiteral("/elsewhere")));
    EXPECT_EQ(followed.redirected, 1);

    QNetworkRequest sameOrigin = Request(QStringLiteral("/away"));
    sameOrigin.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    const Finished refused = Await(manager_.get(sameOrigin));
    EXPECT_EQ(refused.error, QNetworkReply::InsecureRedirectError);

    // With the manual policy the 302 itself is the result, and its target is left for the caller
    // to read.
    QNetworkRequest manual = Request(QStringLiteral("/away"));
    manual.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const Finished shown = Await(manager_.get(manual));
    EXPECT_EQ(shown.status, 302);
    EXPECT_EQ(shown.redirectTarget.toUrl(), other.Url(QStringLiteral("/elsewhere")));

    QNetworkRequest limited = Request(QStringLiteral("/away"));
    // With a limit of 0 the first redirect is already one too many.
    limited.setMaximumRedirectsAllowed(0);
    EXPECT_EQ(Await(manager_.get(limited)).error, QNetworkReply::TooManyRedirectsError);
    // Of the four requests to /away only the first may arrive at the other server. The refused,
    // manual and limited ones must stop before contacting it.
    EXPECT_EQ(other.RequestsTo(QStringLiteral("/elsewhere")).size(), 1);
}

TEST_F(GuardedNetworkAccessManagerTest, CookiesGoBackToTheirServer) {
    // The two cookies come in separate Set-Cookie headers, so a client that kept just the last
    // header of a name, or joined them wrongly, would lose one.
    server_.Route("GET", QStringLiteral("/set"),
                  FakeReply::Raw("set")
                      .WithHeader("Set-Cookie", "session=abc; Path=/")
                      .WithHeader("Set-Cookie", "theme=dark; Path=/"));
    server_.Route("GET", QStringLiteral("/use"), FakeReply::Raw("used"));
    Await(manager_.get(Request(QStringLiteral("/set"))));
    Await(manager_.get(Request(QStringLiteral("/use"))));
    const QList<HttpRequestRecord> uses = server_.RequestsTo(QStringLiteral("/use"));
    ASSERT_EQ(uses.size(), 1);
    // Only the presence of both cookies is checked, not their order within the Cookie header.
    const QByteArray cookie = uses[0].Header("Cookie");
    EXPECT_TRUE(cookie.contains("session=abc")) << cookie.toStdString();
    EXPECT_TRUE(cookie.contains("theme=dark")) << cookie.toStdString();
}

// A header value that would end its header and start another is never sent.
TEST_F(GuardedNetworkAccessManagerTest, HeaderThatIsNoHeaderLineIsRefusedUnsent) {
    QNetworkRequest request = Request(QStringLiteral("/text"));
    request.setRawHeader("X-Token", "abc\r\nX-Injected: 1");
    EXPECT_EQ(Await(manager_.get(request)).error, QNetworkReply::ProtocolInvalidOperationError);
    EXPECT_EQ(server_.RequestCount(), 0);
}

// Whatever ends a reply early (an endless header section past its cap, an
// abort, Qt's own no-progress time-out) closes its connection at once, and
// the same manager then reaches a healthy server.
TEST_F(GuardedNetworkAccessManagerTest, AReplyEndedEarlyClosesItsConnection) {
    // All three cases end with the same error code, so tooLarge is what tells the cap from an
    // abort or a time-out. The end function runs once the request has arrived and is empty where
    // the reply must end by itself.
    struct Case {
        const char* name;
        FakeReply reply;
        std::function<void(QNetworkReply*)> end;
        QNetworkReply::NetworkError error;
        bool tooLarge;
    };
    const Case cases[] = {
        {"EndlessHeaderSection", FakeReply::EndlessHeaders(), [](QNetworkReply*) {},
         QNetworkReply::OperationCanceledError, true},
        {"AbortedWhileSilent", FakeReply::Silent(), [](QNetworkReply* reply) { reply->abort(); },
         QNetworkReply::OperationCanceledError, false},
        {"NoProgress", FakeReply::Silent(), [](QNetworkReply*) {}, QNetworkReply::OperationCanceledError, false},
    };
    FakeHttpServer healthy;
    healthy.Route("GET", QStringLiteral("/ok"), FakeReply::Raw("fine"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case keeps the request and reply index at 0, while the healthy server
        // and the manager are shared by all cases.
        FakeHttpServer hostile;
        hostile.Route("GET", QStringLiteral("/x"), c.reply);
        QNetworkRequest request(hostile.Url(QStringLiteral("/x")));
        // A transfer time-out of 0 switches it off, so the endless header section can end only at
        // its cap and the aborted case only through its abort.
        request.setTransferTimeout(std::string(c.name) == "NoProgress" ? 300 : 0);
        QNetworkReply* reply = manager_.get(request);
        // Without this wait the abort could come before the server has the request, and there
        // would be no reply whose closing could be observed.
        ASSERT_TRUE(hostile.WaitForRequests(1));
        c.end(reply);
        const Finished out = Await(reply);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.tooLarge, c.tooLarge);
        // The server must see the end of the connection before its record is read, or
        // clientClosedEarly might not be set yet.
        ASSERT_TRUE(hostile.WaitForReplyEnd(0));
        const HttpRequestRecord record = hostile.Requests().value(0);
        EXPECT_TRUE(record.clientClosedEarly);
        EXPECT_LT(record.replyHeaderBytesSent, cdrc::testsupport::kEndlessBytes);
        EXPECT_EQ(Await(manager_.get(QNetworkRequest(healthy.Url(QStringLiteral("/ok"))))).body, QByteArray("fine"));
    }
}

// The no-progress time-out counts body bytes, as Qt's engine counts them: a
// header section that trickles in a byte at a time does not hold the reply
// open for as long as the server likes.
TEST_F(GuardedNetworkAccessManagerTest, HeaderBytesAreNoProgress) {
    // One byte every 100 ms is about 15 bytes in the 1500 ms allowed. If header bytes counted as
    // progress, each would restart the time-out and the reply would go on far longer.
    FakeReply trickle;
    trickle.generatedHeaderBytes = cdrc::net::kMaxReplyHeaderBytes;
    trickle.pieceBytes = 1;
    trickle.pieceInterval = 100ms;
    server_.Route("GET", QStringLiteral("/trickle"), trickle);
    QNetworkRequest request = Request(QStringLiteral("/trickle"));
    request.setTransferTimeout(1500);
    const Finished out = Await(manager_.get(request));
    EXPECT_EQ(out.error, QNetworkReply::OperationCanceledError) << out;
    EXPECT_FALSE(out.tooLarge);
    ASSERT_TRUE(server_.WaitForReplyEnd(0));
    const HttpRequestRecord record = server_.Requests().value(0);
    EXPECT_TRUE(record.clientClosedEarly);
    // The tenth leaves ample room for timer delays yet still shows that the reply ended long
    // before the header section did.
    EXPECT_LT(record.replyHeaderBytesSent, cdrc::net::kMaxReplyHeaderBytes / 10);
}

// The no-progress time-out never ends a reply before its time: the reply
// that reports "no progress for N ms" has run at least N ms. A coarse timer
// may fire up to 5 % early; these requests start where a coarse timer of
// their intervals rounds its time down, so that one would show here.
TEST_F(GuardedNetworkAccessManagerTest, NoProgressNeverEndsAReplyBeforeItsTime) {
    server_.Route("GET", QStringLiteral("/silent"), FakeReply::Silent());
    // The wait picks a start 100 to 149 ms into a second of the monotonic clock. From 120 ms, say,
    // the 1000 ms request is due at 1120 ms, and a timer 5 % early could fire at 1070 ms.
    ASSERT_TRUE(WaitUntil([] {
        const qint64 intoTheSecond = QDeadlineTimer::current().deadline() % 1000;
        return intoTheSecond >= 100 && intoTheSecond < 150;
    }));
    struct Timed {
        explicit Timed(int ms) : timeout(ms) {}
        int timeout;
        QNetworkReply* reply = nullptr;
        QElapsedTimer since;
        // Stays -1 until the finished handler stores the elapsed time, so any value from 0 up
        // means the reply has ended.
        qint64 endedAfterNs = -1;
    };
    // Both requests run side by side, so the test lasts about as long as the longer one. The array
    // must stay in place, since each handler keeps a reference to its element.
    Timed timed[] = {Timed(1000), Timed(2000)};
    for (Timed& t : timed) {
        QNetworkRequest request = Request(QStringLiteral("/silent"));
        request.setTransferTimeout(t.timeout);
        // The clock starts before the request is sent, so the measured time is at least the
        // reply's own running time.
        t.since.start();
        t.reply = manager_.get(request);
        QObject::connect(t.reply, &QNetworkReply::finished, t.reply, [&t] { t.endedAfterNs = t.since.nsecsElapsed(); });
    }
    for (Timed& t : timed) {
        SCOPED_TRACE(t.timeout);
        ASSERT_TRUE(WaitUntil([&t] { return t.endedAfterNs >= 0; }));
        EXPECT_EQ(t.reply->error(), QNetworkReply::OperationCanceledError);
        EXPECT_EQ(cdrc::net::TransportErrorText(t.reply),
                  QStringLiteral("no progress for %1 ms, request given up").arg(t.timeout));
        // The product is computed in 64 bits because 2000 ms is already 2,000,000,000 ns, close to
        // the limit of a 32-bit int.
        EXPECT_GE(t.endedAfterNs, qint64(t.timeout) * 1000000) << t.endedAfterNs / 1000000 << " ms";
        t.reply->deleteLater();
    }
}

}  // namespace
