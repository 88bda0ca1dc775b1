// The bridge over the real core façade, with the fake REST server (which also
// plays the sign-on server) and the fake key service: sign-in, the first sync,
// the domain list, a domain created and listed under the server's code, and
// operations on a domain that reach the server and the local store, and a
// file sealed by the core's encryption job.

#include "BridgeTestSupport.h"

#include "bridge/CoreUserAssets.h"

#include "cdrc/ServiceEndpoints.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/FakeKeyService.h"
#include "cdrc/testsupport/TestSupport.h"

#include "tcrypto/crypto_pack.h"
#include "tcrypto/seal_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <gtest/gtest.h>

using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::ReadFile;
using cdrc::testsupport::WaitUntil;
using cdrc::testsupport::WriteFile;

namespace {

// This is also the authUserId of "dom-old" in the sync reply below, so the signed-in user created
// that domain and not "dom-new".
const QString kUser = QStringLiteral("user-1");

// The text must be a JSON array. Malformed text gives an empty array and no error, so a slip in a
// literal shows up later as missing rows.
QJsonArray JsonRows(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).array(); }

class CdrcBridgeCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the bridge is built, so that values inherited from the shell cannot reach
        // the code under test.
        for (const char* name :
             {"QV_OPENBAO_JWT", "CASDOOR_ID_TOKEN", "QV_TEST_OPENBAO_SERVICE_URL", "QV_TEST_SSO_SERVICE_URL"}) {
            qunsetenv(name);
        }
        // Qt then resolves the standard locations to test directories, which keeps a run away from
        // the user's real settings and data.
        QStandardPaths::setTestModeEnabled(true);
        // The general routes come first and the domain route replaces one of them. In the reverse
        // order the empty answer would win and the first sync would bring no domains.
        rest_.RouteEmptySync();
        // The two rows differ in every value the list translates: status 0 and 1, payType 1 and 2,
        // and a creator who is or is not the signed-in user. Their times also use two notations,
        // one with a space and one with "T" and "Z", and "dom-new" is about three years younger,
        // which fixes the expected row order.
        rest_.Route("POST", QStringLiteral("/api/domain/syncChanges"),
                    EnvelopeReply(JsonRows(R"([
            {"domainCode": "dom-old", "domainName": "Old", "domainPubKey": "04aa11", "domainStatus": 0,
             "payType": 1, "createTime": "2020-09-13 12:26:40", "authUserId": "user-1"},
            {"domainCode": "dom-new", "domainName": "New", "domainPubKey": "04bb22", "domainStatus": 1,
             "payType": 2, "createTime": "2023-11-14T22:13:20Z", "authUserId": "u-2",
             "visibleUsers": [{"account": "two@x", "authUserId": "u-2", "authUserName": "Two"}]}
        ])"),
                                  200, 1700000001));
        // The endpoints are set outside the bridge object, so they have to be in place before it
        // is built and initialised, and TearDown has to clear them again for the next test.
        cdrc::SetServiceEndpoints(rest_.BaseUrl(), keys_.BaseUrl());
        // The token comes from the same fake key service that later receives the login, so that
        // the sign-in is accepted.
        jwt_ = keys_.IssueJwt(QStringLiteral("2f6c1a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"));
        // The factory argument is what makes this a test over the real core:
        // CoreUserAssets::create builds the façade, where the domain operation tests use a
        // scripted one. Database and folder lie in the temporary directory, and reports_ records
        // what would go to crash reporting.
        bridge_ =
            std::make_unique<CdrcBridge>(dir_.filePath(QStringLiteral("meta.db")), dir_.path(), rest_.BaseUrl(),
                                         QString(), &CoreUserAssets::create, reports_, BridgeWiring::serverProfile());
        // Attached before initialize(), so that signals sent during initialisation are recorded as
        // well.
        log_ = std::make_unique<SignalLog>(bridge_.get());
        bridge_->initialize();
    }
    void TearDown() override {
        // The log was built on a raw pointer to the bridge, so it goes first. The bridge goes
        // before the endpoints are cleared, so that it does not run on with empty addresses.
        log_.reset();
        bridge_.reset();
        cdrc::SetServiceEndpoints(QString(), QString());
    }

    // Signs the user in and waits for the first sync pass to end.
    void SignInAndSync() {
        // Sign-in gives its verdict inside this call, which is why the next line can look for an
        // error without waiting. The sync runs on afterwards and needs the wait.
        bridge_->setCurrentUser(kUser, QStringLiteral("User One"), jwt_, QString());
        ASSERT_TRUE(log_->named(QStringLiteral("coreErrorOccurred")).isEmpty());
        // The log keeps all signals, so this is also satisfied by a pass that ended before the
        // wait began. A failed ASSERT leaves only this helper, and the test body then goes on with
        // the failure already recorded.
        ASSERT_TRUE(WaitUntil([&] { return !log_->named(QStringLiteral("dataSynced")).isEmpty(); }));
    }
    // Rows of the newest domainListLoaded signal. The result is empty both when no such signal
    // came and when the last one carried no rows, so a test that expects an empty list should have
    // seen a filled one before.
    QVariantList LastDomainList() const {
        const auto lists = log_->named(QStringLiteral("domainListLoaded"));
        return lists.isEmpty() ? QVariantList() : lists.last().values[0].toList();
    }

    // Members are destroyed in reverse order, so the directory, the two servers and reports_
    // outlive the bridge that works with them, even if TearDown did not get to release it.
    cdrc::testsupport::TempDir dir_;
    cdrc::testsupport::FakeHttpServer rest_;
    cdrc::testsupport::FakeKeyService keys_;
    QString jwt_;
    RecordingReports reports_;
    std::unique_ptr<CdrcBridge> bridge_;
    std::unique_ptr<SignalLog> log_;
};

// Follows one session from sign-in to sign-out: the signals of the first sync, the translated list
// rows, the user's database file, the core's log records, the summary with its creator lookup, and
// the emptied list at the end.
TEST_F(CdrcBridgeCoreTest, SignInInitialisesSyncsAndListsTheDomains) {
    SignInAndSync();

    // The first pass; on a slow machine the regular sync may already have
    // started another.
    EXPECT_EQ(log_->names().mid(log_->names().indexOf(QStringLiteral("domainListLoaded")), 3),
              (QStringList{"domainListLoaded", "messageListLoaded", "dataSynced"}));
    const QVariantList rows = LastDomainList();
    // Newest first: "dom-new" was created in 2023 and "dom-old" in 2020, the reverse of their
    // order in the reply.
    EXPECT_EQ(Column(rows, "domainCode"), (QStringList{"dom-new", "dom-old"}));
    // Status 1 is shown as 正常 and status 0 as 已关闭. In the next line payType 2 becomes 使用者 and
    // payType 1 becomes 创建者.
    EXPECT_EQ(Column(rows, "status"), (QStringList{"正常", "已关闭"}));
    EXPECT_EQ(Column(rows, "payer"), (QStringList{"使用者", "创建者"}));
    EXPECT_EQ(Column(rows, "creatorUserId"), (QStringList{"u-2", "user-1"}));
    // The synced rows carry no name for the creator, so the list shows the id itself. The summary
    // further down does resolve it.
    EXPECT_EQ(Column(rows, "creator"), (QStringList{"u-2", "user-1"}));
    EXPECT_TRUE(reports_.criticals.isEmpty());

    // The domain's database lies in the user's own folder.
    EXPECT_TRUE(QFileInfo(bridge_->userDomainDbPath(kUser)).isFile());
    // Core log records reach crash reporting as breadcrumbs.
    bool coreRecord = false;
    // Category and text must match in the same breadcrumb. The text is the core's own log message,
    // so rewording it there breaks this check.
    for (const auto& crumb : reports_.Breadcrumbs()) {
        coreRecord = coreRecord || (crumb.category == QStringLiteral("cdrc.core") &&
                                    crumb.message == QStringLiteral("UserAssetsImpl::Initialize completed"));
    }
    EXPECT_TRUE(coreRecord);

    // The summary resolves the creator on the sign-on server.
    rest_.Route("GET", QStringLiteral("/api/get-user"),
                FakeReply::Json(cdrc::testsupport::SsoUserRoot(QStringLiteral("u-2"), QStringLiteral("two.name"),
                                                               QStringLiteral("Two Shown"))));
    bridge_->loadDomainSummary(QStringLiteral("dom-new"));
    // Read without a wait: the summary arrives before loadDomainSummary returns, lookup included.
    // The map is the signal's second value.
    const QVariantMap summary = log_->named(QStringLiteral("domainSummaryLoaded")).last().values[1].toMap();
    // Of the two names in the sign-on reply, the account name "two.name" is taken and not the
    // shown name.
    EXPECT_EQ(summary.value(QStringLiteral("creator")), QVariant(QStringLiteral("two.name")));
    const QVariantList users = summary.value(QStringLiteral("visibleUsers")).toList();
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users[0].toMap().value(QStringLiteral("authUserName")), QVariant(QStringLiteral("Two")));

    bridge_->clearCurrentUser();
    // The list had two rows above, so an empty one here means that signing out sent a fresh, empty
    // list and did not just stop sending.
    EXPECT_TRUE(LastDomainList().isEmpty());
}

// The key service answers the login with 503. The session must then end inside setCurrentUser with
// one error, emptied views and one critical report, and no sync may begin.
TEST_F(CdrcBridgeCoreTest, RefusedKeyServiceEndsTheSessionWithTheCoresError) {
    keys_.FailWith("POST", cdrc::testsupport::FakeKeyService::LoginPath(), FakeReply::Raw("{}", 503));
    bridge_->setCurrentUser(kUser, QStringLiteral("User One"), jwt_, QString());

    const auto errors = log_->named(QStringLiteral("coreErrorOccurred"));
    ASSERT_EQ(errors.size(), 1);
    // The signal carries the notification as an object, so code and type can be checked directly
    // and not through its text form.
    const auto error = errors[0].values[0].value<cdrc::Notification>();
    EXPECT_NE(error.code, cdrc::Notification::kEmptyNotification);
    EXPECT_EQ(error.type, cdrc::Notification::kError);
    // No length is given to mid(), so this compares all signals from the error to the end of the
    // log: the error comes first, then the three views are emptied, and nothing follows.
    EXPECT_EQ(log_->names().mid(log_->names().indexOf(QStringLiteral("coreErrorOccurred"))),
              (QStringList{"coreErrorOccurred", "domainListLoaded", "domainSummaryLoaded", "messageListLoaded"}));
    ASSERT_EQ(reports_.criticals.size(), 1);
    // The expected reason code comes from the bridge's own function, so the test does not depend
    // on how the code is numbered.
    EXPECT_EQ(reports_.criticals[0].reasonCode, CdrcBridge::notificationReasonCode(error));
    EXPECT_TRUE(rest_.RequestsTo(QStringLiteral("/api/domain/syncChanges")).isEmpty()) << "no sync without a session";
}

// The server answers a creation with a code of its own, "D-100". The test follows that code from
// the answer signal through the request that was sent to the reloaded list.
TEST_F(CdrcBridgeCoreTest, CreatedDomainIsListedUnderTheServersCode) {
    SignInAndSync();
    rest_.Route("POST", QStringLiteral("/api/domain/create"),
                EnvelopeReply(QJsonDocument::fromJson(R"({"domainCode": "D-100"})").object()));
    // The form's second entry names the same user again; it is sent once.
    bridge_->createDomain(
        {{"domainName", " Lab "},
         {"remarks", "first domain"},
         {"payer", "创建者"},
         {"visibleUsers",
          QVariantList{QVariantMap{{"account", "two@x"}, {"authUserId", "u-2"}, {"authUserName", "Two"}},
                       QVariantMap{{"account", "Two@X"}, {"authUserId", "u-2"}, {"displayName", "Two again"}}}}});

    // Waits for either outcome, so that a refused creation ends the wait at once and does not run
    // into the timeout.
    ASSERT_TRUE(WaitUntil([&] {
        return !log_->named(QStringLiteral("domainCreated")).isEmpty() ||
               !log_->named(QStringLiteral("domainCreateFailed")).isEmpty();
    }));
    // The text after << is evaluated only if the assertion fails, that is when a failure signal
    // exists, so first() is not called on an empty list.
    ASSERT_EQ(log_->named(QStringLiteral("domainCreateFailed")).size(), 0)
        << log_->named(QStringLiteral("domainCreateFailed")).first().args.join(QLatin1Char(' ')).toStdString();
    const QStringList answer = log_->named(QStringLiteral("domainCreated")).first().args;
    // Id 0 marks an operation refused inside the call, so a started one must have another id.
    EXPECT_NE(answer[0], QStringLiteral("0"));
    EXPECT_EQ(answer[1], QStringLiteral("D-100"));

    const auto creations = rest_.RequestsTo(QStringLiteral("/api/domain/create"));
    ASSERT_EQ(creations.size(), 1);
    // The body is optional and is dereferenced below, so its presence has to be a fatal check.
    ASSERT_TRUE(creations[0].json.has_value());
    EXPECT_EQ(creations[0].json->value(QStringLiteral("domainName")).toString(), QStringLiteral("Lab"));
    // Counts the id in the serialised array. The two entries differ in account spelling ("two@x"
    // and "Two@X") but share "u-2", so one hit shows they were merged by user id. The form calls
    // the field visibleUsers, the request visibleNames.
    EXPECT_EQ(QJsonDocument(creations[0].json->value(QStringLiteral("visibleNames")).toArray()).toJson().count("u-2"),
              1)
        << creations[0].body.toStdString();

    bridge_->loadDomainList();
    const QVariantList rows = LastDomainList();
    const int at = Column(rows, "domainCode").indexOf(QStringLiteral("D-100"));
    // indexOf gives -1 for a missing code, and this check stops the test before rows[at] would be
    // read with it.
    ASSERT_GE(at, 0) << Column(rows, "domainCode").join(QLatin1Char(' ')).toStdString();
    const QVariantMap created = rows[at].toMap();
    EXPECT_EQ(created.value(QStringLiteral("name")), QVariant(QStringLiteral("Lab")));
    EXPECT_EQ(created.value(QStringLiteral("status")), QVariant(QStringLiteral("正常")));
    EXPECT_EQ(created.value(QStringLiteral("isInactive")), QVariant(false));
    EXPECT_EQ(created.value(QStringLiteral("creatorUserId")), QVariant(kUser));
    EXPECT_EQ(at, 0) << "created now, so newest";
}

// Runs two operations through to the server and the local store, then uses the state they left:
// "dom-new", closed by the test, and "dom-old", closed since the sync, must both refuse further
// operations.
TEST_F(CdrcBridgeCoreTest, DomainOperationsReachTheServerAndInactiveDomainsAreRefused) {
    SignInAndSync();
    rest_.RouteEmptySync();  // a later pass must not bring the old states back
    // The domain's creator is looked up on the sign-on server by the state check.
    rest_.Route("GET", QStringLiteral("/api/get-user"),
                FakeReply::Json(cdrc::testsupport::SsoUserRoot(QStringLiteral("u-2"), QStringLiteral("two.name"),
                                                               QStringLiteral("Two Shown"))));
    rest_.Route("POST", QStringLiteral("/api/domain/update/remarks"), EnvelopeReply(QJsonObject()));
    rest_.Route("POST", QStringLiteral("/api/domain/disable"), EnvelopeReply(QJsonObject()));
    // Tells only that the operation has ended, so each use is followed by a check that the failure
    // signal is absent. The log is not cleared between operations. That works because each
    // operation has signal names of its own.
    const auto answered = [&](const char* success, const char* failure) {
        return WaitUntil([&] {
            return !log_->named(QLatin1String(success)).isEmpty() || !log_->named(QLatin1String(failure)).isEmpty();
        });
    };

    // Code and text are padded on purpose. The answer signal and the request body below must both
    // show them trimmed.
    bridge_->updateDomainDesc(QStringLiteral(" dom-new "), QStringLiteral("  for the lab "));
    ASSERT_TRUE(answered("domainDescUpdated", "domainDescUpdateFailed"));
    ASSERT_TRUE(log_->named(QStringLiteral("domainDescUpdateFailed")).isEmpty());
    const QStringList updated = log_->named(QStringLiteral("domainDescUpdated")).first().args;
    EXPECT_NE(updated[0], QStringLiteral("0"));
    EXPECT_EQ(updated[1], QStringLiteral("dom-new"));
    const auto remarks = rest_.RequestsTo(QStringLiteral("/api/domain/update/remarks"));
    ASSERT_EQ(remarks.size(), 1);
    EXPECT_EQ(remarks[0].json->value(QStringLiteral("domainCode")), QJsonValue(QStringLiteral("dom-new")));
    EXPECT_EQ(remarks[0].json->value(QStringLiteral("remarks")), QJsonValue(QStringLiteral("for the lab")));

    bridge_->closeDomain(QStringLiteral("dom-new"));
    ASSERT_TRUE(answered("domainClosed", "domainCloseFailed"));
    ASSERT_TRUE(log_->named(QStringLiteral("domainCloseFailed")).isEmpty());
    EXPECT_EQ(log_->named(QStringLiteral("domainClosed")).first().args[1], QStringLiteral("dom-new"));
    EXPECT_EQ(rest_.RequestsTo(QStringLiteral("/api/domain/disable")).size(), 1);
    bridge_->loadDomainList();
    // "dom-new" was open after the sync, so two closed rows show that the closing reached the
    // local store before its answer signal was sent.
    EXPECT_EQ(Column(LastDomainList(), "status"), (QStringList{"已关闭", "已关闭"}));

    // Now closed in the local store: refused inside the call, nothing sent.
    log_->clear();
    bridge_->addUserToDomain(QStringLiteral("dom-new"), QStringLiteral("u-3"));
    bridge_->closeDomain(QStringLiteral("dom-old"));
    // No wait is needed: both refusals are signalled before the calls return, in the order of the
    // calls.
    ASSERT_EQ(log_->names(), (QStringList{"addUserToDomainFailed", "domainCloseFailed"}));
    // A refusal carries id 0, then the call's own arguments, then the empty notification.
    EXPECT_EQ(log_->entries[0].args, (QStringList{"0", "dom-new", "u-3", "Notification(0,2)"}));
    EXPECT_EQ(log_->entries[1].args, (QStringList{"0", "dom-old", "Notification(0,2)"}));
    // The server's record is not cleared as the log was, so the one request left is the earlier
    // closing of "dom-new".
    EXPECT_EQ(rest_.RequestsTo(QStringLiteral("/api/domain/disable")).size(), 1);
    // Requests are matched by their full path: the description change went to a longer path that
    // begins the same and is not counted here.
    EXPECT_TRUE(rest_.RequestsTo(QStringLiteral("/api/domain/update")).isEmpty());
}

// A file is sealed through the bridge and opened with the crypto library directly, so the test
// does not rely on the bridge to judge its own output. A second job with an unusable key must end
// in a failure and leave no file behind.
TEST_F(CdrcBridgeCoreTest, SealedFileOpensWithThePrivateKeyAndAFailedJobIsAFailure) {
    SignInAndSync();
    using bytes = tcrypto::crypto_pack_interface::bytes;
    const auto provider = std::make_shared<tcrypto::default_crypto_pack>();
    const bytes privateKey = provider->gen_ecc_private_key();
    // The bridge takes the public key as hexadecimal text. The QString is built from pointer and
    // length, because the byte container need not end in a zero.
    const tcrypto::internal::hex_bytes hex =
        tcrypto::internal::to_hex(provider->gen_ecc_public_key_from_private_key(privateKey));
    const QString publicHex =
        QString::fromLatin1(reinterpret_cast<const char*>(hex.data()), static_cast<qsizetype>(hex.size()));

    // More than two of the sealed file's chunks.
    QByteArray plain;
    // Writes "0 7919 15838 ..." until 150000 bytes are reached. Numbers that keep growing make
    // swapped, repeated or lost chunks visible in the comparison. About 16400 numbers are enough,
    // so the product stays near 130 million, well within int.
    for (int i = 0; plain.size() < 150000; ++i) plain += QByteArray::number(i * 7919) + ' ';
    const QString source = dir_.filePath(QStringLiteral("plain.bin"));
    WriteFile(source, plain);
    const QString folder = dir_.filePath(QStringLiteral("sealed"));
    // The suggested path is the source's full name plus ".sealed" inside the folder. The test does
    // not create that folder itself.
    const QString target = bridge_->encryptedTargetFilePath(source, folder);
    ASSERT_EQ(target, QDir(folder).filePath(QStringLiteral("plain.bin.sealed")));
    // Gives the name of the signal that ended the job for this target, or an empty string while it
    // still runs. Matching on the target, the third argument, keeps the two jobs apart. value(2)
    // returns an empty string for a shorter list, so no index can run out of range.
    const auto ended = [&](const QString& path) {
        for (const char* name : {"encryptFileSucceeded", "encryptFileFailed", "encryptFileCanceled"}) {
            for (const auto& e : log_->named(QLatin1String(name))) {
                if (e.args.value(2) == path) return QString::fromLatin1(name);
            }
        }
        return QString();
    };

    bridge_->encryptFile(source, target, publicHex);
    ASSERT_TRUE(WaitUntil([&] { return !ended(target).isEmpty(); }));
    EXPECT_EQ(ended(target), QStringLiteral("encryptFileSucceeded"));
    const auto started = log_->named(QStringLiteral("encryptFileStarted"));
    ASSERT_EQ(started.size(), 1);
    // Encryption jobs count from 0, so here "0" is the first job and not a refusal as with domain
    // operations.
    EXPECT_EQ(started[0].args, (QStringList{"0", source, target}));
    const auto progress = log_->named(QStringLiteral("encryptFileProgress"));
    ASSERT_FALSE(progress.isEmpty());
    // After id, source and target come two sizes. In the last report both equal the size of the
    // plain file, so progress is counted in plain bytes and reaches its end.
    EXPECT_EQ(progress.last().args.mid(3), (QStringList{QString::number(plain.size()), QString::number(plain.size())}));

    const QString opened = dir_.filePath(QStringLiteral("opened.bin"));
    bytes hash;
    // The library returns 0 on success. It takes narrow strings, hence encodeName, which converts
    // the paths to the platform's file name encoding.
    ASSERT_EQ(tcrypto::unseal_file(provider.get(), privateKey, QFile::encodeName(target).toStdString(),
                                   QFile::encodeName(opened).toStdString(), hash),
              0);
    EXPECT_EQ(ReadFile(opened), plain);

    // The next name is free; the core cannot use this key, and says so.
    const QString second = bridge_->encryptedTargetFilePath(source, folder);
    // "plain.bin.sealed" now exists, so a number is added. It goes before the ".sealed" ending,
    // not after it.
    ASSERT_EQ(second, QDir(folder).filePath(QStringLiteral("plain.bin (1).sealed")));
    // "zz" is not hexadecimal. The job is still accepted and numbered, and the error comes back
    // through encryptFileFailed.
    bridge_->encryptFile(source, second, QStringLiteral("zz"));
    ASSERT_TRUE(WaitUntil([&] { return !ended(second).isEmpty(); }));
    const auto failed = log_->named(QStringLiteral("encryptFileFailed"));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].args.mid(0, 3), (QStringList{"1", source, second}));
    EXPECT_NE(failed[0].values[3].value<cdrc::Notification>().code, cdrc::Notification::kEmptyNotification);
    // A failed job must leave nothing at its target, or a broken file would look like a sealed one
    // and take up the name.
    EXPECT_FALSE(QFileInfo::exists(second));
    // Each job ended once.
    EXPECT_EQ(log_->named(QStringLiteral("encryptFileSucceeded")).size(), 1);
}

}  // namespace
