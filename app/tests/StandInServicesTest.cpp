#include "StandInServices.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QSet>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using cdrc::standin::StandInServices;
using cdrc::testsupport::WaitUntil;

namespace {

class StandInServicesTest : public ::testing::Test {
protected:
    void TearDown() override {
        cdrc::testsupport::SpinEventLoop(50ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The request and its finished reply (released by the caller's scope).
    std::unique_ptr<QNetworkReply> Send(const QNetworkRequest& request, const QByteArray& verb,
                                        const QByteArray& body = {}) {
        std::unique_ptr<QNetworkReply> reply(network_.sendCustomRequest(request, verb, body));
        EXPECT_TRUE(WaitUntil([&] { return reply->isFinished(); }, 20s));
        return reply;
    }
    QJsonObject PostJson(const QString& path, const QJsonObject& body) {
        QNetworkRequest request(QUrl(services_.RestUrl() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        const auto reply = Send(request, "POST", QJsonDocument(body).toJson());
        return QJsonDocument::fromJson(reply->readAll()).object();
    }

    StandInServices services_;
    QNetworkAccessManager network_;
};

// Every address handed to the program is on the loopback host.
TEST_F(StandInServicesTest, EveryAddressIsLoopback) {
    const auto environment = services_.Environment();
    ASSERT_EQ(environment.size(), 8);
    for (const auto& [name, value] : environment) {
        EXPECT_EQ(QUrl(value).host(), QStringLiteral("127.0.0.1")) << name.toStdString();
    }
}

TEST_F(StandInServicesTest, DemoDomainsHaveTheirOwnPublicKeys) {
    // The program's store keeps one domain per public key: demo domains that
    // shared one would replace each other in the sidebar.
    const QJsonArray synced =
        PostJson(QStringLiteral("/api/domain/syncChanges"), QJsonObject{{"pageSize", -1}}).value("data").toArray();
    ASSERT_EQ(synced.size(), 3);
    QSet<QString> keys;
    for (const QJsonValue& domain : synced) {
        const QString key = domain.toObject().value("domainPubKey").toString();
        // The form of the program's own domain keys: x and y, 64 bytes in hex.
        EXPECT_EQ(QByteArray::fromHex(key.toLatin1()).size(), 64);
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 3);
}

TEST_F(StandInServicesTest, CreatedDomainAppearsInTheNextSync) {
    const QJsonObject created = PostJson(QStringLiteral("/api/domain/create"),
                                         QJsonObject{{"domainName", "New one"}, {"domainPubKey", "04ab"},
                                                     {"remarks", "made here"}, {"payType", 0}});
    ASSERT_EQ(created.value("resultCode").toInt(), 200);
    const QString code = created.value("data").toObject().value("domainCode").toString();
    ASSERT_FALSE(code.isEmpty());
    EXPECT_EQ(services_.DomainCodes().size(), 4);

    const QJsonArray synced =
        PostJson(QStringLiteral("/api/domain/syncChanges"), QJsonObject{{"pageSize", -1}}).value("data").toArray();
    ASSERT_EQ(synced.size(), 4);
    EXPECT_EQ(synced.last().toObject().value("domainCode").toString(), code);
    EXPECT_EQ(synced.last().toObject().value("domainName").toString(), "New one");

    EXPECT_EQ(PostJson(QStringLiteral("/api/domain/create"), QJsonObject{{"domainName", " "}})
                  .value("resultCode")
                  .toInt(),
              500);
}

}  // namespace
