#include "StandInServices.h"

#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/FakeKeyService.h"
#include "cdrc/testsupport/FakeReportIngest.h"
#include "cdrc/testsupport/FakeShellServices.h"
#include "cdrc/testsupport/FakeSignalingServer.h"
#include "cdrc/testsupport/TestInstallerSigner.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

namespace cdrc::standin {

using testsupport::EnvelopeReply;
using testsupport::FakeHttpServer;
using testsupport::FakeKeyService;
using testsupport::FakeReply;
using testsupport::FakeReportIngest;
using testsupport::FakeShellServices;
using testsupport::FakeSsoUser;
using testsupport::HttpRequestRecord;
using testsupport::TestInstallerSigner;

namespace {

// Public keys of the demo domains: secp256k1's generator point and its double
// and triple, as the program writes domain keys (x and y, 64 bytes in hex).
// Valid keys for display and encryption; each domain needs its own, since the
// local store keeps one domain per public key.
constexpr const char* kDemoPublicKeys[] = {
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8",
    "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"
    "1ae168fea63dc339a3c58419466ceaeef7f632653266d0e1236431a950cfe52a",
    "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"
    "388f7b0f632de8140fe337e62a37f3566500a99934c2231b6cb9fd7584b8e672",
};
constexpr char kDemoEntity[] = "entity-demo-0001";
constexpr char kInstallerPath[] = "/download/CindrelSetup-9.9.9.run";

FakeSsoUser DemoUser() {
    FakeSsoUser user;
    user.owner = QStringLiteral("cindrel");
    user.name = QStringLiteral("demo");
    user.id = QStringLiteral("u-demo-0001");
    user.displayName = QStringLiteral("Demo User");
    user.email = QStringLiteral("demo@example.invalid");
    return user;
}

FakeSsoUser ColleagueUser() {
    FakeSsoUser user;
    user.owner = QStringLiteral("cindrel");
    user.name = QStringLiteral("colleague");
    user.id = QStringLiteral("u-demo-0002");
    user.displayName = QStringLiteral("Demo Colleague");
    user.email = QStringLiteral("colleague@example.invalid");
    return user;
}

QString NowText() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

qint64 NowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

QJsonObject VisibleUser(const FakeSsoUser& user) {
    return QJsonObject{{"authUserId", user.id}, {"authUserName", user.name}, {"userDisplayName", user.displayName}};
}

QJsonObject DemoDomain(const QString& code, const QString& name, const QString& remarks, int archived,
                       const char* publicKey = kDemoPublicKeys[0]) {
    return QJsonObject{{"domainCode", code},
                       {"domainName", name},
                       {"domainPubKey", QString::fromLatin1(publicKey)},
                       {"domainStatus", 1},
                       {"isArchived", archived},
                       {"remarks", remarks},
                       {"authUserId", DemoUser().id},
                       {"payType", 0},
                       {"domainType", 1},
                       {"createTime", NowText()},
                       {"updateTime", NowText()},
                       {"visibleUsers", QJsonArray{VisibleUser(DemoUser()), VisibleUser(ColleagueUser())}}};
}

QJsonObject DemoMessage(const QString& code, const QString& text) {
    return QJsonObject{{"messageCode", code},
                       {"message", text},
                       {"isRead", 0},
                       {"createTime", NowText()},
                       {"extInfo", QJsonObject{{"event", "MSG_NOTICE"}}}};
}

QString BodyText(const HttpRequestRecord& request, const char* key) {
    return request.json ? request.json->value(QLatin1String(key)).toVariant().toString() : QString();
}

}  // namespace

struct StandInServices::Impl {
    StandInOptions options;
    FakeShellServices shell{FakeShellServices::Transport::PlainHttp};
    FakeKeyService keys;
    FakeHttpServer updates;
    FakeReportIngest reports;
    cdrc::testsupport::FakeSignalingServer signaling;
    QString refusingUrl = FakeHttpServer::RefusingUrl();

    mutable QMutex mutex;
    QList<QJsonObject> domains;
    QList<QJsonObject> messages;
    int nextDomain = 1;

    QJsonArray DomainArray() const {
        QMutexLocker lock(&mutex);
        QJsonArray array;
        for (const QJsonObject& domain : domains) {
            array.append(domain);
        }
        return array;
    }

    QJsonArray MessageArray() const {
        QMutexLocker lock(&mutex);
        QJsonArray array;
        for (const QJsonObject& message : messages) {
            array.append(message);
        }
        return array;
    }

    // The sign-on page: signs the demo user in at once and sends the browser
    // to the redirect address with a fresh code and the state it was given.
    FakeReply Authorize(const HttpRequestRecord& request) {
        const QString redirect = request.query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
        const QString state = request.query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
        QUrl target(redirect);
        if (!target.isValid() || target.scheme().isEmpty()) {
            return FakeReply::Raw("redirect_uri missing", 400, "text/plain");
        }
        const QString code = QUuid::createUuid().toString(QUuid::Id128);
        const QString token = shell.IssueCode(code, DemoUser());
        keys.AcceptJwt(token, QString::fromLatin1(kDemoEntity));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("code"), code);
        query.addQueryItem(QStringLiteral("state"), state);
        target.setQuery(query);
        return FakeReply::Redirect(target, 302);
    }

    FakeReply CreateDomain(const HttpRequestRecord& request) {
        const QString name = BodyText(request, "domainName").trimmed();
        if (name.isEmpty()) {
            return EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("domain name missing"));
        }
        QMutexLocker lock(&mutex);
        const QString code = QStringLiteral("D-%1").arg(1000 + nextDomain++);
        QJsonObject domain = DemoDomain(code, name, BodyText(request, "remarks"), 0);
        domain.insert("domainPubKey", BodyText(request, "domainPubKey"));
        domain.insert("domainPriKey", BodyText(request, "domainPriKey"));
        domain.insert("payType", request.json ? request.json->value("payType").toInt() : 0);
        domain.insert("visibleUsers", QJsonArray{VisibleUser(DemoUser())});
        domains.append(domain);
        return EnvelopeReply(QJsonObject{{"domainCode", code}}, 200, NowSeconds());
    }

    FakeReply SetArchived(const HttpRequestRecord& request, int archived) {
        const QString code = BodyText(request, "domainCode");
        QMutexLocker lock(&mutex);
        for (QJsonObject& domain : domains) {
            if (domain.value("domainCode").toString() == code) {
                domain.insert("isArchived", archived);
                domain.insert("updateTime", NowText());
                return EnvelopeReply(QJsonObject{}, 200, NowSeconds());
            }
        }
        return EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("domain not found"));
    }

    FakeReply MarkRead(const HttpRequestRecord& request, bool all) {
        const QString code = BodyText(request, "messageCode");
        QMutexLocker lock(&mutex);
        for (QJsonObject& message : messages) {
            if (all || message.value("messageCode").toString() == code) {
                message.insert("isRead", 1);
            }
        }
        return EnvelopeReply(QJsonObject{}, 200, NowSeconds());
    }

    void RouteRest() {
        FakeHttpServer& http = shell.Http();
        http.Route("GET", QStringLiteral("/login/oauth/authorize"),
                   [this](const HttpRequestRecord& r) { return Authorize(r); });
        // The redirect address is the program's own, caught in its web view;
        // like the real one, nothing serves a page there.
        http.Route("GET", QStringLiteral("/callback/"), FakeReply::Raw("<html><body>Not found</body></html>", 404,
                                                                       "text/html"));
        for (const char* path : {"/api/domain/syncChanges", "/api/domain/list"}) {
            http.Route("POST", QString::fromLatin1(path),
                       [this](const HttpRequestRecord&) { return EnvelopeReply(DomainArray(), 200, NowSeconds()); });
        }
        http.Route("POST", QStringLiteral("/api/message/list"),
                   [this](const HttpRequestRecord&) { return EnvelopeReply(MessageArray(), 200, NowSeconds()); });
        http.Route("POST", QStringLiteral("/api/domain/create"),
                   [this](const HttpRequestRecord& r) { return CreateDomain(r); });
        http.Route("POST", QStringLiteral("/api/domain/archive"),
                   [this](const HttpRequestRecord& r) { return SetArchived(r, 1); });
        http.Route("POST", QStringLiteral("/api/domain/unarchive"),
                   [this](const HttpRequestRecord& r) { return SetArchived(r, 0); });
        http.Route("POST", QStringLiteral("/api/message/update"),
                   [this](const HttpRequestRecord& r) { return MarkRead(r, false); });
        http.Route("POST", QStringLiteral("/api/message/readAll"),
                   [this](const HttpRequestRecord& r) { return MarkRead(r, true); });
        // Lists this demo keeps empty (instances, requests, audits), and an
        // accepted empty answer for anything else the service offers.
        http.SetFallback([](const HttpRequestRecord& r) {
            const bool list = r.path.contains(QLatin1String("list"), Qt::CaseInsensitive) ||
                              r.path.contains(QLatin1String("sync"), Qt::CaseInsensitive);
            return list ? EnvelopeReply(QJsonArray(), 200, NowSeconds())
                        : EnvelopeReply(QJsonObject(), 200, NowSeconds());
        });
    }

    void RouteUpdates() {
        const TestInstallerSigner signer = TestInstallerSigner::TestProfileKey();
        const QByteArray installer =
            "#!/bin/sh\necho 'Demo installer of version 9.9.9: nothing to install.'\n";
        const QString version = options.offerUpdate ? QStringLiteral("9.9.9") : QStringLiteral("1.1.4");
        const QJsonObject data{{"versionNo", version},
                               {"needForceUpdate", false},
                               {"downloadLinux", updates.Url(QString::fromLatin1(kInstallerPath)).toString()},
                               {"sizeLinux", QStringLiteral("%1 B").arg(installer.size())}};
        updates.Route("POST", QStringLiteral("/api/appVersion/latest/info"), EnvelopeReply(data, 200, NowSeconds()));
        updates.Route("GET", QString::fromLatin1(kInstallerPath),
                      FakeReply::Raw(installer, 200, "application/octet-stream"));
        updates.Route("GET", QString::fromLatin1(kInstallerPath) + QStringLiteral(".sig"),
                      FakeReply::Raw(signer.Sign(installer), 200, "application/octet-stream"));
    }
};

StandInServices::StandInServices(const StandInOptions& options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->shell.AddUser(DemoUser());
    impl_->shell.AddUser(ColleagueUser());
    impl_->keys.CreateKey(QString::fromLatin1(kDemoEntity));
    impl_->domains = {
        DemoDomain(QStringLiteral("DEMO-0001"), QStringLiteral("Finance"), QStringLiteral("Quarterly reports"), 0,
                   kDemoPublicKeys[0]),
        DemoDomain(QStringLiteral("DEMO-0002"), QStringLiteral("Research Lab"), QStringLiteral("Shared datasets"), 0,
                   kDemoPublicKeys[1]),
        DemoDomain(QStringLiteral("DEMO-0003"), QStringLiteral("Old Projects"), QStringLiteral("Kept for reference"),
                   1, kDemoPublicKeys[2]),
    };
    impl_->messages = {
        DemoMessage(QStringLiteral("MSG-0001"), QStringLiteral("Welcome to the demo services.")),
        DemoMessage(QStringLiteral("MSG-0002"), QStringLiteral("Domain \"Finance\" is ready.")),
    };
    impl_->RouteRest();
    impl_->RouteUpdates();
}

StandInServices::~StandInServices() = default;

QString StandInServices::RestUrl() const {
    return impl_->shell.BaseUrl();
}

QString StandInServices::SignOnRedirectUri() const {
    return impl_->shell.BaseUrl() + QStringLiteral("/callback/");
}

QString StandInServices::DemoUserId() const {
    return DemoUser().id;
}

QStringList StandInServices::DomainCodes() const {
    QStringList codes;
    for (const QJsonValue& domain : impl_->DomainArray()) {
        codes << domain.toObject().value("domainCode").toString();
    }
    return codes;
}

QList<QPair<QString, QString>> StandInServices::Environment() const {
    QString ws = impl_->refusingUrl;
    ws.replace(0, 4, QStringLiteral("ws"));  // "http" -> "ws"
    return {
        {QStringLiteral("CINDREL_TEST_API_URL"), RestUrl()},
        {QStringLiteral("CINDREL_TEST_SSO_URL"), RestUrl()},
        {QStringLiteral("CINDREL_TEST_SSO_REDIRECT_URI"), SignOnRedirectUri()},
        {QStringLiteral("CINDREL_TEST_KMS_URL"), impl_->keys.BaseUrl()},
        {QStringLiteral("CINDREL_TEST_UPDATE_URL"), impl_->updates.BaseUrl()},
        {QStringLiteral("CINDREL_TEST_REPORT_DSN"), impl_->reports.Dsn()},
        {QStringLiteral("CINDREL_TEST_WS_URL"), ws},
        {QStringLiteral("CINDREL_TEST_TRANSFER_SIGNAL_URL"), impl_->signaling.BaseUrl()},
    };
}

}  // namespace cdrc::standin
