// A reply cap holds only over HTTP/1.1: Qt's HTTP/2 handler grants the peer
// flow-control window for whatever it buffered, whether or not the reader
// took it, so a read-buffer cap does not stop an HTTP/2 reply. Every client
// whose reply is capped therefore asks for HTTP/1.1, even of a server that
// offers HTTP/2.

#include "api/HttpApi.h"
#include "api/readers/UserLookup.h"
#include "api/readers/UserLookupRequest.h"
#include "cdrc/ServiceEndpoints.h"
#include "crypto/OpenBaoClient.h"
#include "runtime/NetworkManager.h"

#include "MemoryUserConfig.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/TestTls.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace std::chrono_literals;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::MemoryUserConfig;
using cdrc::testsupport::ScopedTrustedCa;
using cdrc::testsupport::TestCertificateAuthority;
using cdrc::testsupport::WaitUntil;

namespace {

class ReplyGuardsTest : public ::testing::Test {
protected:
    void TearDown() override {
        cdrc::SetServiceEndpoints(QString(), QString());
        cdrc::testsupport::SpinEventLoop(50ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The first request the server received, once it is there.
    HttpRequestRecord FirstRequest() {
        EXPECT_TRUE(server_.WaitForRequests(1)) << "no request arrived";
        return server_.Requests().value(0);
    }

    ScopedTrustedCa trust_{TestCertificateAuthority::Shared().Certificate()};
    FakeHttpServer server_{TestCertificateAuthority::Shared().IssueLoopbackServer().Http2OfferingConfiguration()};
    QObject context_;
};

// The server does offer HTTP/2, and a request left to Qt's own manager and
// defaults takes it: the checks below could not pass by a server that never
// offers it.
TEST_F(ReplyGuardsTest, TheServerOffersHttp2AndAnUncappedRequestTakesIt) {
    QNetworkAccessManager plain;
    QNetworkReply* reply = plain.get(QNetworkRequest(server_.Url(QStringLiteral("/probe"))));
    const HttpRequestRecord request = FirstRequest();
    EXPECT_EQ(request.version, QByteArray("HTTP/2.0"));
    EXPECT_EQ(request.method, QByteArray("PRI"));
    // This server cannot go on in HTTP/2: the reply would never end.
    reply->abort();
    reply->deleteLater();
}

// Sends one request of a capped client; the flag is set once the client has
// given its outcome, so that nothing of it is left behind the test.
struct ClientCase {
    const char* name;
    std::function<void(const QString& baseUrl, QObject* context, const std::shared_ptr<bool>& done)> send;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class CappedClientTest : public ReplyGuardsTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(CappedClientTest, AsksForHttp1EvenOfAServerThatOffersHttp2) {
    const auto done = std::make_shared<bool>(false);
    GetParam().send(server_.BaseUrl(), &context_, done);
    const HttpRequestRecord request = FirstRequest();
    EXPECT_EQ(request.version, QByteArray("HTTP/1.1")) << request.method.toStdString();
    EXPECT_NE(request.method, QByteArray("PRI"));
    EXPECT_TRUE(WaitUntil([&] { return *done; })) << "the client never gave its outcome";
}

MemoryUserConfig g_config{QStringLiteral("tok-1")};

INSTANTIATE_TEST_SUITE_P(
    Clients, CappedClientTest,
    ::testing::Values(ClientCase{"RestClient",
                                 [](const QString& baseUrl, QObject* context, const std::shared_ptr<bool>& done) {
                                     auto* api = new cdrc::HttpApi(baseUrl, QStringLiteral("/api/message/list"),
                                                                   &g_config, context);
                                     QObject::connect(api, &cdrc::HttpApi::Finished, api, [done] { *done = true; });
                                     api->MakeApiCall({});
                                 }},
                      ClientCase{"KeyServiceClient",
                                 [](const QString& baseUrl, QObject* context, const std::shared_ptr<bool>& done) {
                                     auto* client = new cdrc::OpenBaoClient(baseUrl, context);
                                     QObject::connect(client, &cdrc::OpenBaoClient::Finished, client,
                                                      [done] { *done = true; });
                                     client->GenerateDataKey(QStringLiteral("aGVhZA.Ym9keQ.c2ln"));
                                 }},
                      ClientCase{"UserLookup",
                                 [](const QString& baseUrl, QObject* context, const std::shared_ptr<bool>& done) {
                                     cdrc::StartUserLookup(
                                         baseUrl, QStringLiteral("u-1"), QStringLiteral("tok-1"), context,
                                         [done](const QJsonObject&, const cdrc::Notification&) { *done = true; });
                                 }},
                      ClientCase{"BlockingUserLookup",
                                 [](const QString& baseUrl, QObject*, const std::shared_ptr<bool>& done) {
                                     cdrc::SetServiceEndpoints(baseUrl, QString());
                                     cdrc::LookupUserSync(QStringLiteral("u-1"), QStringLiteral("tok-1"), 30000);
                                     *done = true;
                                 }}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

}  // namespace
