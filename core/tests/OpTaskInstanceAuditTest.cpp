/*
 * Drives AuditInstanceRequest against a fake REST server, a fake key service and a database, then
 * checks the emitted result, the requests sent and the instance rows. Tests store domains and
 * instances, call Decide to start an operation under a fresh id, and pass that id to Succeeded or
 * Failed. An approval passes local checks, unwraps the domain key, encrypts it for the creator,
 * posts it, and only then reads the row again and saves the status. A rejection skips the key
 * steps. Snapshots from InstanceRows before and after a decision show whether anything in the
 * table moved.
 */
#include "AuditOpFixture.h"

#include "ops/domain/InstanceAuditRows.h"

#include <QJsonDocument>

#include <string>
#include <vector>

using namespace cdrc;
using cdrc::optest::AuditOpFixture;
using cdrc::optest::Emission;
using cdrc::optest::ModelUnforward;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using namespace std::chrono_literals;

namespace {

// Default creator of the stored instances. Its text is also part of what the forwarded key is read
// back with, so the approval test depends on it.
const QString kCreator = QStringLiteral("3f2a9c1e-5b7d-4e0a-9f61-2c8d4b7a1e03");

class OpTaskInstanceAuditTest : public AuditOpFixture {
protected:
    // Saves an instance and returns it as read back by its code, so the result carries the stored
    // id that Decided needs for its comparison.
    db::Instance PutInstance(const std::string& code, uint32_t status, const std::string& domain = kDomain,
                             const std::string& creator = kCreator.toStdString()) {
        db::Instance row;
        row.instance_code = code;
        row.domain_code = domain;
        row.name = "instance " + code;
        row.creator = creator;
        row.status = status;
        // A non-zero sync_status, like the filled extra below, makes an accidental reset show up
        // when rows are compared.
        row.sync_status = 1;
        row.disk_partition = "/dev/sdb1";
        row.acl = "[]";
        row.extra = R"({"sarnix_domain_id":4})";
        row.created_at = 1700000000;
        EXPECT_TRUE(SaveInstance(db(), row));
        return *ReadInstanceByCode(db(), QString::fromStdString(code));
    }
    // Every instance row, whole, for "nothing changed" checks.
    std::vector<std::string> InstanceRows() {
        std::vector<std::string> out;
        // Ordering by id keeps two snapshots comparable element by element.
        for (const db::Instance& r : db()->getAllObjects<db::Instance>(db::kInstanceTable, db::Select().orderBy("id"))
                                         .value_or(std::vector<db::Instance>{})) {
            // Decided builds the same string field by field, so a field added, dropped or moved
            // here must change there too.
            out.push_back(std::to_string(r.id) + "|" + r.instance_code + "|" + r.domain_code + "|" + r.creator + "|" +
                          std::to_string(r.status) + "|" + std::to_string(r.sync_status) + "|" + r.extra);
        }
        return out;
    }
    // The row as it is expected after the decision: the status alone changed.
    std::string Decided(db::Instance row, uint32_t status) {
        // The row is a copy, so the caller's instance keeps its old status. A row stored with
        // status 1 and decided as 2 yields a string with "|2|1|" before extra: new status, then
        // the untouched sync_status.
        row.status = status;
        return std::to_string(row.id) + "|" + row.instance_code + "|" + row.domain_code + "|" + row.creator + "|" +
               std::to_string(row.status) + "|" + std::to_string(row.sync_status) + "|" + row.extra;
    }

    uint32_t Decide(const QString& code, bool approve) {
        // The id is taken before the counter advances and is returned, so the result can be
        // matched to this very call.
        const uint32_t id = nextId_++;
        task_->AuditInstanceRequest(code, approve, id);
        return id;
    }
    Notification Failed(uint32_t id, const QString& code) {
        // Returns the notification so the caller can check its code and parameters; the signal
        // name and the instance code at argument 1 are already checked here.
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, "AuditInstanceRequestFailed");
        EXPECT_EQ(result.args.value(1).toString(), code);
        return result.notification();
    }
    void Succeeded(uint32_t id, const QString& code) {
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, "AuditInstanceRequestSuccess") << result.notification().DefaultText().toStdString();
        EXPECT_EQ(result.args.value(1).toString(), code);
    }
};

// The domain has a null key, which would end an approval, yet the rejection goes through. The
// blanks around " I-1 " must be gone in the signal, the request and the lookup.
TEST_F(OpTaskInstanceAuditTest, RejectingNeedsNeitherTheDomainKeyNorTheKeyService) {
    PutDomain("D-NOKEY", QString());
    const db::Instance row = PutInstance("I-1", 1, "D-NOKEY");
    const uint32_t id = Decide(" I-1 ", false);
    Succeeded(id, "I-1");
    const std::vector<QJsonObject> bodies = Bodies(kInstanceApprove);
    ASSERT_EQ(bodies.size(), 1u);
    // The whole object is compared, so this also proves that no encryptedDomainPriKey is sent.
    // isApproved is 2 for a rejection and 1 for an approval, the same values the row's status
    // takes.
    EXPECT_EQ(bodies[0], (QJsonObject{{"instanceCode", "I-1"}, {"isApproved", 2}}));
    EXPECT_EQ(InstanceRows(), std::vector<std::string>{Decided(row, 2)});
    EXPECT_EQ(keys_.Server().RequestCount(), 0);
}

TEST_F(OpTaskInstanceAuditTest, ApprovingForwardsTheDomainKeyToTheCreator) {
    // The previous status does not matter: a rejected instance is approved anew.
    const db::Instance row = PutInstance("I-1", 2, kDomain, " " + kCreator.toStdString() + " ");
    const uint32_t id = Decide("I-1", true);
    Succeeded(id, "I-1");
    EXPECT_EQ(Unwraps(), 1);

    const std::vector<QJsonObject> bodies = Bodies(kInstanceApprove);
    ASSERT_EQ(bodies.size(), 1u);
    // QJsonObject returns its keys sorted, hence the alphabetical list.
    EXPECT_EQ(bodies[0].keys(), (QStringList{"encryptedDomainPriKey", "instanceCode", "isApproved"}));
    EXPECT_EQ(bodies[0].value("instanceCode"), QJsonValue("I-1"));
    EXPECT_EQ(bodies[0].value("isApproved"), QJsonValue(1));
    // The creator's console derives its key from its user id and the domain
    // code; the independent model reads the forwarded key back with them.
    const QString forwarded = bodies[0].value("encryptedDomainPriKey").toString();
    EXPECT_EQ(ModelUnforward(kCreator + QString::fromLatin1(kDomain), forwarded), privateKey_);
    // With another user id the same text must not open, which shows that the key is bound to the
    // creator.
    EXPECT_EQ(ModelUnforward(QStringLiteral("someone-else") + QString::fromLatin1(kDomain), forwarded), std::nullopt);
    EXPECT_EQ(InstanceRows(), std::vector<std::string>{Decided(row, 1)});
    EXPECT_TRUE(Failures().empty());
}

TEST_F(OpTaskInstanceAuditTest, ChecksEndTheApprovalBeforeTheKeyServiceOrTheServerIsAsked) {
    // A key of blanks counts as empty, while D-PLAIN holds the key without wrapping and must be
    // refused as invalid without asking the key service.
    PutDomain("D-NOKEY", QStringLiteral(" "));
    PutDomain("D-PLAIN", privateKey_);
    PutInstance("I-NODOMAIN", 0, "D-MISSING");
    PutInstance("I-BLANKDOMAIN", 0, " ");
    PutInstance("I-NOKEY", 0, "D-NOKEY");
    PutInstance("I-PLAIN", 0, "D-PLAIN");
    PutInstance("I-NOCREATOR", 0, kDomain, "  ");
    // Taken after the last PutInstance, because a later insert would itself make the snapshots
    // differ.
    const std::vector<std::string> rowsBefore = InstanceRows();
    const struct {
        const char* code;
        const char* signalled;
        Notification::NotificationCode expected;
    } cases[] = {
        {" \t", "", Notification::kAuditInstanceRequestEmptyInstanceCode},
        {"I-NONE", "I-NONE", Notification::kInstanceNotFound},
        {"I-NODOMAIN", "I-NODOMAIN", Notification::kDomainNotFound},
        {"I-BLANKDOMAIN", "I-BLANKDOMAIN", Notification::kDomainNotFound},
        {"I-NOKEY", "I-NOKEY", Notification::kAuditInstanceRequestEmptyDomainPrivateKey},
        {"I-PLAIN", "I-PLAIN", Notification::kAuditInstanceRequestInvalidDomainPrivateKey},
        {" I-NOCREATOR", "I-NOCREATOR", Notification::kAuditInstanceRequestMissingDomainCreator},
    };
    for (const auto& c : cases) {
        // The cases share one database and run in turn; a fresh id for each keeps their results
        // apart.
        const uint32_t id = Decide(QString::fromUtf8(c.code), true);
        EXPECT_EQ(Failed(id, QString::fromUtf8(c.signalled)).code, c.expected) << c.code;
    }
    // A rejection of an unknown instance fails the same way.
    EXPECT_EQ(Failed(Decide("I-NONE", false), "I-NONE").code, Notification::kInstanceNotFound);

    // Checked once for all eight decisions, the seven cases and the rejection. It also fixes the
    // order for I-NOCREATOR: a missing creator must be noticed before the key is unwrapped.
    EXPECT_EQ(keys_.Server().RequestCount(), 0);
    EXPECT_TRUE(server_.RequestsTo(kInstanceApprove).isEmpty());
    EXPECT_TRUE(Failures().empty());
    EXPECT_EQ(InstanceRows(), rowsBefore);
}

TEST_F(OpTaskInstanceAuditTest, AnUnwrappedKeyThatIsNoHexIsNotForwarded) {
    // The key service unwraps this text without complaint, so the error arises only when the key
    // is encrypted for the creator. "not a key" has nine characters, an odd length, which gives
    // the reason expected below.
    PutDomain("D-NOTHEX", Wrap(QStringLiteral("not a key")));
    PutInstance("I-1", 0, "D-NOTHEX");
    const std::vector<std::string> rowsBefore = InstanceRows();
    const Notification n = Failed(Decide("I-1", true), "I-1");
    EXPECT_EQ(n.code, Notification::kAuditInstanceRequestEncryptDomainPriKeyFailed);
    EXPECT_EQ(n.params.value("reason").toString(), QStringLiteral("hex text length must be even"));
    EXPECT_TRUE(server_.RequestsTo(kInstanceApprove).isEmpty());
    EXPECT_EQ(InstanceRows(), rowsBefore);
}

TEST_F(OpTaskInstanceAuditTest, FailuresOfTheKeyServiceAndTheServerArePassedOnAndOnlyTheServersAreLogged) {
    const db::Instance row = PutInstance("I-1", 0);
    const std::vector<std::string> rowsBefore = InstanceRows();

    keys_.FailWith("POST", FakeKeyService::DecryptPath(kEntity),
                   FakeReply::Json(QJsonObject{{"errors", QJsonArray{"permission denied"}}}, 403));
    const Notification keyFailure = Failed(Decide("I-1", true), "I-1");
    EXPECT_EQ(keyFailure.code, Notification::kOpenBaoHttpErrorWithReason) << keyFailure.DefaultText().toStdString();
    // Must be empty at this point, so that the single record counted later can only come from the
    // server's refusal.
    EXPECT_TRUE(Failures().empty());
    // Needed for the second approval, which has to get past the unwrap to reach the server.
    keys_.Restore("POST", FakeKeyService::DecryptPath(kEntity));

    server_.Enqueue("POST", kInstanceApprove,
                    EnvelopeReply(QJsonValue(), 403, std::nullopt, QStringLiteral("not owner")));
    const uint32_t id = Decide("I-1", true);
    const Notification refused = Failed(id, "I-1");
    EXPECT_EQ(refused.code, Notification::kFailedResultCode) << refused.DefaultText().toStdString();
    EXPECT_EQ(InstanceRows(), rowsBefore);
    const auto failures = Failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field("operation"), QStringLiteral("AuditInstanceRequest"));
    // The id ties the record to the second decision; the first one used the same instance code.
    EXPECT_EQ(failures[0].field("operation_id").toUInt(), id);
    EXPECT_EQ(failures[0].field("instance_code"), QStringLiteral("I-1"));
    EXPECT_EQ(failures[0].field("code").toInt(), static_cast<int>(refused.code));
}

TEST_F(OpTaskInstanceAuditTest, TheRowIsReadAndSavedAgainOnlyAfterTheServerAccepted) {
    // Removed by a synchronisation while the request runs.
    PutInstance("I-GONE", 0);
    // The delay leaves a second in which the request has arrived but is not yet answered. A
    // rejection is used, so no key step comes in between.
    server_.Enqueue("POST", kInstanceApprove, EnvelopeReply(QJsonValue()).WithDelay(1s));
    const uint32_t gone = Decide("I-GONE", false);
    // Deleting before the request arrives could make the first lookup fail with the same
    // kInstanceNotFound, and the second read would go untested.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.RequestsTo(kInstanceApprove).size() == 1; }));
    Sql("DELETE FROM instance WHERE instance_code = 'I-GONE'");
    EXPECT_EQ(Failed(gone, "I-GONE").code, Notification::kInstanceNotFound);

    PutInstance("I-1", 0);
    const std::vector<std::string> rowsBefore = InstanceRows();
    // Set after PutInstance, whose own save has to succeed. From here the operation's save fails.
    RefuseOn("instance", "INSERT");
    EXPECT_EQ(Failed(Decide("I-1", true), "I-1").code, Notification::kSaveInstanceFailed);
    // One request for I-GONE and one for I-1: the server had already accepted the approval when
    // the local save failed, and the row keeps status 0.
    EXPECT_EQ(server_.RequestsTo(kInstanceApprove).size(), 2);
    EXPECT_EQ(InstanceRows(), rowsBefore);
    EXPECT_TRUE(Failures().empty());
}

// Every operation that unwraps the domain key, and the failures right after
// the unwrap, with every record written; then the key is searched for in
// everything the run wrote or sent.
TEST_F(OpTaskInstanceAuditTest, TheDomainPrivateKeyReachesNoLogAndNoRequest) {
    const detail::LogSeverity severity = detail::GetLoggerMinSeverity();
    // Lowered so that debug records are searched too; the previous level is put back at the end of
    // the test.
    detail::SetLoggerMinSeverity(detail::kDebug);
    const QJsonArray files{QJsonObject{{"file_code", "f1"}, {"file_hash", QString(64, QChar(u'a'))}, {"is_master", 1}},
                           QJsonObject{{"file_code", "f2"}, {"file_hash", QString(64, QChar(u'b'))}}};
    const std::string list = QJsonDocument(files).toJson(QJsonDocument::Compact).toStdString();
    for (const auto& [code, type] : {std::pair{"A-WL", 1u}, std::pair{"A-EXPORT", 2u}}) {
        db::Audit apply;
        apply.apply_code = code;
        apply.apply_type = type;
        apply.domain_code = kDomain;
        apply.file_paths = list;
        ASSERT_TRUE(SaveAudit(db(), apply));
    }
    PutInstance("I-1", 0);
    PutInstance("I-2", 0);

    uint32_t id = nextId_++;
    task_->AuditRequest("A-WL", "f2", true, QString(), id);
    EXPECT_EQ(OnlyResult(id).signal, "AuditRequestSuccess");
    id = nextId_++;
    task_->AuditRequest("A-EXPORT", "f1", true, QString(), id);
    EXPECT_EQ(OnlyResult(id).signal, "AuditRequestSuccess");
    Succeeded(Decide("I-1", true), "I-1");
    // Queued only after I-1 has succeeded, so the error reply meets I-2, at a point where its key
    // is already unwrapped and forwarded.
    server_.Enqueue("POST", kInstanceApprove, EnvelopeReply(QJsonValue(), 500));
    Failed(Decide("I-2", true), "I-2");

    const QString forwarded = Bodies(kInstanceApprove).front().value("encryptedDomainPriKey").toString();
    ASSERT_FALSE(forwarded.isEmpty());
    const QByteArray rawKey = QByteArray::fromHex(privateKey_.toLatin1());
    // The search is case-sensitive and bytewise, so the key is looked for as lower and upper case
    // hex, as raw bytes and in both base64 alphabets.
    const QList<QByteArray> keyForms{privateKey_.toLatin1(), privateKey_.toUpper().toLatin1(), rawKey,
                                     rawKey.toBase64(), rawKey.toBase64(QByteArray::Base64UrlEncoding)};

    // The log: every record handed to the sink, and the log file.
    QByteArray logged = testsupport::ReadFile(dir_.filePath(QStringLiteral("audit.log")));
    // An empty log would let the searches below pass without proving anything.
    ASSERT_FALSE(logged.isEmpty());
    for (const coretest::LogRecord& r : log_->records()) {
        logged += r.message.toUtf8();
        for (const auto& field : r.fields)
            logged += " " + field.first.toUtf8() + "=" + field.second.toString().toUtf8();
    }
    for (const QByteArray& form : keyForms) EXPECT_FALSE(logged.contains(form)) << form.toHex().toStdString();
    // The encrypted form must stay out of the log as well. It is not searched for in the requests,
    // where it belongs.
    EXPECT_FALSE(logged.contains(forwarded.toLatin1()));

    // Every request to the REST server and the key service (the set-up, which
    // handed the key to the key service to wrap it, is not recorded).
    QByteArray sent;
    auto gather = [&sent](const testsupport::FakeHttpServer& server) {
        for (const auto& r : server.Requests()) {
            sent += r.target + "\n";
            for (const auto& [name, value] : r.headers) sent += name + ": " + value + "\n";
            sent += r.body + "\n";
        }
    };
    gather(server_);
    gather(keys_.Server());
    // Two AuditRequest calls and two instance approvals, one unwrap each. This confirms that the
    // key was really in use during the run being searched.
    EXPECT_EQ(Unwraps(), 4);
    for (const QByteArray& form : keyForms) EXPECT_FALSE(sent.contains(form)) << form.toHex().toStdString();

    // The rows the operations wrote.
    QByteArray stored;
    for (const db::Audit& r : db()->getAllObjects<db::Audit>(db::kAuditTable).value_or(std::vector<db::Audit>{})) {
        stored += QByteArray::fromStdString(r.file_paths);
    }
    for (const db::Instance& r :
         db()->getAllObjects<db::Instance>(db::kInstanceTable).value_or(std::vector<db::Instance>{})) {
        stored += QByteArray::fromStdString(r.extra + r.acl);
    }
    for (const QByteArray& form : keyForms) EXPECT_FALSE(stored.contains(form)) << form.toHex().toStdString();
    detail::SetLoggerMinSeverity(severity);
}

}  // namespace
