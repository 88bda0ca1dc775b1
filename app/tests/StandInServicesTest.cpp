#include "StandInServices.h"

#include "BridgeTestSupport.h"

#include "bridge/CoreUserAssets.h"

#include "cdrc/ServiceEndpoints.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QSet>
#include <QStandardPaths>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using cdrc::standin::StandInServices;
using cdrc::testsupport::WaitUntil;

namespace {

// "code=value" of each row, sorted by code: `codeKey` and `key` of its map.
std::string ByCode(const QVariantList& rows, const char* codeKey, const char* key) {
    QStringList pairs;
    for (const QVariant& row : rows) {
        pairs << row.toMap().value(QLatin1String(codeKey)).toString() + QLatin1Char('=') +
                     row.toMap().value(QLatin1String(key)).toString();
    }
    pairs.sort();
    return pairs.join(QLatin1Char(' ')).toStdString();
}

}  // namespace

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
    const QJsonObject created = PostJson(
        QStringLiteral("/api/domain/create"),
        QJsonObject{{"domainName", "New one"}, {"domainPubKey", "04ab"}, {"remarks", "made here"}, {"payType", 0}});
    ASSERT_EQ(created.value("resultCode").toInt(), 200);
    const QString code = created.value("data").toObject().value("domainCode").toString();
    ASSERT_FALSE(code.isEmpty());
    EXPECT_EQ(services_.DomainCodes().size(), 4);

    const QJsonArray synced =
        PostJson(QStringLiteral("/api/domain/syncChanges"), QJsonObject{{"pageSize", -1}}).value("data").toArray();
    ASSERT_EQ(synced.size(), 4);
    EXPECT_EQ(synced.last().toObject().value("domainCode").toString(), code);
    EXPECT_EQ(synced.last().toObject().value("domainName").toString(), "New one");

    EXPECT_EQ(
        PostJson(QStringLiteral("/api/domain/create"), QJsonObject{{"domainName", " "}}).value("resultCode").toInt(),
        500);
}

// The real core signed in against the stand-in: the records of "Finance"
// pass its merges, and the owner's decisions reach the stand-in and survive
// the next synchronisation.
TEST_F(StandInServicesTest, CoreTakesFinanceRecordsAndTheOwnersDecisions) {
    for (const char* name :
         {"QV_OPENBAO_JWT", "CASDOOR_ID_TOKEN", "QV_TEST_OPENBAO_SERVICE_URL", "QV_TEST_SSO_SERVICE_URL"}) {
        qunsetenv(name);
    }
    QStandardPaths::setTestModeEnabled(true);
    QString keyServiceUrl;
    for (const auto& [name, value] : services_.Environment()) {
        if (name == QStringLiteral("CINDREL_TEST_KMS_URL")) keyServiceUrl = value;
    }
    ASSERT_FALSE(keyServiceUrl.isEmpty());

    // The sign-on page's code, exchanged for the token the program signs in with.
    QUrl authorize(services_.RestUrl() + QStringLiteral("/login/oauth/authorize"));
    authorize.setQuery(QUrlQuery{{QStringLiteral("redirect_uri"), services_.SignOnRedirectUri()},
                                 {QStringLiteral("state"), QStringLiteral("s")}});
    QNetworkRequest signOn(authorize);
    signOn.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const QString code = QUrlQuery(QUrl(QString::fromUtf8(Send(signOn, "GET")->rawHeader("Location"))))
                             .queryItemValue(QStringLiteral("code"));
    ASSERT_FALSE(code.isEmpty());
    const QString token = PostJson(QStringLiteral("/api/user/login/callback"), QJsonObject{{"code", code}})
                              .value("data")
                              .toObject()
                              .value("token")
                              .toString();
    ASSERT_FALSE(token.isEmpty());

    cdrc::SetServiceEndpoints(services_.RestUrl(), keyServiceUrl);
    cdrc::testsupport::TempDir dir;
    RecordingReports reports;
    auto bridge =
        std::make_unique<CdrcBridge>(dir.filePath(QStringLiteral("meta.db")), dir.path(), services_.RestUrl(),
                                     QString(), &CoreUserAssets::create, reports, BridgeWiring::serverProfile());
    SignalLog events(bridge.get());
    bridge->initialize();
    const auto synced = [&](qsizetype passes) {
        return WaitUntil([&] { return events.named(QStringLiteral("dataSynced")).size() >= passes; });
    };
    bridge->setCurrentUser(services_.DemoUserId(), QStringLiteral("demo"), token, QString());
    ASSERT_TRUE(synced(1));
    ASSERT_TRUE(events.named(QStringLiteral("coreErrorOccurred")).isEmpty())
        << events.named(QStringLiteral("coreErrorOccurred")).first().args.join(QLatin1Char(' ')).toStdString();

    const QString finance = QStringLiteral("DEMO-0001");
    const auto instances = [&] {
        bridge->loadInstances(finance);
        return events.named(QStringLiteral("instancesLoaded")).last().values[1].toList();
    };
    const auto audits = [&](int applyType) {
        bridge->loadAudits(finance, applyType);
        return events.named(QStringLiteral("auditsLoaded")).last().values[2].toList();
    };

    const QVariantList listed = instances();
    EXPECT_EQ(ByCode(listed, "instanceCode", "instanceStatus"), "DEMO-INS-0001=0 DEMO-INS-0002=1 DEMO-INS-0003=3");
    EXPECT_EQ(ByCode(listed, "instanceCode", "creatorUserId"),
              "DEMO-INS-0001=u-demo-0002 DEMO-INS-0002=" + services_.DemoUserId().toStdString() +
                  " DEMO-INS-0003=u-demo-0002");
    for (const QVariant& row : listed) {
        EXPECT_FALSE(row.toMap().value(QStringLiteral("createdAt")).toString().isEmpty());
    }

    const QVariantList whitelist = audits(1);
    EXPECT_EQ(ByCode(whitelist, "applyCode", "statusCode"), "DEMO-APL-0001=0 DEMO-APL-0002=1 DEMO-APL-0003=2");
    QVariantMap pending;
    for (const QVariant& row : whitelist) {
        if (row.toMap().value(QStringLiteral("applyCode")) == QStringLiteral("DEMO-APL-0001")) pending = row.toMap();
    }
    const QVariantList processes = pending.value(QStringLiteral("processes")).toList();
    EXPECT_EQ(Column(processes, "fileName").join(QLatin1Char(' ')).toStdString(), "ledger-tool ledger-import");
    EXPECT_EQ(Column(processes, "isMaster").join(QLatin1Char(' ')).toStdString(), "true false");
    EXPECT_EQ(pending.value(QStringLiteral("instanceName")), QVariant(QStringLiteral("Ledger analysis")));
    EXPECT_EQ(pending.value(QStringLiteral("fileHash")).toString().size(), 64);
    EXPECT_FALSE(pending.value(QStringLiteral("applyTime")).toString().isEmpty());

    const QVariantList exports = audits(2);
    EXPECT_EQ(ByCode(exports, "applyCode", "statusCode"), "DEMO-APL-0004=0 DEMO-APL-0005=1 DEMO-APL-0006=2");
    EXPECT_EQ(ByCode(exports, "applyCode", "fileName"),
              "DEMO-APL-0004=q3-summary.pdf DEMO-APL-0005=budget-2027.xlsx DEMO-APL-0006=payroll-full.csv");

    // Approving the instance forwards the domain key, which needs the key
    // service to unwrap it; approving the whitelist request signs its files.
    const auto decided = [&](const char* success, const char* failure) {
        EXPECT_TRUE(WaitUntil([&] {
            return !events.named(QLatin1String(success)).isEmpty() || !events.named(QLatin1String(failure)).isEmpty();
        }));
        const auto failed = events.named(QLatin1String(failure));
        return failed.isEmpty() ? std::string() : failed.first().args.join(QLatin1Char(' ')).toStdString();
    };
    bridge->auditInstanceRequest(QStringLiteral("DEMO-INS-0001"), true);
    EXPECT_EQ(decided("auditInstanceRequestSuccess", "auditInstanceRequestFailed"), "");
    bridge->auditRequest(QStringLiteral("DEMO-APL-0001"), QStringLiteral("DEMO-FILE-0001"), true,
                         pending.value(QStringLiteral("fileHash")).toString());
    EXPECT_EQ(decided("auditRequestSuccess", "auditRequestFailed"), "");
    events.clear();
    bridge->auditRequest(QStringLiteral("DEMO-APL-0004"), QStringLiteral("DEMO-FILE-0005"), false, QString());
    EXPECT_EQ(decided("auditRequestSuccess", "auditRequestFailed"), "");

    // The stand-in keeps the decisions...
    QJsonObject instanceSync;
    for (const QJsonValue& value :
         PostJson(QStringLiteral("/api/instance/syncChanges"), QJsonObject{{"pageSize", -1}}).value("data").toArray()) {
        if (value.toObject().value("instanceCode") == QStringLiteral("DEMO-INS-0001")) instanceSync = value.toObject();
    }
    EXPECT_EQ(instanceSync.value("instanceStatus").toInt(), 1);
    QMap<QString, QJsonObject> requestSync;
    for (const QJsonValue& value :
         PostJson(QStringLiteral("/api/instanceApply/syncChanges"), QJsonObject{{"pageSize", -1}})
             .value("data")
             .toArray()) {
        requestSync.insert(value.toObject().value("applyCode").toString(), value.toObject());
    }
    for (const QJsonValue& file : requestSync.value(QStringLiteral("DEMO-APL-0001")).value("fileList").toArray()) {
        EXPECT_EQ(file.toObject().value("isApproved").toInt(), 1)
            << file.toObject().value("fileCode").toString().toStdString();
        EXPECT_FALSE(file.toObject().value("approveSign").toString().isEmpty());
    }
    EXPECT_EQ(requestSync.value(QStringLiteral("DEMO-APL-0004")).value("isApproved").toInt(), 2);

    // ...and the next synchronisation leaves them in place.
    events.clear();
    bridge->refresh();
    ASSERT_TRUE(synced(1));
    EXPECT_TRUE(events.named(QStringLiteral("coreErrorOccurred")).isEmpty());
    EXPECT_EQ(ByCode(instances(), "instanceCode", "instanceStatus"), "DEMO-INS-0001=1 DEMO-INS-0002=1 DEMO-INS-0003=3");
    EXPECT_EQ(ByCode(audits(1), "applyCode", "statusCode"), "DEMO-APL-0001=1 DEMO-APL-0002=1 DEMO-APL-0003=2");
    EXPECT_EQ(ByCode(audits(2), "applyCode", "statusCode"), "DEMO-APL-0004=2 DEMO-APL-0005=1 DEMO-APL-0006=2");

    bridge.reset();
    cdrc::SetServiceEndpoints(QString(), QString());
}

}  // namespace
