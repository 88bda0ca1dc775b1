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

// The real core signed in to `services` through the bridge, as the program
// does after the sign-on page: the page's code is exchanged for the token.
class SignedInBridge {
public:
    explicit SignedInBridge(StandInServices& services) : services_(services) {
        for (const char* name :
             {"QV_OPENBAO_JWT", "CASDOOR_ID_TOKEN", "QV_TEST_OPENBAO_SERVICE_URL", "QV_TEST_SSO_SERVICE_URL"}) {
            qunsetenv(name);
        }
        QStandardPaths::setTestModeEnabled(true);
    }
    ~SignedInBridge() {
        bridge.reset();
        cdrc::SetServiceEndpoints(QString(), QString());
    }

    // Signs in and waits for the first synchronisation; false when a step fails.
    ::testing::AssertionResult SignIn() {
        QString keyServiceUrl;
        for (const auto& [name, value] : services_.Environment()) {
            if (name == QStringLiteral("CINDREL_TEST_KMS_URL")) keyServiceUrl = value;
        }
        if (keyServiceUrl.isEmpty()) return ::testing::AssertionFailure() << "no key-service address";

        QUrl authorize(services_.RestUrl() + QStringLiteral("/login/oauth/authorize"));
        authorize.setQuery(QUrlQuery{{QStringLiteral("redirect_uri"), services_.SignOnRedirectUri()},
                                     {QStringLiteral("state"), QStringLiteral("s")}});
        QNetworkRequest signOn(authorize);
        signOn.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> redirect(network_.get(signOn));
        if (!WaitUntil([&] { return redirect->isFinished(); }, 20s))
            return ::testing::AssertionFailure() << "no answer from the sign-on page";
        const QString code =
            QUrlQuery(QUrl(QString::fromUtf8(redirect->rawHeader("Location")))).queryItemValue(QStringLiteral("code"));
        if (code.isEmpty()) return ::testing::AssertionFailure() << "the sign-on page gave no code";

        QNetworkRequest exchange(QUrl(services_.RestUrl() + QStringLiteral("/api/user/login/callback")));
        exchange.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        std::unique_ptr<QNetworkReply> reply(
            network_.post(exchange, QJsonDocument(QJsonObject{{"code", code}}).toJson()));
        if (!WaitUntil([&] { return reply->isFinished(); }, 20s))
            return ::testing::AssertionFailure() << "no answer to the code exchange";
        const QString token =
            QJsonDocument::fromJson(reply->readAll()).object().value("data").toObject().value("token").toString();
        if (token.isEmpty()) return ::testing::AssertionFailure() << "the code exchange gave no token";

        cdrc::SetServiceEndpoints(services_.RestUrl(), keyServiceUrl);
        bridge =
            std::make_unique<CdrcBridge>(dir_.filePath(QStringLiteral("meta.db")), dir_.path(), services_.RestUrl(),
                                         QString(), &CoreUserAssets::create, reports_, BridgeWiring::serverProfile());
        events = std::make_unique<SignalLog>(bridge.get());
        bridge->initialize();
        bridge->setCurrentUser(services_.DemoUserId(), QStringLiteral("demo"), token, QString());
        if (!Synced(1)) return ::testing::AssertionFailure() << "no synchronisation after the sign-in";
        if (!events->named(QStringLiteral("coreErrorOccurred")).isEmpty()) {
            return ::testing::AssertionFailure() << events->named(QStringLiteral("coreErrorOccurred"))
                                                        .first()
                                                        .args.join(QLatin1Char(' '))
                                                        .toStdString();
        }
        return ::testing::AssertionSuccess();
    }

    bool Synced(qsizetype passes) {
        return WaitUntil([&] { return events->named(QStringLiteral("dataSynced")).size() >= passes; });
    }

    std::unique_ptr<CdrcBridge> bridge;
    std::unique_ptr<SignalLog> events;

private:
    StandInServices& services_;
    QNetworkAccessManager network_;
    cdrc::testsupport::TempDir dir_;
    RecordingReports reports_;
};

// The real core signed in against the stand-in: the records of "Finance"
// pass its merges, and the owner's decisions reach the stand-in and survive
// the next synchronisation.
TEST_F(StandInServicesTest, CoreTakesFinanceRecordsAndTheOwnersDecisions) {
    SignedInBridge signedIn(services_);
    ASSERT_TRUE(signedIn.SignIn());
    CdrcBridge* bridge = signedIn.bridge.get();
    SignalLog& events = *signedIn.events;
    const auto synced = [&](qsizetype passes) { return signedIn.Synced(passes); };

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
}

// A large account: the counts asked for, the demo records first, every
// generated domain with a public key of its own (the local store keeps one
// domain per key), and the core takes all of them in one synchronisation.
class StandInLargeAccountTest : public ::testing::Test {
protected:
    void TearDown() override {
        cdrc::testsupport::SpinEventLoop(50ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(StandInLargeAccountTest, ServesTheCountsAskedForAndTheCoreTakesThemAll) {
    cdrc::standin::StandInOptions options;
    options.domainCount = 300;
    options.messageCount = 500;
    StandInServices services(options);

    const QStringList codes = services.DomainCodes();
    ASSERT_EQ(codes.size(), 300);
    EXPECT_EQ(codes.mid(0, 4).join(QLatin1Char(' ')), QStringLiteral("DEMO-0001 DEMO-0002 DEMO-0003 GEN-000004"));

    SignedInBridge signedIn(services);
    ASSERT_TRUE(signedIn.SignIn());
    const QVariantList domains = signedIn.events->named(QStringLiteral("domainListLoaded")).last().values[0].toList();
    ASSERT_EQ(domains.size(), 300);
    QSet<QString> keys;
    int archived = 0;
    for (const QVariant& domain : domains) {
        const QVariantMap map = domain.toMap();
        keys.insert(map.value(QStringLiteral("pubKey")).toString());
        archived += map.value(QStringLiteral("isArchived")).toBool() ? 1 : 0;
        if (map.value(QStringLiteral("domainCode")) == QStringLiteral("GEN-000004")) {
            // 4G of secp256k1 (x, y), as published with the curve's small multiples.
            EXPECT_EQ(map.value(QStringLiteral("pubKey")).toString(),
                      QStringLiteral("e493dbf1c10d80f3581e4904930b1404cc6c13900ee0758474fa94abe8c4cd13"
                                     "51ed993ea0d455b75642e2098ea51448d967ae33bfbdfe40cfe97bdc47739922"));
        }
    }
    EXPECT_EQ(keys.size(), 300);
    // "Old Projects" and every 25th generated one.
    EXPECT_EQ(archived, 1 + 300 / 25);

    const QVariantList messages = signedIn.events->named(QStringLiteral("messageListLoaded")).last().values[0].toList();
    ASSERT_EQ(messages.size(), 500);
    int unread = 0;
    for (const QVariant& message : messages) unread += message.toMap().value(QStringLiteral("isRead")).toInt() == 0;
    // Read: the generated ones numbered 3, 6, ..., 498 (166 of them).
    EXPECT_EQ(unread, 500 - 166);
}

}  // namespace
