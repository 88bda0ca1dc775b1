// Every client of the core ends its request against a server that would keep
// it waiting: an endless fast reply and an endless header section end at a
// cap, a trickle and a silent server at the deadline, each with the failure
// its caller gets for a reply too large or a time-out. The deadlines are the
// clients' own: the REST client's (which every operation's requests go
// through) and the key-service client's 60 s, the look-ups' time-out
// argument. A cap shows as a cap: the client took a bounded part of what the
// server offered and held a few times its cap at most. Afterwards the same
// network manager (the thread's own) reaches a healthy server.

#include "api/HttpApi.h"
#include "api/readers/UserLookup.h"
#include "api/readers/UserLookupRequest.h"
#include "cdrc/ServiceEndpoints.h"
#include "crypto/OpenBaoClient.h"

#include "MemoryUserConfig.h"
#include "cdrc/ReplyGuards.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/FakeKeyService.h"
#include "cdrc/testsupport/HeldLoopFlood.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QJsonArray>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using cdrc::Notification;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeKeyService;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HostileServer;
using cdrc::testsupport::MemoryUserConfig;
using cdrc::testsupport::WaitUntil;

namespace {

// What the caller got: the notification's code, or "none" for the blocking
// look-up, which gives no user on any failure.
using Outcome = std::shared_ptr<std::optional<QString>>;

QString CodeText(const Notification& notification) { return QString::number(notification.code); }

struct CoreClient {
    const char* name;
    // Sends one request to `baseUrl`, with `context` as its parent or context.
    std::function<void(const QString& baseUrl, QObject* context, Outcome outcome)> send;
    QString tooLarge;  // outcome of an endless reply or header section
    QString timedOut;  // outcome of a trickle or a silent server
    qint64 cap;        // the most the client reads of a reply's body
    bool keyService;   // a healthy server is a key service, not a REST or sign-on server
};

const QString kAccepted = QStringLiteral("accepted");
const QString kJwt = QStringLiteral("aGVhZA.Ym9keQ.c2ln");

MemoryUserConfig g_config{QStringLiteral("tok-1")};

// The look-ups take their time-out as an argument; the others keep their own.
// Long enough that a loaded machine reads a reply up to the 10 MiB cap well
// within it (at load 49 on 8 cores 5 s were not): the endless reply must end
// at its cap, not at this deadline.
constexpr int kLookupTimeoutMs = 20000;

const CoreClient kClients[] = {
    {"RestClient",
     [](const QString& baseUrl, QObject* context, Outcome outcome) {
         auto* api = new cdrc::HttpApi(baseUrl, QStringLiteral("/api/message/list"), &g_config, context);
         QObject::connect(api, &cdrc::HttpApi::ErrorOccurred, api,
                          [outcome](const Notification& n) { *outcome = CodeText(n); });
         QObject::connect(api, &cdrc::HttpApi::ReceiveValidData, api, [outcome] { *outcome = kAccepted; });
         api->MakeApiCall({});
     },
     QString::number(Notification::kNetworkResponseTooLarge), QString::number(Notification::kNetworkError),
     cdrc::net::kMaxReplyBytes, false},
    {"KeyServiceClient",
     [](const QString& baseUrl, QObject* context, Outcome outcome) {
         auto* client = new cdrc::OpenBaoClient(baseUrl, context);
         QObject::connect(client, &cdrc::OpenBaoClient::Failed, client,
                          [outcome](const Notification& n) { *outcome = CodeText(n); });
         QObject::connect(client, &cdrc::OpenBaoClient::DataKeyGenerated, client, [outcome] { *outcome = kAccepted; });
         client->GenerateDataKey(kJwt);
     },
     QString::number(Notification::kOpenBaoResponseTooLarge), QString::number(Notification::kOpenBaoNetworkError),
     cdrc::net::kMaxReplyBytes, true},
    {"UserLookup",
     [](const QString& baseUrl, QObject* context, Outcome outcome) {
         cdrc::StartUserLookup(
             baseUrl, QStringLiteral("u-1"), QStringLiteral("tok-1"), context,
             [outcome](const QJsonObject& user, const Notification& failure) {
                 *outcome = user.isEmpty() ? CodeText(failure) : kAccepted;
             },
             kLookupTimeoutMs);
     },
     QString::number(Notification::kNetworkResponseTooLarge), QString::number(Notification::kNetworkError),
     cdrc::net::kMaxReplyBytes, false},
    {"BlockingUserLookup",
     [](const QString& baseUrl, QObject*, Outcome outcome) {
         cdrc::SetServiceEndpoints(baseUrl, QString());
         const auto user = cdrc::LookupUserSync(QStringLiteral("u-1"), QStringLiteral("tok-1"), kLookupTimeoutMs);
         *outcome = user ? kAccepted : QStringLiteral("none");
     },
     QStringLiteral("none"), QStringLiteral("none"), cdrc::net::kMaxReplyBytes, false},
};

using HostileCase = cdrc::testsupport::AgainstHostileServer<CoreClient>;

class CoreHostileServerTest : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        healthy_.Route("POST", QStringLiteral("/api/message/list"), cdrc::testsupport::EnvelopeReply(QJsonArray()));
        healthy_.Route("GET", QStringLiteral("/api/get-user"),
                       FakeReply::Json(cdrc::testsupport::SsoUserRoot(QStringLiteral("u-1"), QStringLiteral("alice"),
                                                                      QStringLiteral("Alice"))));
        keys_.AcceptJwt(kJwt, QStringLiteral("entity-1"));
        keys_.CreateKey(QStringLiteral("entity-1"));
    }

    void TearDown() override {
        cdrc::SetServiceEndpoints(QString(), QString());
        cdrc::testsupport::SpinEventLoop(50ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    FakeHttpServer server_;
    FakeHttpServer healthy_;
    FakeKeyService keys_;
    QObject context_;
};

TEST_P(CoreHostileServerTest, RequestEndsWithTheFailureItsCallerGetsAndTheNextOneIsAnswered) {
    const HostileCase& c = GetParam();
    FakeReply (*reply)() = c.server.reply;
    server_.SetFallback([reply](const cdrc::testsupport::HttpRequestRecord&) { return reply(); });
    const Outcome outcome = std::make_shared<std::optional<QString>>();
    const QByteArray kind(c.server.name);
    const bool endlessBody = kind == "EndlessReply";
    const bool endlessHeaders = kind == "EndlessHeader";

    qint64 held = 0;
    {
        cdrc::testsupport::HeapPeakSampler heap;
        c.client.send(server_.BaseUrl(), &context_, outcome);
        // Generous: the longest deadline here is the REST client's default of
        // 60 s, and a loaded machine may be slow to get there.
        ASSERT_TRUE(WaitUntil([&] { return outcome->has_value(); }, 300s)) << "the request never ended";
        held = heap.PeakGrowth();
    }
    EXPECT_EQ(**outcome, endlessBody || endlessHeaders ? c.client.tooLarge : c.client.timedOut);
    // The client let go of the connection: nothing of the reply is still coming.
    EXPECT_TRUE(server_.WaitForReplyEnd(0)) << "the connection was never closed";
    const cdrc::testsupport::HttpRequestRecord record = server_.Requests().value(0);
    EXPECT_TRUE(record.clientClosedEarly);
    if (endlessBody || endlessHeaders) {
        cdrc::testsupport::ExpectEndlessReplyCapped(
            record, endlessHeaders, endlessHeaders ? cdrc::net::kMaxReplyHeaderBytes : c.client.cap, held);
    }

    // The same thread's network manager still reaches a healthy server.
    const Outcome next = std::make_shared<std::optional<QString>>();
    c.client.send(c.client.keyService ? keys_.BaseUrl() : healthy_.BaseUrl(), &context_, next);
    ASSERT_TRUE(WaitUntil([&] { return next->has_value(); })) << "a later request never ended";
    EXPECT_EQ(**next, kAccepted);
}
INSTANTIATE_TEST_SUITE_P(Clients, CoreHostileServerTest,
                         ::testing::ValuesIn(cdrc::testsupport::EachAgainstHostileServers(kClients)),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return cdrc::testsupport::HostileCaseName(info.param);
                         });

}  // namespace
