#include "StandInServices.h"

#include "BridgeTestSupport.h"

#include "bridge/CoreUserAssets.h"

#include "cdrc/ServiceEndpoints.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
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
        EXPECT_TRUE(WaitUntil([&] { return reply->isFinished(); }));
        return reply;
    }
    QJsonObject PostJson(const QString& path, const QJsonObject& body) { return PostJson(services_, path, body); }
    QJsonObject PostJson(const StandInServices& services, const QString& path, const QJsonObject& body) {
        QNetworkRequest request(QUrl(services.RestUrl() + path));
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
// Its data lives in `dataFolder` (a program run's profile folder), or in a
// temporary folder of its own.
class SignedInBridge {
public:
    explicit SignedInBridge(const StandInServices& services, const QString& dataFolder = {})
        : services_(services), folder_(dataFolder.isEmpty() ? ownFolder_.path() : dataFolder) {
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
        if (!WaitUntil([&] { return redirect->isFinished(); }))
            return ::testing::AssertionFailure() << "no answer from the sign-on page";
        const QString code =
            QUrlQuery(QUrl(QString::fromUtf8(redirect->rawHeader("Location")))).queryItemValue(QStringLiteral("code"));
        if (code.isEmpty()) return ::testing::AssertionFailure() << "the sign-on page gave no code";

        QNetworkRequest exchange(QUrl(services_.RestUrl() + QStringLiteral("/api/user/login/callback")));
        exchange.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        std::unique_ptr<QNetworkReply> reply(
            network_.post(exchange, QJsonDocument(QJsonObject{{"code", code}}).toJson()));
        if (!WaitUntil([&] { return reply->isFinished(); }))
            return ::testing::AssertionFailure() << "no answer to the code exchange";
        const QString token =
            QJsonDocument::fromJson(reply->readAll()).object().value("data").toObject().value("token").toString();
        if (token.isEmpty()) return ::testing::AssertionFailure() << "the code exchange gave no token";

        cdrc::SetServiceEndpoints(services_.RestUrl(), keyServiceUrl);
        bridge =
            std::make_unique<CdrcBridge>(folder_ + QStringLiteral("/meta.db"), folder_, services_.RestUrl(), QString(),
                                         &CoreUserAssets::create, reports_, BridgeWiring::serverProfile());
        events = std::make_unique<SignalLog>(bridge.get());
        bridge->initialize();
        bridge->setCurrentUser(services_.DemoUserId(), QStringLiteral("demo"), token, QString());
        // A core error (its database not opening, say) ends the wait as well.
        const bool ended = WaitUntil([&] {
            return !events->named(QStringLiteral("dataSynced")).isEmpty() ||
                   !events->named(QStringLiteral("coreErrorOccurred")).isEmpty();
        });
        if (!events->named(QStringLiteral("coreErrorOccurred")).isEmpty()) {
            return ::testing::AssertionFailure() << events->named(QStringLiteral("coreErrorOccurred"))
                                                        .first()
                                                        .args.join(QLatin1Char(' '))
                                                        .toStdString();
        }
        if (!ended) return ::testing::AssertionFailure() << "no synchronisation after the sign-in";
        return ::testing::AssertionSuccess();
    }

    bool Synced(qsizetype passes) {
        return WaitUntil([&] { return events->named(QStringLiteral("dataSynced")).size() >= passes; });
    }

    std::unique_ptr<CdrcBridge> bridge;
    std::unique_ptr<SignalLog> events;

private:
    const StandInServices& services_;
    QNetworkAccessManager network_;
    cdrc::testsupport::TempDir ownFolder_;
    const QString folder_;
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

// Refused sign-ins come back to the redirect address the way a provider
// answers a cancelled consent: its error and the state, no code; then the
// sign-in goes through.
TEST(StandInSignOnTest, RefusedSignInsThenACode) {
    cdrc::standin::StandInOptions options;
    options.refusedSignIns = 2;
    StandInServices services(options);
    QNetworkAccessManager network;
    const auto location = [&] {
        QUrl authorize(services.RestUrl() + QStringLiteral("/login/oauth/authorize"));
        authorize.setQuery(QUrlQuery{{QStringLiteral("redirect_uri"), services.SignOnRedirectUri()},
                                     {QStringLiteral("state"), QStringLiteral("st-1")}});
        QNetworkRequest request(authorize);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        EXPECT_TRUE(WaitUntil([&] { return reply->isFinished(); }));
        return QUrl(QString::fromUtf8(reply->rawHeader("Location")));
    };
    for (int refusal = 0; refusal < 2; ++refusal) {
        const QUrl refused = location();
        EXPECT_EQ(refused.adjusted(QUrl::RemoveQuery).toString(), services.SignOnRedirectUri());
        const QUrlQuery query(refused);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("error")), QStringLiteral("access_denied"));
        EXPECT_FALSE(query.queryItemValue(QStringLiteral("error_description")).isEmpty());
        EXPECT_EQ(query.queryItemValue(QStringLiteral("state")), QStringLiteral("st-1"));
        EXPECT_FALSE(query.hasQueryItem(QStringLiteral("code")));
    }
    const QUrlQuery accepted(location());
    EXPECT_FALSE(accepted.queryItemValue(QStringLiteral("code")).isEmpty());
    EXPECT_FALSE(accepted.hasQueryItem(QStringLiteral("error")));
}

// What the stand-in prints for the program, as its output file holds it.
QByteArray Printed(const StandInServices& services) {
    QByteArray text;
    for (const auto& [name, value] : services.Environment()) {
        text += name.toUtf8() + '=' + value.toUtf8() + '\n';
    }
    return text + "READY\n";
}

QString Address(const StandInServices& services, const char* name) {
    for (const auto& [variable, value] : services.Environment()) {
        if (variable == QLatin1String(name)) return value;
    }
    return {};
}

// The addresses that name the program's profile (its data folder) and its
// stored keys: REST and sign-on, the redirect address and real-time.
constexpr const char* kProfileAddresses[] = {"CINDREL_TEST_API_URL", "CINDREL_TEST_SSO_URL",
                                             "CINDREL_TEST_SSO_REDIRECT_URI", "CINDREL_TEST_WS_URL"};

TEST(StandInAddressesTest, EarlierOutputNamesThePortsToAskFor) {
    const struct {
        const char* label;
        QByteArray printed;
        quint16 rest;
        quint16 realtime;
    } cases[] = {
        {"a whole earlier output",
         "CINDREL_TEST_API_URL=http://127.0.0.1:40123\nCINDREL_TEST_SSO_URL=http://127.0.0.1:40123\n"
         "CINDREL_TEST_WS_URL=ws://127.0.0.1:40999\nCINDREL_TEST_KMS_URL=http://127.0.0.1:40500\nREADY\n",
         40123, 40999},
        {"nothing printed", "", 0, 0},
        {"not loopback", "CINDREL_TEST_API_URL=http://192.0.2.7:40123\nCINDREL_TEST_WS_URL=ws://example.com:40999\n", 0,
         0},
        {"no port, or none that fits",
         "CINDREL_TEST_API_URL=http://127.0.0.1\nCINDREL_TEST_WS_URL=ws://127.0.0.1:99999\n", 0, 0},
        {"garbage", "CINDREL_TEST_API_URL\n=\n\xff\xfe=\nCINDREL_TEST_WS_URL=ws://127.0.0.1:0\n", 0, 0},
    };
    for (const auto& c : cases) {
        cdrc::standin::StandInOptions options;
        cdrc::standin::PreferEarlierAddresses(c.printed, &options);
        EXPECT_EQ(options.restPort, c.rest) << c.label;
        EXPECT_EQ(options.realtimePort, c.realtime) << c.label;
    }
}

// Runs `body` in a network of the test's own (so only as root), its loopback
// up, where the system hands out ports of its choosing from `low`..`high`
// only, and comes back to the process's own network after it.
void InNetworkOfItsOwn(quint16 low, quint16 high, const std::function<void()>& body) {
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0) << std::strerror(errno);
    if (::unshare(CLONE_NEWNET) == 0) {
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq loopback {};
        std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
        loopback.ifr_flags = IFF_UP;
        EXPECT_EQ(::ioctl(control, SIOCSIFFLAGS, &loopback), 0) << "loopback up: " << std::strerror(errno);
        ::close(control);
        QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
        if (range.open(QIODevice::WriteOnly) &&
            range.write(QByteArray::number(low) + ' ' + QByteArray::number(high) + '\n') > 0 && range.flush()) {
            body();
        } else {
            ADD_FAILURE() << "cannot narrow the range of ports: " << range.errorString().toStdString();
        }
    } else {
        ADD_FAILURE() << "unshare: " << std::strerror(errno);
    }
    EXPECT_EQ(::setns(home, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(home);
}

// The ports asked for stay the demo's when the system hands out ports for
// the other services from a range that holds them. The system chooses from
// six ports (it takes an even count of a range), enough for the four
// services that take one of its choosing (key service, updates, reports,
// signalling) and the real-time port, which is asked for at each of the six
// in turn.
TEST(StandInAddressesTest, PortsAskedForAreNotGivenToTheOtherServices) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a network of its own, which only root may make here";
    constexpr quint16 kLow = 40000;
    constexpr quint16 kHigh = kLow + 5;
    constexpr quint16 kRest = 45000;
    for (quint16 asked = kLow; asked <= kHigh; ++asked) {
        InNetworkOfItsOwn(kLow, kHigh, [&] {
            cdrc::standin::StandInOptions options;
            options.restPort = kRest;
            options.realtimePort = asked;
            StandInServices services(options);
            EXPECT_EQ(services.RestUrl(), QStringLiteral("http://127.0.0.1:%1").arg(kRest)) << asked;
            EXPECT_EQ(Address(services, "CINDREL_TEST_WS_URL"), QStringLiteral("ws://127.0.0.1:%1").arg(asked))
                << Printed(services).toStdString();
        });
    }
}

// An address that refuses connections keeps refusing them while servers
// come and go on the machine: its port is given to none of them. The system
// has two ports to choose from; the refusing address takes one, and servers
// that ask for a port of the system's choosing get the other one or none.
TEST(StandInAddressesTest, ARefusingAddressKeepsItsPortFromOtherServers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a network of its own, which only root may make here";
    InNetworkOfItsOwn(41000, 41001, [] {
        const QUrl refusing(cdrc::testsupport::FakeHttpServer::RefusingUrl());
        std::vector<std::unique_ptr<QTcpServer>> others;
        for (int i = 0; i < 2; ++i) {
            auto other = std::make_unique<QTcpServer>();
            if (other->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
                EXPECT_NE(other->serverPort(), refusing.port()) << "a server was given the refusing address's port";
            }
            others.push_back(std::move(other));
        }
        // A plain connect, refused at once when nothing listens, from a port
        // of its own (the system's two may both be taken by now).
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0) << std::strerror(errno);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(42000);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        address.sin_port = htons(static_cast<quint16>(refusing.port()));
        const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int error = errno;
        ::close(client);
        EXPECT_NE(connected, 0) << "a connection to " << refusing.toString().toStdString() << " was taken";
        if (connected != 0) {
            EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
        }
    });
}

// The demo started again with its earlier output and its key-service key:
// the program finds the same addresses, so the same profile folder, and its
// local database opens again with the key the key service unwraps. A second
// demo beside it, whose ports are taken, gets others and works too.
TEST_F(StandInServicesTest, RestartedDemoKeepsTheProgramsProfileAndDatabase) {
    cdrc::testsupport::TempDir dir;
    cdrc::standin::StandInOptions options;
    options.keyServiceKey = QByteArray::fromHex("8f2a6c1e9b0d4f3a7c5e2b1d0f9a8c7e6d5b4a3f2e1d0c9b8a7f6e5d4c3b2a19");

    // One program run against the demo: signs in, opens its database, syncs.
    const auto runProgram = [&](const StandInServices& services) -> std::string {
        SignedInBridge signedIn(services, dir.path());
        const ::testing::AssertionResult signedInResult = signedIn.SignIn();
        return signedInResult ? "" : signedInResult.message();
    };

    QByteArray printed;
    QMap<QString, QString> first;
    {
        StandInServices services(options);
        printed = Printed(services);
        for (const char* name : kProfileAddresses) first.insert(QLatin1String(name), Address(services, name));
        ASSERT_EQ(runProgram(services), "");
    }
    ASSERT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("meta.db"))));

    cdrc::standin::PreferEarlierAddresses(printed, &options);
    StandInServices again(options);
    for (const char* name : kProfileAddresses) {
        EXPECT_EQ(Address(again, name), first.value(QLatin1String(name))) << name;
    }
    EXPECT_EQ(runProgram(again), "") << "the local database opens again";

    StandInServices beside(options);
    EXPECT_NE(beside.RestUrl(), again.RestUrl());
    EXPECT_EQ(PostJson(beside, QStringLiteral("/api/domain/syncChanges"), QJsonObject{{"pageSize", -1}})
                  .value("data")
                  .toArray()
                  .size(),
              3);
}

}  // namespace
