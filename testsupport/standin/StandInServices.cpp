/*
 * Runs local fakes of the services the program talks to, filled with demo data, so it can be used
 * without the real ones. The constructor starts the servers, fills the lists of domains, messages,
 * instances and requests, and registers the routes last. Handlers read and change those lists
 * under one mutex, so a created domain or a decision shows up in later answers, but only in
 * memory. Environment() names the addresses for the program, and PreferEarlierAddresses reads such
 * lines back so that a later run can ask for the same ports.
 */
#include "StandInServices.h"

#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/FakeKeyService.h"
#include "cdrc/testsupport/FakeReportIngest.h"
#include "cdrc/testsupport/FakeShellServices.h"
#include "cdrc/testsupport/FakeSignalingServer.h"
#include "cdrc/testsupport/TestInstallerSigner.h"

#include <tcrypto/secp256k1.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <optional>

namespace cdrc::standin {

using testsupport::EnvelopeReply;
using testsupport::FakeHttpServer;
using testsupport::FakeKeyService;
using testsupport::FakeReply;
using testsupport::FakeReportIngest;
using testsupport::FakeShellServices;
using testsupport::FakeSsoUser;
using testsupport::HttpRequestRecord;
using testsupport::RefusingAddress;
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
// The private key of the first public key (the generator point's is 1), as
// the hex text the program keeps wrapped by the key service: the demo
// domain that has it can approve requests.
constexpr char kFirstDemoPrivateKey[] = "0000000000000000000000000000000000000000000000000000000000000001";
// One name ties three steps together: the key made under it, the private key encrypted with it,
// and the sign-on tokens accepted for it. They have to agree for a signed-in user to unwrap the
// domain key.
constexpr char kDemoEntity[] = "entity-demo-0001";
// The instances and requests below all refer to this domain code, so it must match the first demo
// domain.
constexpr char kFinance[] = "DEMO-0001";
// The two values of applyType in requests; they also decide whether a file carries an end of
// admission.
constexpr int kApplyWhitelist = 1;
constexpr int kApplyExport = 2;
// One numbering serves file decisions, request decisions and instance states, which lets
// DecideInstance store a decision directly as the status. kRunning is used for instances only.
constexpr int kPending = 0;
constexpr int kApproved = 1;
constexpr int kRejected = 2;
constexpr int kRunning = 3;
// The update description, the download route and the signature route (with ".sig" appended) are
// all built from this path.
constexpr char kInstallerPath[] = "/download/CindrelSetup-9.9.9.run";

// The mail address is derived from the name under a reserved top-level domain that never resolves,
// so nothing can be delivered to it.
FakeSsoUser DemoAccount(const QString& name, const QString& id, const QString& displayName) {
    FakeSsoUser user;
    user.owner = QStringLiteral("cindrel");
    user.name = name;
    user.id = id;
    user.displayName = displayName;
    user.email = name + QStringLiteral("@example.invalid");
    return user;
}

// Built anew on each call with fixed values, so ids from separate calls compare equal.
FakeSsoUser DemoUser() {
    return DemoAccount(QStringLiteral("demo"), QStringLiteral("u-demo-0001"), QStringLiteral("Demo User"));
}

FakeSsoUser ColleagueUser() {
    return DemoAccount(QStringLiteral("colleague"), QStringLiteral("u-demo-0002"), QStringLiteral("Demo Colleague"));
}

// Local time, in the same layout as UtcText below and equally without a zone. Domains and messages
// use this form, instances and requests the UTC one, so the two must not be swapped.
QString NowText() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

qint64 NowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// A moment `secondsAgo` before now in the service's zone-less UTC form.
QString UtcText(qint64 secondsAgo) {
    // The sign is turned here: callers pass a positive age, so 3600 means one hour ago and 0 means
    // now.
    return QDateTime::currentDateTimeUtc().addSecs(-secondsAgo).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

qint64 MillisecondsFromNow(qint64 days) { return QDateTime::currentDateTimeUtc().addDays(days).toMSecsSinceEpoch(); }

QJsonObject VisibleUser(const FakeSsoUser& user) {
    return QJsonObject{{"authUserId", user.id}, {"authUserName", user.name}, {"userDisplayName", user.displayName}};
}

// The owner is the demo user and both accounts can see the domain; callers that need something
// else overwrite the member afterwards. The default creation time is evaluated on each call, and
// the update time starts out equal to it.
QJsonObject DemoDomain(const QString& code, const QString& name, const QString& remarks, int archived,
                       const QString& publicKey = QString::fromLatin1(kDemoPublicKeys[0]),
                       const QString& createTime = NowText()) {
    return QJsonObject{{"domainCode", code},
                       {"domainName", name},
                       {"domainPubKey", publicKey},
                       {"domainStatus", 1},
                       {"isArchived", archived},
                       {"remarks", remarks},
                       {"authUserId", DemoUser().id},
                       {"payType", 0},
                       {"domainType", 1},
                       {"createTime", createTime},
                       {"updateTime", createTime},
                       {"visibleUsers", QJsonArray{VisibleUser(DemoUser()), VisibleUser(ColleagueUser())}}};
}

QJsonObject DemoMessage(const QString& code, const QString& text, int isRead = 0,
                        const QString& createTime = NowText()) {
    return QJsonObject{{"messageCode", code},
                       {"message", text},
                       {"isRead", isRead},
                       {"createTime", createTime},
                       {"extInfo", QJsonObject{{"event", "MSG_NOTICE"}}}};
}

// The public key of the private key `scalar` (secp256k1, x and y in hex, as
// the demo keys above): a valid key of its own for every generated domain.
QString PublicKeyOfScalar(quint32 scalar) {
    std::uint8_t privateKey[tcrypto::secp256k1::private_key_size] = {};
    // The key is big-endian, so the scalar's four bytes fill the end of the array from the back
    // and the rest stay zero. A scalar of 260 (0x0104) puts 0x04 in the last byte and 0x01 before
    // it.
    for (int i = 0; i < 4; ++i) {
        privateKey[sizeof privateKey - 1 - i] = static_cast<std::uint8_t>(scalar >> (8 * i));
    }
    std::uint8_t publicKey[tcrypto::secp256k1::public_key_size] = {};
    // Zero is not a valid private key on this curve, so scalars start at 1. A failure ends the
    // process, since a domain without a proper key would be of no use.
    if (tcrypto::secp256k1::generate_pkey_from_skey(privateKey, sizeof privateKey, publicKey, sizeof publicKey) !=
        tcrypto::status_ok) {
        qFatal("cdrc-standin: no public key for the scalar %u", scalar);
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(publicKey), sizeof publicKey).toHex());
}

// The domains after the demo ones, up to `count` in all: their own keys (the
// scalars after the demo keys' 1, 2 and 3), every 25th archived, each a
// minute older than the one before.
QList<QJsonObject> GeneratedDomains(qsizetype first, int count) {
    QList<QJsonObject> domains;
    // Read once for the whole list, so the ages differ by exactly 60 seconds however long key
    // generation takes.
    const QDateTime now = QDateTime::currentDateTime();
    // `first` is the number of entries already present. With 3 demo domains and a count of 5 this
    // makes numbers 4 and 5, GEN-000004 and GEN-000005; a count of 3 or less makes none.
    for (qsizetype i = first; i < count; ++i) {
        // Also used as the scalar of the domain's key, so `first` must not fall below 3, or a demo
        // domain's public key would appear twice.
        const int number = static_cast<int>(i) + 1;
        const QString code = QStringLiteral("GEN-%1").arg(number, 6, 10, QLatin1Char('0'));
        const QString name = QStringLiteral("Domain %1").arg(number, 5, 10, QLatin1Char('0'));
        // Number 4 is dated 240 seconds back, number 5 is dated 300 back.
        const QString created = now.addSecs(-60 * number).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        domains.append(DemoDomain(code, name, QStringLiteral("Generated for a large account"), number % 25 == 0 ? 1 : 0,
                                  PublicKeyOfScalar(static_cast<quint32>(number)), created));
    }
    return domains;
}

// The messages after the demo ones, up to `count` in all: every third one
// read, each a minute older than the one before.
QList<QJsonObject> GeneratedMessages(qsizetype first, int count) {
    QList<QJsonObject> messages;
    const QDateTime now = QDateTime::currentDateTime();
    // Numbering continues after the existing messages. With two of them the first generated one is
    // number 3: GEN-MSG-000003, 180 seconds old and already read, because 3 is divisible by 3.
    for (qsizetype i = first; i < count; ++i) {
        const int number = static_cast<int>(i) + 1;
        messages.append(DemoMessage(QStringLiteral("GEN-MSG-%1").arg(number, 6, 10, QLatin1Char('0')),
                                    QStringLiteral("Notice %1 of a large account.").arg(number),
                                    number % 3 == 0 ? 1 : 0,
                                    now.addSecs(-60 * number).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    }
    return messages;
}

// The expiry is counted from creation, not from today: an instance made 12 days ago ends 78 days
// from now, 90 days after it was made. The size is 10 GiB, and the qint64 keeps the shift from
// overflowing a 32-bit int.
QJsonObject DemoInstance(const QString& code, const QString& name, int status, const FakeSsoUser& applicant,
                         qint64 daysAgo) {
    return QJsonObject{{"instanceCode", code},
                       {"domainCode", kFinance},
                       {"instanceName", name},
                       {"instanceStatus", status},
                       {"authUserId", applicant.id},
                       {"volumnSize", qint64(10) << 30},
                       {"expireTime", MillisecondsFromNow(90 - daysAgo)},
                       {"createTime", UtcText(daysAgo * 86400)}};
}

// One file of a request with its decision; whitelist files also carry the
// time their admission ends.
QJsonObject DemoFile(const QString& code, const QString& name, qint64 size, bool master, int decision, int applyType,
                     const QString& rejectReason = {}) {
    // There is no real file, so the hash is the SHA-256 of the name: the same on every run, and
    // different for each demo file.
    QJsonObject file{
        {"fileCode", code},
        {"fileName", name},
        {"fileHash", QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex())},
        {"fileSize", size},
        {"isMaster", master ? 1 : 0},
        {"isApproved", decision}};
    // A pending file has no decision time at all. One hour ago lies after the application of each
    // decided demo request, the newest of which is 26 hours old.
    if (decision != kPending) {
        file.insert("approveTime", UtcText(3600));
    }
    // Export files get no expireTime, since it is the end of a whitelist admission.
    if (applyType == kApplyWhitelist) {
        file.insert("expireTime", MillisecondsFromNow(30));
    }
    if (!rejectReason.isEmpty()) {
        file.insert("rejectReason", rejectReason);
    }
    return file;
}

// The request's totals and decision follow its files: the master file
// decides, else the first one.
void UpdateRequestTotals(QJsonObject* request) {
    const QJsonArray files = request->value("fileList").toArray();
    qint64 size = 0;
    // Without files the decider stays empty, so the totals become 0 and the decision falls back to
    // pending.
    QJsonObject decider = files.isEmpty() ? QJsonObject() : files.first().toObject();
    bool masterSeen = false;
    for (const QJsonValue& value : files) {
        const QJsonObject file = value.toObject();
        size += file.value("fileSize").toInteger();
        // Only the first file marked as master counts; later ones still add to the size.
        // DEMO-APL-0001 totals 2400000 + 310000 = 2710000 bytes and is pending because its master
        // file is.
        if (!masterSeen && file.value("isMaster").toInt() == 1) {
            decider = file;
            masterSeen = true;
        }
    }
    request->insert("totalFileCount", files.size());
    request->insert("totalSize", size);
    request->insert("isApproved", decider.value("isApproved").toInt(kPending));
}

// The age is given in hours and turned into seconds for UtcText. The totals are derived once the
// file list is in place.
QJsonObject DemoRequest(const QString& code, int applyType, const QString& instanceCode, const FakeSsoUser& applicant,
                        qint64 hoursAgo, const QString& reason, const QJsonArray& files) {
    QJsonObject request{{"applyCode", code},          {"applyType", applyType},
                        {"domainCode", kFinance},     {"instanceCode", instanceCode},
                        {"authUserId", applicant.id}, {"applyTime", UtcText(hoursAgo * 3600)},
                        {"applyReason", reason},      {"fileList", files}};
    UpdateRequestTotals(&request);
    return request;
}

// The demo instances and requests of "Finance": one instance waiting for
// review, one authorised, one running; whitelist and export requests that
// are pending, authorised and rejected. The colleague and the demo user
// apply.
QList<QJsonObject> FinanceInstances() {
    // The last argument is the age in days, which sets both the creation time and the remaining
    // lifetime.
    return {
        DemoInstance(QStringLiteral("DEMO-INS-0001"), QStringLiteral("Quarterly close"), kPending, ColleagueUser(), 1),
        DemoInstance(QStringLiteral("DEMO-INS-0002"), QStringLiteral("Budget review"), kApproved, DemoUser(), 6),
        DemoInstance(QStringLiteral("DEMO-INS-0003"), QStringLiteral("Ledger analysis"), kRunning, ColleagueUser(), 12),
    };
}

QList<QJsonObject> FinanceRequests() {
    const auto whitelist = [](const char* code, const char* name, qint64 size, bool master, int decision,
                              const QString& reason = {}) {
        return DemoFile(QString::fromLatin1(code), QString::fromLatin1(name), size, master, decision, kApplyWhitelist,
                        reason);
    };
    // An export file is made master, so in these single-file requests it decides for the whole
    // request.
    const auto exported = [](const char* code, const char* name, qint64 size, int decision,
                             const QString& reason = {}) {
        return DemoFile(QString::fromLatin1(code), QString::fromLatin1(name), size, true, decision, kApplyExport,
                        reason);
    };
    // These codes must name entries of FinanceInstances. Only the authorised and the running
    // instance have requests; the one waiting for review has none.
    const QString ledger = QStringLiteral("DEMO-INS-0003");
    const QString budget = QStringLiteral("DEMO-INS-0002");
    return {
        DemoRequest(QStringLiteral("DEMO-APL-0001"), kApplyWhitelist, ledger, ColleagueUser(), 2,
                    QStringLiteral("Reconcile the ledgers"),
                    QJsonArray{whitelist("DEMO-FILE-0001", "ledger-tool", 2400000, true, kPending),
                               whitelist("DEMO-FILE-0002", "ledger-import", 310000, false, kPending)}),
        DemoRequest(QStringLiteral("DEMO-APL-0002"), kApplyWhitelist, budget, DemoUser(), 30,
                    QStringLiteral("Spreadsheets for the budget"),
                    QJsonArray{whitelist("DEMO-FILE-0003", "sheet-calc", 5200000, true, kApproved)}),
        DemoRequest(QStringLiteral("DEMO-APL-0003"), kApplyWhitelist, ledger, ColleagueUser(), 50,
                    QStringLiteral("Share the screen"),
                    QJsonArray{whitelist("DEMO-FILE-0004", "screen-share", 8100000, true, kRejected,
                                         QStringLiteral("Screens may not leave the domain"))}),
        DemoRequest(QStringLiteral("DEMO-APL-0004"), kApplyExport, ledger, ColleagueUser(), 3,
                    QStringLiteral("Summary for the board"),
                    QJsonArray{exported("DEMO-FILE-0005", "q3-summary.pdf", 420000, kPending)}),
        DemoRequest(QStringLiteral("DEMO-APL-0005"), kApplyExport, budget, DemoUser(), 26,
                    QStringLiteral("Approved budget"),
                    QJsonArray{exported("DEMO-FILE-0006", "budget-2027.xlsx", 96000, kApproved)}),
        DemoRequest(QStringLiteral("DEMO-APL-0006"), kApplyExport, ledger, ColleagueUser(), 48,
                    QStringLiteral("Payroll for the accountant"),
                    QJsonArray{exported("DEMO-FILE-0007", "payroll-full.csv", 1500000, kRejected,
                                        QStringLiteral("Holds personal data"))}),
    };
}

// Returns an empty text when there is no JSON body or no such member, so callers test for
// emptiness only. A number is converted to text as well, for instance 7 to "7".
QString BodyText(const HttpRequestRecord& request, const char* key) {
    return request.json ? request.json->value(QLatin1String(key)).toVariant().toString() : QString();
}

}  // namespace

// The ports asked for are taken first (real-time held, REST by its server),
// then those of the system's choosing.
struct StandInServices::Impl {
    explicit Impl(const StandInOptions& chosen)
        : options(chosen),
          askedRealtime(chosen.realtimePort),
          shell(FakeShellServices::Transport::PlainHttp, chosen.restPort) {
        // The fallback is made in the constructor's body, when the other servers already exist,
        // and only if the port asked for gave no address.
        if (askedRealtime.Url().isEmpty()) chosenRealtime.emplace();
        refusingUrl = chosenRealtime ? chosenRealtime->Url() : askedRealtime.Url();
    }

    // Members are built in this order, so askedRealtime and shell must stay ahead of the other
    // servers; one of those could otherwise be given a port that was asked for.
    StandInOptions options;
    RefusingAddress askedRealtime;  // held from the start; no address when taken
    FakeShellServices shell;
    FakeKeyService keys;
    FakeHttpServer updates;
    FakeReportIngest reports;
    cdrc::testsupport::FakeSignalingServer signaling;
    std::optional<RefusingAddress> chosenRealtime;  // when the port asked for is taken
    QString refusingUrl;

    // Guards the four lists and the two counters once the handlers are registered; mutable so that
    // const readers can lock it. It is not recursive, so code holding it must not call Snapshot,
    // RequestArray or TakeRefusal.
    mutable QMutex mutex;
    QList<QJsonObject> domains;
    QList<QJsonObject> messages;
    QList<QJsonObject> instances;
    QList<QJsonObject> requests;
    // Added to 1000 for the code of a created domain, so the first one is D-1001.
    int nextDomain = 1;
    // Sign-ins still to be refused, set from the options and counted down by TakeRefusal.
    int refusalsLeft = 0;

    // A copy of one of the lists above, taken under the lock.
    QJsonArray Snapshot(const QList<QJsonObject>& list) const {
        // The caller passes a member list by reference, and it is read only after the lock is
        // taken. The answer is then built from the copy, outside the lock.
        QMutexLocker lock(&mutex);
        QJsonArray array;
        for (const QJsonObject& object : list) {
            array.append(object);
        }
        return array;
    }

    QJsonArray DomainArray() const { return Snapshot(domains); }

    // The requests, of one apply type and one instance when the body asks.
    QJsonArray RequestArray(const HttpRequestRecord& request) const {
        // A missing or non-positive apply type means no filter, just as an empty instance code
        // does.
        const int applyType = request.json ? request.json->value("applyType").toInt() : 0;
        const QString instanceCode = BodyText(request, "instanceCode");
        QMutexLocker lock(&mutex);
        QJsonArray array;
        for (const QJsonObject& entry : requests) {
            // Both filters must match when both are given: in the initial data, type 2 with
            // DEMO-INS-0002 leaves only DEMO-APL-0005.
            if ((applyType <= 0 || entry.value("applyType").toInt() == applyType) &&
                (instanceCode.isEmpty() || entry.value("instanceCode").toString() == instanceCode)) {
                array.append(entry);
            }
        }
        return array;
    }

    // The sign-on page: signs the demo user in at once and sends the browser
    // to the redirect address with a fresh code and the state it was given
    // (or, while refusals are left, with the error of a refused consent).
    FakeReply Authorize(const HttpRequestRecord& request) {
        // Decoded fully because the parameter is itself an address, percent-encoded inside the
        // query.
        const QString redirect = request.query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
        const QString state = request.query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
        QUrl target(redirect);
        // Without a scheme there is nowhere to send the browser, so the request ends with a plain
        // 400 and uses up no refusal.
        if (!target.isValid() || target.scheme().isEmpty()) {
            return FakeReply::Raw("redirect_uri missing", 400, "text/plain");
        }
        // Tested before a code is made, so a refused sign-in leaves no code or token behind.
        if (TakeRefusal()) {
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
            query.addQueryItem(QStringLiteral("error_description"),
                               QStringLiteral("The user cancelled the consent to sign in"));
            query.addQueryItem(QStringLiteral("state"), state);
            // setQuery replaces a query the redirect address already had. The state goes back
            // unchanged here as well, so the client can match the refusal to its request.
            target.setQuery(query);
            return FakeReply::Redirect(target, 302);
        }
        // The Id128 form is 32 hex digits without braces or dashes, so it needs no escaping in the
        // query.
        const QString code = QUuid::createUuid().toString(QUuid::Id128);
        const QString token = shell.IssueCode(code, DemoUser());
        // The key service must know the token before the browser is redirected, since the program
        // may turn to it as soon as it has exchanged the code.
        keys.AcceptJwt(token, QString::fromLatin1(kDemoEntity));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("code"), code);
        query.addQueryItem(QStringLiteral("state"), state);
        target.setQuery(query);
        return FakeReply::Redirect(target, 302);
    }

    bool TakeRefusal() {
        // Test and decrement share one lock, so two requests cannot both take the last refusal.
        // Starting at 2, the first two sign-ins are refused and the third succeeds.
        QMutexLocker lock(&mutex);
        if (refusalsLeft <= 0) {
            return false;
        }
        --refusalsLeft;
        return true;
    }

    FakeReply CreateDomain(const HttpRequestRecord& request) {
        // A name of blanks only is trimmed to nothing and refused like a missing one.
        const QString name = BodyText(request, "domainName").trimmed();
        if (name.isEmpty()) {
            return EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("domain name missing"));
        }
        QMutexLocker lock(&mutex);
        // Numbered under the same lock that covers the append, so two creations at once get
        // different codes.
        const QString code = QStringLiteral("D-%1").arg(1000 + nextDomain++);
        QJsonObject domain = DemoDomain(code, name, BodyText(request, "remarks"), 0);
        // DemoDomain fills in the first demo domain's public key, so the sent keys must overwrite
        // it. Both are stored as received and come back in later domain lists.
        domain.insert("domainPubKey", BodyText(request, "domainPubKey"));
        domain.insert("domainPriKey", BodyText(request, "domainPriKey"));
        domain.insert("payType", request.json ? request.json->value("payType").toInt() : 0);
        // Narrows the template's two accounts to the creator alone.
        domain.insert("visibleUsers", QJsonArray{VisibleUser(DemoUser())});
        domains.append(domain);
        return EnvelopeReply(QJsonObject{{"domainCode", code}}, 200, NowSeconds());
    }

    FakeReply SetArchived(const HttpRequestRecord& request, int archived) {
        const QString code = BodyText(request, "domainCode");
        QMutexLocker lock(&mutex);
        for (QJsonObject& domain : domains) {
            if (domain.value("domainCode").toString() == code) {
                // Setting the state a domain already has succeeds too and just renews its update
                // time.
                domain.insert("isArchived", archived);
                domain.insert("updateTime", NowText());
                return EnvelopeReply(QJsonObject{}, 200, NowSeconds());
            }
        }
        return EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("domain not found"));
    }

    // `all` makes the code irrelevant. Without it, an unknown or missing code changes nothing and
    // is still answered as a success.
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

    // The common form of a refused decision: no data, code 500 and a text for the user. It touches
    // no shared state, so it can be called with or without the lock.
    static FakeReply Refuse(const QString& message) {
        return EnvelopeReply(QJsonValue::Null, 500, std::nullopt, message);
    }

    // The owner's decision on an instance; an approval must bring the domain
    // key encrypted for the applicant.
    FakeReply DecideInstance(const HttpRequestRecord& request) {
        const QString code = BodyText(request, "instanceCode");
        const int decision = request.json ? request.json->value("isApproved").toInt() : 0;
        // A missing body or member reads as 0, which is pending, and so is refused here along with
        // other values.
        if (decision != kApproved && decision != kRejected) {
            return Refuse(QStringLiteral("isApproved must be 1 or 2"));
        }
        // The key is checked for presence only and is not kept; just the new status is stored
        // below.
        if (decision == kApproved && BodyText(request, "encryptedDomainPriKey").isEmpty()) {
            return Refuse(QStringLiteral("encryptedDomainPriKey missing"));
        }
        QMutexLocker lock(&mutex);
        for (QJsonObject& instance : instances) {
            if (instance.value("instanceCode").toString() == code) {
                // The present status is not consulted, so a later decision replaces an earlier
                // one.
                instance.insert("instanceStatus", decision);
                return EnvelopeReply(QJsonObject{}, 200, NowSeconds());
            }
        }
        return Refuse(QStringLiteral("instance not found"));
    }

    // The owner's decision on one file of a request; an approval carries the
    // file hash's signature.
    FakeReply DecideRequestFile(const HttpRequestRecord& request) {
        const QString applyCode = BodyText(request, "applyCode");
        const QString fileCode = BodyText(request, "fileCode");
        const int decision = request.json ? request.json->value("isApproved").toInt() : 0;
        const QString sign = BodyText(request, "approveSign");
        // The checks on the body come before the lock, as they need none of the shared lists.
        if (decision != kApproved && decision != kRejected) {
            return Refuse(QStringLiteral("isApproved must be 1 or 2"));
        }
        if (decision == kApproved && sign.isEmpty()) {
            return Refuse(QStringLiteral("approveSign missing"));
        }
        QMutexLocker lock(&mutex);
        for (QJsonObject& entry : requests) {
            if (entry.value("applyCode").toString() != applyCode) {
                continue;
            }
            // Qt's JSON containers hand out copies, so a changed file has to be put back into the
            // array and the array back into the request; leaving out either step would lose the
            // decision.
            QJsonArray files = entry.value("fileList").toArray();
            for (qsizetype i = 0; i < files.size(); ++i) {
                QJsonObject file = files.at(i).toObject();
                if (file.value("fileCode").toString() != fileCode) {
                    continue;
                }
                file.insert("isApproved", decision);
                file.insert("approveTime", UtcText(0));
                // Leftovers of an earlier decision go first, so a rejected file does not keep a
                // signature and an approved one keeps no reason.
                file.remove("approveSign");
                file.remove("rejectReason");
                if (decision == kApproved) {
                    file.insert("approveSign", sign);
                } else if (const QString reason = BodyText(request, "rejectReason"); !reason.isEmpty()) {
                    file.insert("rejectReason", reason);
                }
                files.replace(i, file);
                entry.insert("fileList", files);
                // Comes after fileList is stored, because the totals are computed from that
                // member. Rejecting the master file this way also rejects the request.
                UpdateRequestTotals(&entry);
                return EnvelopeReply(QJsonObject{}, 200, NowSeconds());
            }
            // An apply code identifies one request, so the search stops here instead of trying the
            // others.
            return Refuse(QStringLiteral("file not found"));
        }
        return Refuse(QStringLiteral("request not found"));
    }

    void RouteRest() {
        // The handlers capture `this`. That holds because the server is a member of this object,
        // which stays at one heap address for its whole life.
        FakeHttpServer& http = shell.Http();
        http.Route("GET", QStringLiteral("/login/oauth/authorize"),
                   [this](const HttpRequestRecord& r) { return Authorize(r); });
        // The redirect address is the program's own, caught in its web view;
        // like the real one, nothing serves a page there.
        http.Route("GET", QStringLiteral("/callback/"),
                   FakeReply::Raw("<html><body>Not found</body></html>", 404, "text/html"));
        // Both paths give the complete list, so a sync answer is always the full present state and
        // never a set of differences.
        for (const char* path : {"/api/domain/syncChanges", "/api/domain/list"}) {
            http.Route("POST", QString::fromLatin1(path),
                       [this](const HttpRequestRecord&) { return EnvelopeReply(DomainArray(), 200, NowSeconds()); });
        }
        http.Route("POST", QStringLiteral("/api/instance/syncChanges"),
                   [this](const HttpRequestRecord&) { return EnvelopeReply(Snapshot(instances), 200, NowSeconds()); });
        // The one list route that looks at the body, to narrow by apply type and instance.
        http.Route("POST", QStringLiteral("/api/instanceApply/syncChanges"),
                   [this](const HttpRequestRecord& r) { return EnvelopeReply(RequestArray(r), 200, NowSeconds()); });
        http.Route("POST", QStringLiteral("/api/instance/approve"),
                   [this](const HttpRequestRecord& r) { return DecideInstance(r); });
        http.Route("POST", QStringLiteral("/api/instanceApply/approve"),
                   [this](const HttpRequestRecord& r) { return DecideRequestFile(r); });
        http.Route("POST", QStringLiteral("/api/message/list"),
                   [this](const HttpRequestRecord&) { return EnvelopeReply(Snapshot(messages), 200, NowSeconds()); });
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
        // Lists this demo keeps empty (the per-domain instance and request
        // lists nothing in the program reads), and an accepted empty answer for anything else the service offers.
        http.SetFallback([](const HttpRequestRecord& r) {
            // The path decides the shape of the answer: one containing "list" or "sync" in any
            // letter case gets an empty array, anything else an empty object, so a reader
            // expecting an array does not meet an object.
            const bool list = r.path.contains(QLatin1String("list"), Qt::CaseInsensitive) ||
                              r.path.contains(QLatin1String("sync"), Qt::CaseInsensitive);
            return list ? EnvelopeReply(QJsonArray(), 200, NowSeconds())
                        : EnvelopeReply(QJsonObject(), 200, NowSeconds());
        });
    }

    void RouteUpdates() {
        // Needed only while the routes are set up: the signature is made once below and served as
        // fixed bytes.
        const TestInstallerSigner signer = options.installerSigningSeed.isEmpty()
                                               ? TestInstallerSigner::Generate()
                                               : TestInstallerSigner::FromSeed(options.installerSigningSeed);
        // The announced size, the served file and the signature all come from these bytes, so they
        // agree whatever the text is changed to.
        const QByteArray installer = "#!/bin/sh\necho 'Demo installer of version 9.9.9: nothing to install.'\n";
        // Only the announced version depends on the option; the installer and its signature are
        // served either way.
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

StandInServices::StandInServices(const StandInOptions& options) : impl_(std::make_unique<Impl>(options)) {
    // Set before the routes exist, so the first sign-in already meets the refusals asked for.
    impl_->refusalsLeft = options.refusedSignIns;
    impl_->shell.AddUser(DemoUser());
    impl_->shell.AddUser(ColleagueUser());
    // The key has to exist before Encrypt below uses it. A key given in the options is used as it
    // is, so values wrapped in one run can be opened in another that is given the same key.
    if (options.keyServiceKey.isEmpty()) {
        impl_->keys.CreateKey(QString::fromLatin1(kDemoEntity));
    } else {
        impl_->keys.CreateKey(QString::fromLatin1(kDemoEntity), options.keyServiceKey);
    }
    QJsonObject finance = DemoDomain(QString::fromLatin1(kFinance), QStringLiteral("Finance"),
                                     QStringLiteral("Quarterly reports"), 0, QString::fromLatin1(kDemoPublicKeys[0]));
    // Of the demo domains only this one gets a private key, and it belongs to the first entry of
    // kDemoPublicKeys; another index above would break the pair.
    finance.insert("domainPriKey",
                   impl_->keys.Encrypt(QString::fromLatin1(kDemoEntity), QByteArray(kFirstDemoPrivateKey)));
    impl_->domains = {
        finance,
        DemoDomain(QStringLiteral("DEMO-0002"), QStringLiteral("Research Lab"), QStringLiteral("Shared datasets"), 0,
                   QString::fromLatin1(kDemoPublicKeys[1])),
        DemoDomain(QStringLiteral("DEMO-0003"), QStringLiteral("Old Projects"), QStringLiteral("Kept for reference"), 1,
                   QString::fromLatin1(kDemoPublicKeys[2])),
    };
    // The size is read after the demo domains are in, so the count in the options includes them:
    // 10 adds seven, GEN-000004 to GEN-000010.
    impl_->domains += GeneratedDomains(impl_->domains.size(), options.domainCount);
    impl_->messages = {
        DemoMessage(QStringLiteral("MSG-0001"), QStringLiteral("Welcome to the demo services.")),
        DemoMessage(QStringLiteral("MSG-0002"), QStringLiteral("Domain \"Finance\" is ready.")),
    };
    // The same rule for messages: a count of 5 adds three to the two above.
    impl_->messages += GeneratedMessages(impl_->messages.size(), options.messageCount);
    impl_->instances = FinanceInstances();
    impl_->requests = FinanceRequests();
    // Routes come last, so no handler can see lists that are only partly filled.
    impl_->RouteRest();
    impl_->RouteUpdates();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
StandInServices::~StandInServices() = default;

QString StandInServices::RestUrl() const { return impl_->shell.BaseUrl(); }

// Has to match the "/callback/" route registered in RouteRest.
QString StandInServices::SignOnRedirectUri() const { return impl_->shell.BaseUrl() + QStringLiteral("/callback/"); }

QString StandInServices::DemoUserId() const { return DemoUser().id; }

QStringList StandInServices::DomainCodes() const {
    QStringList codes;
    // Works on a snapshot, so the codes include domains created since the start, in list order.
    for (const QJsonValue& domain : impl_->DomainArray()) {
        codes << domain.toObject().value("domainCode").toString();
    }
    return codes;
}

QList<QPair<QString, QString>> StandInServices::Environment() const {
    QString ws = impl_->refusingUrl;
    // Only the first four characters change, so host and port stay as they are; an address
    // starting with "https" would become "wss" the same way.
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

// Takes text made of NAME=value lines and picks out the REST and real-time ports; other names are
// ignored. A name that does not occur leaves its option as it was, and a repeated one counts with
// its last value.
void PreferEarlierAddresses(const QByteArray& printed, StandInOptions* options) {
    // Gives 0 unless the address is on the local host and names a port. QUrl reports a missing
    // port as -1, and the range test also keeps the cast to 16 bits from cutting a number short.
    const auto portOf = [](const QString& address) -> quint16 {
        const QUrl url(address, QUrl::StrictMode);
        const int port = url.port();
        return url.isValid() && url.host() == QLatin1String("127.0.0.1") && port > 0 && port <= 65535
                   ? static_cast<quint16>(port)
                   : 0;
    };
    for (const QByteArray& line : printed.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        // Skips lines without an equals sign (-1) and lines with nothing before it (0). Only the
        // first sign splits, so a value may contain more of them.
        if (equals <= 0) {
            continue;
        }
        const QByteArray name = line.left(equals).trimmed();
        // Trimming also removes the carriage return left when the lines end in CR LF.
        const QString value = QString::fromUtf8(line.mid(equals + 1)).trimmed();
        if (name == "CINDREL_TEST_API_URL") {
            // A value that cannot be used sets the port to 0, replacing what the options held
            // before.
            options->restPort = portOf(value);
        } else if (name == "CINDREL_TEST_WS_URL") {
            options->realtimePort = portOf(value);
        }
    }
}

}  // namespace cdrc::standin
