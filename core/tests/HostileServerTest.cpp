// Every client of the core ends its request against a server that would keep
// it waiting: an endless fast reply ends at the size cap, a trickle and a
// silent server at the deadline, each with the failure its caller gets for a
// reply too large or a time-out. The deadlines are the clients' own: the REST
// client's (which every operation's requests go through) and the key-service
// client's 60 s, the look-ups' time-out argument.

#include "api/HttpApi.h"
#include "api/readers/UserLookup.h"
#include "api/readers/UserLookupRequest.h"
#include "cdrc/ServiceEndpoints.h"
#include "crypto/OpenBaoClient.h"

#include "MemoryUserConfig.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using cdrc::Notification;
using cdrc::testsupport::FakeHttpServer;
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
    QString tooLarge;  // outcome of an endless reply
    QString timedOut;  // outcome of a trickle or a silent server
};

MemoryUserConfig g_config{QStringLiteral("tok-1")};

// The look-ups take their time-out as an argument; the others keep their own.
constexpr int kLookupTimeoutMs = 5000;

const CoreClient kClients[] = {
    {"RestClient",
     [](const QString& baseUrl, QObject* context, Outcome outcome) {
         auto* api = new cdrc::HttpApi(baseUrl, QStringLiteral("/api/message/list"), &g_config, context);
         QObject::connect(api, &cdrc::HttpApi::ErrorOccurred, api,
                          [outcome](const Notification& n) { *outcome = CodeText(n); });
         QObject::connect(api, &cdrc::HttpApi::ReceiveValidData, api,
                          [outcome] { *outcome = QStringLiteral("accepted"); });
         api->MakeApiCall({});
     },
     QString::number(Notification::kNetworkResponseTooLarge), QString::number(Notification::kNetworkError)},
    {"KeyServiceClient",
     [](const QString& baseUrl, QObject* context, Outcome outcome) {
         auto* client = new cdrc::OpenBaoClient(baseUrl, context);
         QObject::connect(client, &cdrc::OpenBaoClient::Failed, client,
                          [outcome](const Notification& n) { *outcome = CodeText(n); });
         QObject::connect(client, &cdrc::OpenBaoClient::DataKeyGenerated, client,
                          [outcome] { *outcome = QStringLiteral("accepted"); });
         client->GenerateDataKey(QStringLiteral("aGVhZA.Ym9keQ.c2ln"));
     },
     QString::number(Notification::kOpenBaoResponseTooLarge), QString::number(Notification::kOpenBaoNetworkError)},
    {"UserLookup",
     [](const QString& baseUrl, QObject* context, Outcome outcome) {
         cdrc::StartUserLookup(
             baseUrl, QStringLiteral("u-1"), QStringLiteral("tok-1"), context,
             [outcome](const QJsonObject&, const Notification& failure) { *outcome = CodeText(failure); },
             kLookupTimeoutMs);
     },
     QString::number(Notification::kNetworkResponseTooLarge), QString::number(Notification::kNetworkError)},
    {"BlockingUserLookup",
     [](const QString& baseUrl, QObject*, Outcome outcome) {
         cdrc::SetServiceEndpoints(baseUrl, QString());
         const auto user = cdrc::LookupUserSync(QStringLiteral("u-1"), QStringLiteral("tok-1"), kLookupTimeoutMs);
         *outcome = user ? QStringLiteral("user") : QStringLiteral("none");
     },
     QStringLiteral("none"), QStringLiteral("none")},
};

using HostileCase = cdrc::testsupport::AgainstHostileServer<CoreClient>;

class CoreHostileServerTest : public ::testing::TestWithParam<HostileCase> {
protected:
    void TearDown() override {
        cdrc::SetServiceEndpoints(QString(), QString());
        cdrc::testsupport::SpinEventLoop(50ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    FakeHttpServer server_;
    QObject context_;
};

TEST_P(CoreHostileServerTest, RequestEndsWithTheFailureItsCallerGets) {
    const HostileCase& c = GetParam();
    FakeReply (*reply)() = c.server.reply;
    server_.SetFallback([reply](const cdrc::testsupport::HttpRequestRecord&) { return reply(); });
    const Outcome outcome = std::make_shared<std::optional<QString>>();

    c.client.send(server_.BaseUrl(), &context_, outcome);

    // Generous: the longest deadline here is the REST client's default of
    // 60 s, and a loaded machine may be slow to get there.
    ASSERT_TRUE(WaitUntil([&] { return outcome->has_value(); }, 300s)) << "the request never ended";
    const bool endless = QByteArray(c.server.name) == "EndlessReply";
    EXPECT_EQ(**outcome, endless ? c.client.tooLarge : c.client.timedOut);
    // The client let go of the connection: nothing of the reply is still coming.
    ASSERT_TRUE(server_.WaitForReplyEnd(0));
    EXPECT_TRUE(server_.Requests().value(0).clientClosedEarly);
}

INSTANTIATE_TEST_SUITE_P(Clients, CoreHostileServerTest,
                         ::testing::ValuesIn(cdrc::testsupport::EachAgainstHostileServers(kClients)),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return cdrc::testsupport::HostileCaseName(info.param);
                         });

}  // namespace
