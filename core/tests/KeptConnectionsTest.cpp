// One manager keeps its connections alive and reuses them, as Qt's own
// engine does, but never a connection whose reply was not read whole and
// framed: nothing an earlier reply left on a connection (its unread rest,
// bytes past its end, a trust decision of its handshake) reaches a later
// request. As with Qt's engine, a server gets at most six connections of a
// manager at once: further requests to it wait for one, and end as any
// reply ends however they end while they wait.

#include "cdrc/ReplyGuards.h"

#include "FinishedReply.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/LeakCheckedExit.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/TestTls.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using cdrc::net::GuardedNetworkAccessManager;
using cdrc::testsupport::Await;
using cdrc::testsupport::EndTestChild;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::FinishedReply;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::TestCertificateAuthority;
using cdrc::testsupport::WaitUntil;

namespace {

class KeptConnectionsTest : public ::testing::Test {
protected:
    void TearDown() override {
        cdrc::testsupport::SpinEventLoop(20ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static QSslConfiguration Trusting(const QSslCertificate& ca) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(tls.caCertificates() << ca);
        return tls;
    }

    static QNetworkRequest Request(const QUrl& url, const std::optional<QSslConfiguration>& tls = std::nullopt) {
        QNetworkRequest request(url);
        if (tls) {
            request.setSslConfiguration(*tls);
        }
        return request;
    }

    GuardedNetworkAccessManager manager_;
};

// The requests of a sign-in and a sync pass, one after another: Qt's engine
// sends them all on one connection, and so does this client, in the clear
// and over TLS.
TEST_F(KeptConnectionsTest, RequestsInTurnShareOneConnectionAsWithQtsEngine) {
    const TestCertificateAuthority& ca = TestCertificateAuthority::Shared();
    for (const bool tls : {false, true}) {
        for (const bool qtsEngine : {true, false}) {
            SCOPED_TRACE(std::string(tls ? "https, " : "http, ") + (qtsEngine ? "Qt's engine" : "this client"));
            auto server = tls ? std::make_unique<FakeHttpServer>(ca.IssueLoopbackServer().ServerConfiguration())
                              : std::make_unique<FakeHttpServer>();
            server->Route("GET", QStringLiteral("/a"), FakeReply::Raw("first"));
            server->Route("POST", QStringLiteral("/b"),
                          [](const HttpRequestRecord& r) { return FakeReply::Raw("got " + r.body); });
            server->Route("GET", QStringLiteral("/c"), FakeReply::Generated(300000, false));
            server->Route("HEAD", QStringLiteral("/a"), FakeReply::Raw("first"));
            std::unique_ptr<QNetworkAccessManager> manager =
                qtsEngine ? std::make_unique<QNetworkAccessManager>() : std::make_unique<GuardedNetworkAccessManager>();
            const std::optional<QSslConfiguration> config =
                tls ? std::optional<QSslConfiguration>(Trusting(ca.Certificate())) : std::nullopt;
            auto request = [&](const char* path) {
                QNetworkRequest r = Request(server->Url(QString::fromLatin1(path)), config);
                r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
                return r;
            };
            EXPECT_EQ(Await(manager->get(request("/a"))).body, QByteArray("first"));
            EXPECT_EQ(Await(manager->post(request("/b"), QByteArray("x=1"))).body, QByteArray("got x=1"));
            EXPECT_EQ(Await(manager->get(request("/c"))).body, QByteArray(300000, 'x'));
            EXPECT_EQ(Await(manager->head(request("/a"))).status, 200);
            EXPECT_EQ(Await(manager->get(request("/a"))).body, QByteArray("first"));
            EXPECT_EQ(server->RequestCount(), 5);
            EXPECT_EQ(server->ConnectionCount(), 1);
            manager.reset();
        }
    }
}

// What a reply may leave behind on its connection, and what ends it. After
// each, the same manager asks the same server again and gets exactly its own
// reply, on a new connection unless the earlier reply was framed and read
// whole.
TEST_F(KeptConnectionsTest, AConnectionIsReusedOnlyAfterAReplyReadWholeAndFramed) {
    struct Case {
        const char* name;
        FakeReply reply;
        cdrc::net::ReplyLimits limits;
        bool abortOnFirstBytes;
        QNetworkReply::NetworkError error;
        QByteArray body = {};  // what the caller reads of a reply that ends well
        bool reused = false;
    };
    const QByteArray smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nforeign";
    const Case cases[] = {
        {"EndlessBodyPastItsCap", FakeReply::Endless(), {1 << 20, 0ms}, false, QNetworkReply::OperationCanceledError},
        {"HeaderSectionPastItsCap",
         FakeReply::EndlessHeaders(),
         {1 << 20, 0ms},
         false,
         QNetworkReply::OperationCanceledError},
        {"AbortedMidBody",
         FakeReply::Generated(8 << 20, true, 20ms),
         {16 << 20, 0ms},
         true,
         QNetworkReply::OperationCanceledError},
        {"ShortOfItsLength",
         FakeReply::Raw(QByteArray(50, 's')).WithHeader("Content-Length", "100"),
         {1 << 20, 500ms},
         false,
         QNetworkReply::OperationCanceledError},
        {"BytesPastItsEnd",
         FakeReply::Raw("abc" + smuggled).WithHeader("Content-Length", "3"),
         {1 << 20, 0ms},
         false,
         QNetworkReply::NoError,
         "abc"},
        {"TheServerSaysClose",
         FakeReply::Raw("bye").WithHeader("Connection", "close"),
         {1 << 20, 0ms},
         false,
         QNetworkReply::NoError,
         "bye"},
        {"MalformedFraming",
         FakeReply::Raw("abc").WithHeader("Content-Length", "3, 4"),
         {1 << 20, 0ms},
         false,
         QNetworkReply::ProtocolFailure},
        {"AnErrorStatusReadWhole",
         FakeReply::Raw("gone", 410),
         {1 << 20, 0ms},
         false,
         QNetworkReply::ContentGoneError,
         "gone",
         true},
        {"ChunkedReadWhole",
         FakeReply::Generated(200000, false),
         {1 << 20, 0ms},
         false,
         QNetworkReply::NoError,
         QByteArray(200000, 'x'),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.Route("GET", QStringLiteral("/first"), c.reply);
        server.Route("GET", QStringLiteral("/next"), FakeReply::Raw("next"));
        QNetworkReply* first = manager_.get(Request(server.Url(QStringLiteral("/first"))));
        if (c.abortOnFirstBytes) {
            QObject::connect(first, &QNetworkReply::readyRead, first, [first] { first->abort(); });
        }
        cdrc::net::WatchReply(first, c.limits, first);
        const FinishedReply out = Await(first);
        EXPECT_EQ(out.error, c.error) << out;
        if (c.error == QNetworkReply::NoError || !c.body.isEmpty()) {
            EXPECT_EQ(out.body, c.body);
        }

        const FinishedReply next = Await(manager_.get(Request(server.Url(QStringLiteral("/next")))));
        EXPECT_EQ(next.error, QNetworkReply::NoError) << next;
        EXPECT_EQ(next.body, QByteArray("next"));
        const QList<HttpRequestRecord> records = server.Requests();
        ASSERT_EQ(records.size(), 2);
        EXPECT_EQ(records[0].connection == records[1].connection, c.reused);
    }
}

// A kept connection that the server closes while it waits is dropped; one it
// closes just as a request arrives, before a byte of the reply, carries the
// request again on a new connection, once, as Qt's engine does. A new
// connection closed that way is a failure as before.
TEST_F(KeptConnectionsTest, AKeptConnectionClosedUnansweredSendsTheRequestAgainOnce) {
    for (const bool qtsEngine : {true, false}) {
        SCOPED_TRACE(qtsEngine ? "Qt's engine" : "this client");
        std::unique_ptr<QNetworkAccessManager> manager =
            qtsEngine ? std::make_unique<QNetworkAccessManager>() : std::make_unique<GuardedNetworkAccessManager>();
        FakeHttpServer server;
        server.Route("GET", QStringLiteral("/x"), FakeReply::Raw("fine"));
        server.Route("POST", QStringLiteral("/y"), FakeReply::Raw("posted"));
        EXPECT_EQ(Await(manager->get(QNetworkRequest(server.Url(QStringLiteral("/x"))))).body, QByteArray("fine"));
        server.Enqueue("POST", QStringLiteral("/y"), FakeReply::Dropped());
        const FinishedReply again = Await(manager->post(QNetworkRequest(server.Url(QStringLiteral("/y"))), "a=1"));
        EXPECT_EQ(again.body, QByteArray("posted")) << again;
        EXPECT_EQ(server.RequestsTo(QStringLiteral("/y")).size(), 2);
        EXPECT_EQ(server.ConnectionCount(), 2);
    }
    FakeHttpServer fresh;
    fresh.Route("GET", QStringLiteral("/x"), FakeReply::Dropped());
    EXPECT_EQ(Await(manager_.get(QNetworkRequest(fresh.Url(QStringLiteral("/x"))))).error,
              QNetworkReply::RemoteHostClosedError);
    EXPECT_EQ(fresh.RequestCount(), 1);
}

// The pool is bounded: a server gets no more than six connections, which
// ten requests at once share, all six kept idle after; and a server that
// says how long it keeps an idle connection is believed up to the pool's
// own idle time.
TEST_F(KeptConnectionsTest, IdleConnectionsAreBoundedInNumberAndTime) {
    FakeHttpServer server;
    server.Route("GET", QStringLiteral("/slow"), FakeReply::Raw("s").WithDelay(300ms));
    std::vector<QNetworkReply*> replies;
    for (int i = 0; i < 10; ++i) {
        replies.push_back(manager_.get(QNetworkRequest(server.Url(QStringLiteral("/slow")))));
    }
    for (QNetworkReply* reply : replies) {
        EXPECT_EQ(Await(reply).body, QByteArray("s"));
    }
    EXPECT_EQ(server.ConnectionCount(), 6);
    EXPECT_EQ(manager_.IdleConnectionCount(), 6);

    GuardedNetworkAccessManager other;
    FakeHttpServer hinting;
    hinting.Route("GET", QStringLiteral("/short"), FakeReply::Raw("a").WithHeader("Keep-Alive", "timeout=1"));
    hinting.Route("GET", QStringLiteral("/long"), FakeReply::Raw("b").WithHeader("Keep-Alive", "timeout=30, max=5"));
    // A time past any that milliseconds can count: the pool's own applies.
    hinting.Route("GET", QStringLiteral("/endless"),
                  FakeReply::Raw("c").WithHeader("Keep-Alive", "timeout=9223372036854775807"));
    Await(other.get(QNetworkRequest(hinting.Url(QStringLiteral("/short")))));
    EXPECT_EQ(other.IdleConnectionCount(), 0);  // a second is no time to reuse it safely
    Await(other.get(QNetworkRequest(hinting.Url(QStringLiteral("/long")))));
    EXPECT_EQ(other.IdleConnectionCount(), 1);
    EXPECT_EQ(Await(other.get(QNetworkRequest(hinting.Url(QStringLiteral("/endless"))))).body, QByteArray("c"));
    EXPECT_EQ(other.IdleConnectionCount(), 1);
}

// 200 requests at once to one server: it never has more than six
// connections of the manager open at once, and every request ends well, as
// with Qt's engine.
TEST_F(KeptConnectionsTest, AtMostSixConnectionsToAServerAtOnceAsWithQtsEngine) {
    for (const bool qtsEngine : {true, false}) {
        SCOPED_TRACE(qtsEngine ? "Qt's engine" : "this client");
        FakeHttpServer server;
        server.Route("GET", QStringLiteral("/r"), FakeReply::Raw("r").WithDelay(10ms));
        std::unique_ptr<QNetworkAccessManager> manager =
            qtsEngine ? std::make_unique<QNetworkAccessManager>() : std::make_unique<GuardedNetworkAccessManager>();
        std::vector<QNetworkReply*> replies;
        for (int i = 0; i < 200; ++i) {
            replies.push_back(manager->get(QNetworkRequest(server.Url(QStringLiteral("/r")))));
        }
        int fine = 0;
        for (QNetworkReply* reply : replies) {
            const FinishedReply out = Await(reply);
            fine += out.error == QNetworkReply::NoError && out.body == "r" ? 1 : 0;
        }
        EXPECT_EQ(fine, 200);
        EXPECT_EQ(server.RequestCount(), 200);
        EXPECT_EQ(server.MostOpenConnections(), 6);
        manager.reset();
        cdrc::testsupport::SpinEventLoop(10ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// 400 requests at once in a process that may hold 256 descriptors: each
// waits for a connection rather than taking a descriptor of its own, so
// all of them end well, as with Qt's engine.
[[noreturn]] void ManyRequestsUnderADescriptorLimit(TempDir& made) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    QStringList failures;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        failures << QStringLiteral("cannot lower the descriptor limit");
    }
    for (const bool qtsEngine : {true, false}) {
        const QString engine = qtsEngine ? QStringLiteral("Qt's engine") : QStringLiteral("this client");
        FakeHttpServer server;
        server.Route("GET", QStringLiteral("/r"), FakeReply::Raw("r"));
        std::unique_ptr<QNetworkAccessManager> manager =
            qtsEngine ? std::make_unique<QNetworkAccessManager>() : std::make_unique<GuardedNetworkAccessManager>();
        std::vector<QNetworkReply*> replies;
        for (int i = 0; i < 400; ++i) {
            replies.push_back(manager->get(QNetworkRequest(server.Url(QStringLiteral("/r")))));
        }
        if (!WaitUntil([&] {
                return std::all_of(replies.begin(), replies.end(), [](QNetworkReply* r) { return r->isFinished(); });
            })) {
            failures << engine + QStringLiteral(": not every request ended");
        }
        int failed = 0;
        QString first;
        for (QNetworkReply* reply : replies) {
            if (reply->isFinished() && reply->error() == QNetworkReply::NoError && reply->readAll() == "r") {
                continue;
            }
            if (failed++ == 0) {
                first = reply->errorString();
            }
        }
        if (failed > 0) {
            failures << QStringLiteral("%1: %2 of 400 requests failed, the first with \"%3\"")
                            .arg(engine)
                            .arg(failed)
                            .arg(first);
        }
        manager.reset();
    }
    EndTestChild(failures, made);
}

TEST_F(KeptConnectionsTest, ManyRequestsAtOnceUnderADescriptorLimitAllEndWell) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(ManyRequestsUnderADescriptorLimit(dir), ::testing::ExitedWithCode(0), "");
}

// Six replies that never come hold every connection to a server. Further
// requests to it wait (they never reach it) while a request to another
// server goes at once; a waiting request that is aborted, or whose deadline
// passes, ends once as any reply ends, and one that still waits goes as soon
// as a connection frees, whether its reply was aborted or deleted.
TEST_F(KeptConnectionsTest, ARequestWaitsForAConnectionOfItsOwnServerOnly) {
    FakeHttpServer busy;
    for (const char* path : {"/silent", "/first", "/second"}) {
        busy.Route("GET", QString::fromLatin1(path), FakeReply::Silent());
    }
    busy.Route("GET", QStringLiteral("/ok"), FakeReply::Raw("ok"));
    FakeHttpServer other;
    other.Route("GET", QStringLiteral("/ok"), FakeReply::Raw("other"));
    std::vector<QNetworkReply*> silent;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(manager_.get(Request(busy.Url(QStringLiteral("/silent")))));
    }
    ASSERT_TRUE(busy.WaitForRequests(6));

    std::vector<std::shared_ptr<int>> finishedCounts;
    const auto waiting = [&](const char* path) {
        QNetworkReply* reply = manager_.get(Request(busy.Url(QString::fromLatin1(path))));
        auto count = std::make_shared<int>(0);
        QObject::connect(reply, &QNetworkReply::finished, [count] { ++*count; });
        finishedCounts.push_back(count);
        return reply;
    };
    QNetworkReply* aborted = waiting("/ok");
    QNetworkReply* late = waiting("/ok");
    cdrc::net::WatchReply(late, {1 << 20, 200ms}, late);
    QNetworkReply* afterAnAbort = waiting("/first");
    QNetworkReply* afterADeletion = waiting("/second");

    EXPECT_EQ(Await(manager_.get(Request(other.Url(QStringLiteral("/ok"))))).body, QByteArray("other"));
    aborted->abort();
    EXPECT_EQ(Await(aborted).error, QNetworkReply::OperationCanceledError);
    ASSERT_TRUE(WaitUntil([late] { return late->isFinished(); }));
    EXPECT_TRUE(cdrc::net::ReplyDeadlinePassed(late));
    EXPECT_EQ(Await(late).error, QNetworkReply::OperationCanceledError);
    EXPECT_EQ(busy.RequestCount(), 6);

    // Each freed connection carries the next request in line, which holds it.
    silent[0]->abort();
    EXPECT_TRUE(WaitUntil([&] { return busy.RequestsTo(QStringLiteral("/first")).size() == 1; }));
    delete silent[1];
    EXPECT_TRUE(WaitUntil([&] { return busy.RequestsTo(QStringLiteral("/second")).size() == 1; }));
    for (QNetworkReply* reply : {afterAnAbort, afterADeletion}) {
        EXPECT_FALSE(reply->isFinished());
        reply->abort();
        EXPECT_EQ(Await(reply).error, QNetworkReply::OperationCanceledError);
    }
    for (std::size_t i = 2; i < silent.size(); ++i) {
        silent[i]->abort();
    }
    EXPECT_EQ(Await(silent[0]).error, QNetworkReply::OperationCanceledError);
    cdrc::testsupport::SpinEventLoop(20ms);
    for (const auto& count : finishedCounts) {
        EXPECT_EQ(*count, 1);
    }
}

// Deleting the manager with requests still waiting for a connection deletes
// them with the running ones, and none of them finishes, as with Qt's
// engine; nothing is left behind (the leak check at this program's end).
TEST_F(KeptConnectionsTest, DeletingTheManagerWithWaitingRequestsLeavesNothing) {
    for (const bool qtsEngine : {true, false}) {
        SCOPED_TRACE(qtsEngine ? "Qt's engine" : "this client");
        FakeHttpServer busy;
        busy.Route("GET", QStringLiteral("/silent"), FakeReply::Silent());
        std::unique_ptr<QNetworkAccessManager> manager =
            qtsEngine ? std::make_unique<QNetworkAccessManager>() : std::make_unique<GuardedNetworkAccessManager>();
        std::vector<QPointer<QNetworkReply>> replies;
        auto finished = std::make_shared<int>(0);
        for (int i = 0; i < 9; ++i) {
            QNetworkReply* reply = manager->get(Request(busy.Url(QStringLiteral("/silent"))));
            QObject::connect(reply, &QNetworkReply::finished, [finished] { ++*finished; });
            replies.emplace_back(reply);
        }
        ASSERT_TRUE(busy.WaitForRequests(6));
        manager.reset();
        EXPECT_TRUE(std::all_of(replies.begin(), replies.end(), [](const auto& reply) { return reply.isNull(); }));
        cdrc::testsupport::SpinEventLoop(20ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(*finished, 0);
    }
}

// An idle connection the server closes leaves the pool at once.
TEST_F(KeptConnectionsTest, AnIdleConnectionClosedByTheServerIsDropped) {
    auto server = std::make_unique<FakeHttpServer>();
    server->Route("GET", QStringLiteral("/x"), FakeReply::Raw("kept"));
    Await(manager_.get(QNetworkRequest(server->Url(QStringLiteral("/x")))));
    EXPECT_EQ(manager_.IdleConnectionCount(), 1);
    server.reset();  // closes every connection it accepted
    EXPECT_TRUE(WaitUntil([this] { return manager_.IdleConnectionCount() == 0; }));
}

// A TLS connection stands for the trust decision its handshake made: one
// made with a certificate error ignored, or under another TLS configuration,
// never carries a request that would not have trusted the server.
TEST_F(KeptConnectionsTest, ATlsConnectionIsReusedOnlyUnderTheSameTrust) {
    TestCertificateAuthority unknown;  // trusted by no default
    FakeHttpServer server(unknown.IssueLoopbackServer().ServerConfiguration());
    server.Route("GET", QStringLiteral("/x"), FakeReply::Raw("secret"));
    const QUrl url = server.Url(QStringLiteral("/x"));

    QNetworkReply* lenient = manager_.get(QNetworkRequest(url));
    lenient->ignoreSslErrors();
    EXPECT_EQ(Await(lenient).body, QByteArray("secret"));
    EXPECT_EQ(manager_.IdleConnectionCount(), 0);
    EXPECT_EQ(Await(manager_.get(QNetworkRequest(url))).error, QNetworkReply::SslHandshakeFailedError);

    EXPECT_EQ(Await(manager_.get(Request(url, Trusting(unknown.Certificate())))).body, QByteArray("secret"));
    EXPECT_EQ(manager_.IdleConnectionCount(), 1);
    EXPECT_EQ(Await(manager_.get(QNetworkRequest(url))).error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(Await(manager_.get(Request(url, Trusting(unknown.Certificate())))).body, QByteArray("secret"));
    // A failed handshake never becomes a connection of the server: two were
    // made, and the last request reused the second.
    EXPECT_EQ(server.ConnectionCount(), 2);
}

// A new connection to a server resumes the TLS session of the last one, as
// the real TLS server of OpenSSL's command line reports it.
TEST_F(KeptConnectionsTest, ANewTlsConnectionResumesTheLastSession) {
    const TestCertificateAuthority& ca = TestCertificateAuthority::Shared();
    const cdrc::testsupport::TlsServerIdentity identity = ca.IssueLoopbackServer();
    const cdrc::testsupport::TempDir dir;
    const QString certificate = dir.filePath(QStringLiteral("server.pem"));
    const QString key = dir.filePath(QStringLiteral("server.key"));
    cdrc::testsupport::WriteFile(certificate, identity.certificate.toPem());
    cdrc::testsupport::WriteFile(key, identity.key.toPem());

    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // "-www" answers every request with a page that says whether the session
    // was new or reused, then closes the connection.
    server.start(
        QStringLiteral("openssl"),
        {QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"), QStringLiteral("-cert"),
         certificate, QStringLiteral("-key"), key, QStringLiteral("-www"), QStringLiteral("-no_ssl3")});
    ASSERT_TRUE(server.waitForStarted()) << "openssl cannot be started";
    QByteArray output;
    ASSERT_TRUE(WaitUntil([&] {
        output += server.readAll();
        return output.contains("ACCEPT 127.0.0.1:") && output.indexOf('\n', output.indexOf("ACCEPT")) > 0;
    })) << output.toStdString();
    const qsizetype at = output.indexOf("ACCEPT 127.0.0.1:") + 17;
    const int port = output.mid(at, output.indexOf('\n', at) - at).trimmed().toInt();
    ASSERT_GT(port, 0) << output.toStdString();

    QUrl url(QStringLiteral("https://127.0.0.1/"));
    url.setPort(port);
    QStringList sessions;
    for (int i = 0; i < 3; ++i) {
        const FinishedReply out = Await(manager_.get(Request(url, Trusting(ca.Certificate()))));
        ASSERT_EQ(out.error, QNetworkReply::NoError) << out;
        sessions << (out.body.contains("Reused, TLS") ? QStringLiteral("reused")
                     : out.body.contains("New, TLS")  ? QStringLiteral("new")
                                                      : QString::fromLatin1(out.body.left(200)));
    }
    EXPECT_EQ(sessions, (QStringList{QStringLiteral("new"), QStringLiteral("reused"), QStringLiteral("reused")}));
    server.kill();
    server.waitForFinished();
}

}  // namespace
