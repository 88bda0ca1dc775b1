#include "shell/ArrearsManager.h"
#include "shell/ShellRequests.h"

#include "cdrc/ReplyGuards.h"

#include "cdrc/testsupport/FakeShellServices.h"
#include "cdrc/testsupport/HeldLoopFlood.h"
#include "cdrc/testsupport/Http2Offer.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/TestTls.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

using namespace std::chrono_literals;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::FakeShellServices;
using cdrc::testsupport::FakeSsoUser;
using cdrc::testsupport::ScopedTrustedCa;
using cdrc::testsupport::TestCertificateAuthority;
using cdrc::testsupport::WaitUntil;

namespace {

const QString kOverview = QStringLiteral("/api/user/arrears/overview");

class ArrearsManagerTest : public ::testing::Test {
protected:
    ArrearsManagerTest() : manager_(services_.BaseUrl(), nullptr) {}
    // Replies and connections go with deferred deletion; let it run before the server goes.
    void TearDown() override {
        cdrc::testsupport::SpinEventLoop(50ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Waits for the next answer; exactly one of the two is set.
    std::pair<std::optional<QVariantMap>, std::optional<QString>> Fetch(const QString& token) {
        QSignalSpy fetched(&manager_, &ArrearsManager::arrearsOverviewFetched);
        QSignalSpy failed(&manager_, &ArrearsManager::arrearsOverviewFetchFailed);
        manager_.getArrearsOverview(token);
        EXPECT_TRUE(WaitUntil([&] { return !fetched.isEmpty() || !failed.isEmpty(); }));
        EXPECT_EQ(fetched.size() + failed.size(), 1);
        std::pair<std::optional<QVariantMap>, std::optional<QString>> result;
        if (!fetched.isEmpty()) {
            result.first = fetched.at(0).at(0).toMap();
        }
        if (!failed.isEmpty()) {
            result.second = failed.at(0).at(0).toString();
        }
        return result;
    }

    ScopedTrustedCa trust_{TestCertificateAuthority::Shared().Certificate()};
    FakeShellServices services_;
    ArrearsManager manager_;
};

// The token goes into the "token" header: one that would end that header
// and start another (or is nothing but blanks) is no token at all.
TEST_F(ArrearsManagerTest, MissingTokenOrOneThatIsNoHeaderValueFailsWithoutRequest) {
    const QString tokens[] = {
        QString(),
        QStringLiteral("   "),
        QStringLiteral("tok\r\nX-Injected: yes"),
        QStringLiteral("tok\nX-Injected: yes"),
        QStringLiteral("tok") + QChar(0) + QStringLiteral("X-Injected: yes"),
        QStringLiteral("tok en"),
        QString::fromUtf16(u"tok-\u00e9-1"),
    };
    for (const QString& token : tokens) {
        SCOPED_TRACE(token.toStdString());
        const auto [overview, failure] = Fetch(token);
        EXPECT_EQ(failure, QStringLiteral("Token is required"));
        EXPECT_FALSE(overview.has_value());
    }
    cdrc::testsupport::SpinEventLoop(50ms);
    EXPECT_EQ(services_.Http().RequestCount(), 0);
}

TEST_F(ArrearsManagerTest, OverviewOfTheSignedInAccount) {
    const QString token = QStringLiteral("tok-1.Ab_~");
    services_.SetArrears(
        token,
        QJsonObject{{"isArrears", true}, {"isPaused", false}, {"balance", "-12.50"}, {"extra", QJsonObject{{"k", 1}}}});
    const auto [overview, failure] = Fetch(token);
    ASSERT_TRUE(overview.has_value()) << failure.value_or(QString()).toStdString();
    EXPECT_EQ(overview->value("isArrears"), QVariant(true));
    EXPECT_EQ(overview->value("isPaused"), QVariant(false));
    EXPECT_EQ(overview->value("balance"), QVariant(QStringLiteral("-12.50")));
    EXPECT_EQ(overview->value("extra").toMap().value("k").toInt(), 1);  // passed through unchanged

    const auto requests = services_.Http().RequestsTo(kOverview);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, QByteArray("POST"));
    EXPECT_EQ(requests[0].Header("token"), token.toUtf8());
    EXPECT_EQ(requests[0].Header("Accept"), QByteArray("application/json"));
    EXPECT_EQ(requests[0].Header("Content-Type"), QByteArray("application/json"));
    EXPECT_TRUE(requests[0].body.isEmpty());
}

TEST_F(ArrearsManagerTest, ReplyTable) {
    struct Case {
        const char* name;
        QByteArray body;
        std::optional<QVariantMap> overview;
        std::optional<QString> failure;
    };
    const QList<Case> cases = {
        {"200 without data", R"({"resultCode":200})", QVariantMap(), std::nullopt},
        {"200 with non-object data", R"({"resultCode":200,"data":[1]})", QVariantMap(), std::nullopt},
        {"resultCode as text", R"({"resultCode":"200","data":{"isArrears":true}})", std::nullopt,
         QString("Failed to get arrears status")},
        {"empty resultDesc is the message", R"({"resultCode":500,"resultDesc":"","msg":"m"})", std::nullopt,
         QString("")},
        {"msg when resultDesc is no string", R"({"resultCode":500,"resultDesc":7,"msg":"paused by admin"})",
         std::nullopt, QString("paused by admin")},
        {"no texts", R"({"resultCode":401})", std::nullopt, QString("Failed to get arrears status")},
        {"not JSON", "<html/>", std::nullopt, QString("Failed to parse arrears status")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services_.Http().Enqueue("POST", kOverview, FakeReply::Raw(c.body));
        const auto [overview, failure] = Fetch(QStringLiteral("t"));
        EXPECT_EQ(overview, c.overview);
        EXPECT_EQ(failure, c.failure);
    }
}

TEST_F(ArrearsManagerTest, NetworkErrorTextIsPassedOn) {
    services_.Http().Enqueue("POST", kOverview, FakeReply::Raw("{}", 503));
    const auto [overview, failure] = Fetch(QStringLiteral("t"));
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->contains(QStringLiteral("Service Unavailable"))) << failure->toStdString();

    ArrearsManager refused(cdrc::testsupport::FakeHttpServer::RefusingUrl(), nullptr);
    QSignalSpy failed(&refused, &ArrearsManager::arrearsOverviewFetchFailed);
    refused.getArrearsOverview(QStringLiteral("t"));
    ASSERT_TRUE(WaitUntil([&] { return !failed.isEmpty(); }));
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("Connection refused"));
}

// Overlapping calls are not merged: each is answered with its own reply.
TEST_F(ArrearsManagerTest, OverlappingCallsAreAnsweredSeparately) {
    services_.Http().Enqueue("POST", kOverview,
                             FakeReply::Raw(R"({"resultCode":200,"data":{"balance":1}})").WithDelay(700ms));
    services_.Http().Enqueue("POST", kOverview, FakeReply::Raw(R"({"resultCode":200,"data":{"balance":2}})"));
    QSignalSpy fetched(&manager_, &ArrearsManager::arrearsOverviewFetched);
    manager_.getArrearsOverview(QStringLiteral("a"));
    ASSERT_TRUE(services_.Http().WaitForRequests(1));
    manager_.getArrearsOverview(QStringLiteral("b"));
    ASSERT_TRUE(WaitUntil([&] { return fetched.size() == 2; }));
    const QSet<int> balances{fetched.at(0).at(0).toMap().value("balance").toInt(),
                             fetched.at(1).at(0).toMap().value("balance").toInt()};
    EXPECT_EQ(balances, (QSet<int>{1, 2}));
}

// The session token is the REST service's: a redirect to another server
// (here another port, over TLS as the service is) gets the request without
// it. Followed to the same server, it keeps it.
TEST_F(ArrearsManagerTest, TheTokenNeverFollowsARedirectToAnotherOrigin) {
    cdrc::testsupport::FakeHttpServer other(
        TestCertificateAuthority::Shared().IssueLoopbackServer().ServerConfiguration());
    other.Route("POST", kOverview, FakeReply::Raw(R"({"resultCode":200,"data":{"balance":3}})"));
    services_.Http().Enqueue("POST", kOverview, FakeReply::Redirect(other.Url(kOverview), 307));
    const auto [elsewhere, failure] = Fetch(QStringLiteral("rest-session-token"));
    ASSERT_TRUE(elsewhere.has_value()) << failure.value_or(QString()).toStdString();
    ASSERT_EQ(other.RequestsTo(kOverview).size(), 1);
    EXPECT_FALSE(other.RequestsTo(kOverview).value(0).HasHeader("token"));

    services_.Http().Enqueue("POST", kOverview, FakeReply::Redirect(services_.Http().Url(kOverview), 307));
    services_.SetArrears(QStringLiteral("rest-session-token"), QJsonObject{{"balance", 4}});
    const auto [here, hereFailure] = Fetch(QStringLiteral("rest-session-token"));
    ASSERT_TRUE(here.has_value()) << hereFailure.value_or(QString()).toStdString();
    EXPECT_EQ(here->value("balance").toInt(), 4);
}

// Its reply is capped, which holds over HTTP/1.1 only: the request asks for
// it, even of a server that offers HTTP/2.
TEST_F(ArrearsManagerTest, RequestAsksForHttp1EvenOfAServerThatOffersHttp2) {
    cdrc::testsupport::FakeHttpServer http2(
        TestCertificateAuthority::Shared().IssueLoopbackServer().Http2OfferingConfiguration());
    ASSERT_TRUE(cdrc::testsupport::ExpectQtDefaultsTakeHttp2(http2));
    http2.Route("POST", kOverview, FakeReply::Raw(R"({"resultCode":200,"data":{"isArrears":true}})"));
    ArrearsManager manager(http2.BaseUrl(), nullptr);
    QSignalSpy fetched(&manager, &ArrearsManager::arrearsOverviewFetched);
    QSignalSpy failed(&manager, &ArrearsManager::arrearsOverviewFetchFailed);

    manager.getArrearsOverview(QStringLiteral("t"));

    ASSERT_TRUE(WaitUntil([&] { return !fetched.isEmpty() || !failed.isEmpty(); }));
    EXPECT_EQ(fetched.size(), 1) << failed.value(0).value(0).toString().toStdString();
    // The aborted probe's connection may still leave records of its HTTP/2
    // preface behind: look at the requests by their path.
    const auto requests = http2.RequestsTo(kOverview);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].version, QByteArray("HTTP/1.1"));
}

// The billing status is the REST server's reply and bounded like its others:
// one that goes on is cut short near the limit, however late the program's
// event loop gets to it, and answered as an unreadable status.
TEST_F(ArrearsManagerTest, EndlessReplyStaysCappedWhileTheEventLoopIsHeld) {
    constexpr qint64 kLimit = cdrc::net::kMaxReplyBytes;
    constexpr qint64 kCeiling = 8 * kLimit;
    // The reply is to end at its cap however slow a loaded machine reads it.
    ArrearsManager manager(services_.BaseUrl(), nullptr, cdrc::testsupport::kCapCheckDeadline);
    QSignalSpy fetched(&manager, &ArrearsManager::arrearsOverviewFetched);
    QSignalSpy failed(&manager, &ArrearsManager::arrearsOverviewFetchFailed);
    const cdrc::testsupport::HeldFlood flood = cdrc::testsupport::FloodWhileEventLoopHeld(
        services_.Http(), "POST", kOverview, [&] { manager.getArrearsOverview(QStringLiteral("t")); }, kCeiling);

    ASSERT_TRUE(flood.served);
    cdrc::testsupport::ExpectHeldWithinTheCap(flood, kLimit, kCeiling);
    if (HasFailure()) {
        return;  // an uncapped reply never ends
    }
    ASSERT_TRUE(WaitUntil([&] { return !failed.isEmpty(); }));
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("The billing status reply is too large"));
    EXPECT_TRUE(fetched.isEmpty());
    ASSERT_TRUE(services_.Http().WaitForReplyEnd(flood.requestIndex));
    EXPECT_TRUE(services_.Http().Requests().value(flood.requestIndex).clientClosedEarly);
}

}  // namespace
