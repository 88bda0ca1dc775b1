/*
 * Runs audit decisions through the task against a fake server, a fake key service and a test
 * database. A typical test stores applies with PutApply, starts a decision with Decide, checks its
 * single result with Failed or Succeeded, and then looks at the requests sent, the key unwraps,
 * the logged failures and the stored rows. Apply type 1 decides every file of the list, while the
 * other types tried decide only the named one. The operation id ties a result to its call.
 */
#include "AuditOpFixture.h"

#include "ops/audit/AuditDecision.h"

#include <QCryptographicHash>
#include <QJsonDocument>

#include <functional>
#include <string>
#include <vector>

using namespace cdrc;
using cdrc::optest::AuditOpFixture;
using cdrc::optest::Emission;
using cdrc::optest::ModelVerify;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using namespace std::chrono_literals;

namespace {

// Gives the SHA-256 as 64 lowercase hex digits, the form in which the tests store a file hash.
QString HashOf(const char* text) {
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256).toHex());
}
// QJsonObject keeps its keys sorted, so equal arrays give equal text whatever the order of
// insertion. The tests rely on this when they compare stored file lists as strings.
std::string Compact(const QJsonArray& a) { return QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString(); }
// Text that is not a JSON array comes back as an empty array, so a damaged list shows up as a
// failed comparison.
QJsonArray ArrayOf(const std::string& json) { return QJsonDocument::fromJson(QByteArray::fromStdString(json)).array(); }

// The hashes differ, so a signature made over the wrong file's hash does not pass for the right
// one.
const QString kH1 = HashOf("tool binary");
const QString kH2 = HashOf("config file");
const QString kH3 = HashOf("input data");

// A program whitelist apply: the program (the master, listed second) and two
// files its command line names, with the keys the instance operations and
// the merge store beside the decision.
QJsonArray WhitelistFiles() {
    // The entries differ on purpose: status is a number, absent, or the string "0", and the third
    // code and hash carry blanks. Requests must use the trimmed values, while the stored entry
    // keeps its blanks.
    return QJsonArray{
        QJsonObject{{"file_code", "f1"},
                    {"file_name", "input.dat"},
                    {"file_hash", kH1},
                    {"file_size", 10},
                    {"is_master", 0},
                    {"status", 0},
                    {"reject_reason", "asked again"}},
        QJsonObject{{"file_code", "f2"},
                    {"file_name", "tool"},
                    {"file_path", "/opt/tool"},
                    {"file_hash", kH2},
                    {"is_master", 1},
                    {"argv_spec", QJsonObject{{"argv", QJsonArray{"tool", "-c"}}}},
                    {"expire_time", "1800000000000"},
                    {"kernel_submitted", 1}},
        QJsonObject{{"file_code", " f3 "}, {"file_hash", " " + kH3 + " "}, {"status", "0"}},
    };
}

class OpTaskAuditTest : public AuditOpFixture {
protected:
    // Stores an undecided apply unless told otherwise. The fixed sync_status of 1 lets a test see
    // it turn to 2 after a decision, and the fixed read_status and apply_time show that a save
    // carries them over. The ASSERT ends only this helper, not the calling test.
    void PutApply(const std::string& code, uint32_t type, const std::string& files, const std::string& domain = kDomain,
                  uint32_t status = 0) {
        db::Audit row;
        row.apply_code = code;
        row.apply_type = type;
        row.instance_code = "I1";
        row.domain_code = domain;
        row.applicant = "applicant-1";
        row.status = status;
        row.sync_status = 1;
        row.read_status = 1;
        row.apply_time = 1715000000;
        row.file_paths = files;
        ASSERT_TRUE(SaveAudit(db(), row));
    }
    void PutApply(const std::string& code, uint32_t type, const QJsonArray& files) {
        PutApply(code, type, Compact(files));
    }
    std::optional<db::Audit> Stored(const std::string& code) {
        return LoadAuditByApplyCode(db(), QString::fromStdString(code), nullptr);
    }
    QJsonArray StoredFiles(const std::string& code) {
        const std::optional<db::Audit> row = Stored(code);
        // A missing row reads as an empty list, so the caller's comparison fails without touching
        // an empty optional.
        return row ? ArrayOf(row->file_paths) : QJsonArray();
    }
    // Every audit row, whole, for "nothing changed" checks.
    std::vector<std::string> AuditRows() {
        std::vector<std::string> out;
        for (const db::Audit& r : db()->getAllObjects<db::Audit>(db::kAuditTable, db::Select().orderBy("id"))
                                      .value_or(std::vector<db::Audit>{})) {
            // The id is part of the text, so a row that was deleted and inserted again counts as
            // changed even if its contents are equal.
            out.push_back(std::to_string(r.id) + "|" + r.apply_code + "|" + std::to_string(r.status) + "|" +
                          std::to_string(r.sync_status) + "|" + std::to_string(r.read_status) + "|" + r.file_paths);
        }
        return out;
    }

    // Takes a fresh id for each call, so several decisions in one test can be told apart by their
    // results.
    uint32_t Decide(const QString& audit, const QString& file, bool approve, const QString& reason = QString()) {
        const uint32_t id = nextId_++;
        task_->AuditRequest(audit, file, approve, reason, id);
        return id;
    }
    // The one result of the operation, which must be a failure.
    Notification Failed(uint32_t id, const QString& audit, const QString& file) {
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, "AuditRequestFailed");
        EXPECT_EQ(result.args.value(1).toString(), audit);
        EXPECT_EQ(result.args.value(2).toString(), file);
        return result.notification();
    }
    void Succeeded(uint32_t id, const QString& audit, const QString& file) {
        const Emission result = OnlyResult(id);
        // On a mismatch the notification text is printed, which shows why the operation failed.
        EXPECT_EQ(result.signal, "AuditRequestSuccess") << result.notification().DefaultText().toStdString();
        EXPECT_EQ(result.args.value(1).toString(), audit);
        EXPECT_EQ(result.args.value(2).toString(), file);
    }
};

// ---------------------------------------------------------------------------
// Checks before anything is sent.

TEST_F(OpTaskAuditTest, ChecksEndTheOperationBeforeTheKeyServiceOrTheServerIsAsked) {
    // D-NOKEY has a key of blanks only. D-PLAIN holds the private key itself and not its wrapped
    // form, so it must be refused before the key service is asked.
    PutDomain("D-NOKEY", QStringLiteral("  "));
    PutDomain("D-PLAIN", privateKey_);
    PutApply("A-WL", 1, WhitelistFiles());
    PutApply("A-EMPTY", 1, "[]");
    PutApply("A-BLANK", 1,
             Compact({QJsonObject{{"file_code", "f1"}, {"file_hash", kH1}},
                      QJsonObject{{"file_code", " \t"}, {"file_hash", kH2}}}));
    PutApply("A-NOHASH", 1,
             Compact({QJsonObject{{"file_code", "f1"}, {"file_hash", kH1}},
                      QJsonObject{{"file_code", "f2"}, {"file_hash", "  "}}}));
    // One value is valid JSON but no array, the other is no JSON at all; both must end with the
    // same error.
    PutApply("A-OBJECT", 1, R"({"file_code":"f1"})");
    PutApply("A-TEXT", 2, "f1");
    PutApply("A-NODOMAIN", 1, Compact(WhitelistFiles()), "D-MISSING");
    PutApply("A-NOKEY", 1, Compact(WhitelistFiles()), "D-NOKEY");
    PutApply("A-PLAIN", 2, Compact(WhitelistFiles()), "D-PLAIN");
    PutApply("A-EXPORT", 2, Compact({QJsonObject{{"file_code", "f9"}}}));
    // One character above the limit of 500.
    const QString tooLong = QString(501, QChar(u'x'));
    const std::vector<std::string> rowsBefore = AuditRows();

    // The signalled codes are the trimmed ones: " A-WL " comes back as "A-WL" and a file code of
    // blanks as an empty string. Where both codes are empty, the audit code is reported, so it is
    // checked first.
    const struct {
        const char* audit;
        const char* file;
        bool approve;
        QString reason;
        Notification::NotificationCode code;
        const char* signalledAudit;
        const char* signalledFile;
    } cases[] = {
        {"  ", "f1", true, {}, Notification::kAuditRequestEmptyAuditCode, "", "f1"},
        {"", "", false, {}, Notification::kAuditRequestEmptyAuditCode, "", ""},
        {" A-WL ", " \t", true, {}, Notification::kAuditRequestEmptyFileCode, "A-WL", ""},
        {"A-WL", "f1", true, tooLong, Notification::kTextTooLong, "A-WL", "f1"},
        {"A-WL", "f1", false, tooLong, Notification::kTextTooLong, "A-WL", "f1"},
        {"A-NONE", "f1", false, {}, Notification::kAuditNotFound, "A-NONE", "f1"},
        {"A-OBJECT", "f1", false, {}, Notification::kInvalidAuditFilePaths, "A-OBJECT", "f1"},
        {"A-TEXT", "f1", true, {}, Notification::kInvalidAuditFilePaths, "A-TEXT", "f1"},
        {"A-EMPTY", "f1", false, {}, Notification::kAuditFileNotFound, "A-EMPTY", "f1"},
        // A blank code anywhere in a whitelist list fails, even for a listed file.
        {"A-BLANK", "f1", false, {}, Notification::kAuditRequestEmptyFileCode, "A-BLANK", "f1"},
        {"A-WL", "f4", true, {}, Notification::kAuditFileNotFound, "A-WL", "f4"},
        // Any file without a hash, not only the named one, stops an approval.
        {"A-NOHASH", "f1", true, {}, Notification::kAuditRequestMissingFileHash, "A-NOHASH", "f1"},
        {"A-NODOMAIN", "f1", true, {}, Notification::kDomainNotFound, "A-NODOMAIN", "f1"},
        {"A-NOKEY", "f3", true, {}, Notification::kAuditRequestEmptyDomainPrivateKey, "A-NOKEY", "f3"},
        {"A-PLAIN", "f2", true, {}, Notification::kAuditRequestInvalidDomainPrivateKey, "A-PLAIN", "f2"},
        {"A-EXPORT", "f1", true, {}, Notification::kAuditFileNotFound, "A-EXPORT", "f1"},
        {"A-EXPORT", "f9", true, {}, Notification::kAuditRequestMissingFileHash, "A-EXPORT", "f9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.audit) + " / " + c.file);
        const uint32_t id = Decide(QString::fromUtf8(c.audit), QString::fromUtf8(c.file), c.approve, c.reason);
        const Notification n = Failed(id, QString::fromUtf8(c.signalledAudit), QString::fromUtf8(c.signalledFile));
        EXPECT_EQ(n.code, c.code) << n.DefaultText().toStdString();
        if (c.code == Notification::kTextTooLong) {
            EXPECT_EQ(n.params.value("field").toString(), QStringLiteral("audit reason"));
            EXPECT_EQ(n.params.value("max").toInt(), 500);
        }
    }
    // The key is unwrapped and requests are sent only after all checks have passed, so none of
    // these cases may leave a trace on either service or in the table.
    EXPECT_TRUE(server_.RequestsTo(kFileApprove).isEmpty());
    EXPECT_EQ(Unwraps(), 0);
    EXPECT_TRUE(Failures().empty());
    EXPECT_EQ(AuditRows(), rowsBefore);
    // Each operation was announced once with its trimmed inputs.
    const auto submitted = log_->withMessage(QStringLiteral("operation submitted"));
    // Only the case with the file code " \t" logs A-WL with an empty file code, so the count is
    // exactly one. It also shows that an operation is announced even when a check then ends it.
    const auto wl = std::count_if(submitted.begin(), submitted.end(), [](const coretest::LogRecord& r) {
        return r.field("operation") == QLatin1String("AuditRequest(file)") && r.field("audit_code") == "A-WL" &&
               r.field("file_code") == "" && r.field("approved") == "true";
    });
    EXPECT_EQ(wl, 1);
}

TEST_F(OpTaskAuditTest, WithoutADatabaseTheRowCannotBeLoaded) {
    MakeTask(true);  // opens a database of its own on Initialize, which is not run
    const uint32_t id = Decide("A1", "f1", false);
    // A rejection is used because it needs no key; the missing database is the only obstacle.
    EXPECT_EQ(Failed(id, "A1", "f1").code, Notification::kDbNotInitialized);
}

// ---------------------------------------------------------------------------
// Whitelist applies: every file, in list order, one request at a time.

TEST_F(OpTaskAuditTest, ApprovingAWhitelistFileSignsAndDecidesEveryFileOfTheApply) {
    PutApply("A-WL", 1, WhitelistFiles());
    const uint64_t oldId = Stored("A-WL")->id;

    const uint32_t id = Decide(" A-WL ", " f3 ", true, QStringLiteral(" fine "));
    Succeeded(id, "A-WL", "f3");
    // One unwrap serves all three signatures, so the number of key service calls does not grow
    // with the file list.
    EXPECT_EQ(Unwraps(), 1);

    const std::vector<QJsonObject> bodies = Bodies(kFileApprove);
    ASSERT_EQ(bodies.size(), 3u);
    const QStringList codes{"f1", "f2", "f3"};
    const QStringList hashes{kH1, kH2, kH3};
    QList<std::pair<QString, QString>> signed_;
    for (int i = 0; i < 3; ++i) {
        // The exact key list also proves that the reason given with an approval is not sent.
        EXPECT_EQ(bodies[i].keys(), (QStringList{"applyCode", "approveSign", "fileCode", "isApproved"}));
        EXPECT_EQ(bodies[i].value("applyCode"), QJsonValue("A-WL"));
        EXPECT_EQ(bodies[i].value("fileCode"), QJsonValue(codes[i]));
        EXPECT_EQ(bodies[i].value("isApproved"), QJsonValue(1));
        signed_.append({hashes[i], bodies[i].value("approveSign").toString()});
    }
    // The third signature must cover the hash without the blanks stored around it, because the
    // pair holds the plain kH3.
    EXPECT_EQ(ModelVerify(publicKey_, signed_), (QStringList{"ok", "ok", "ok"}));

    const std::optional<db::Audit> row = Stored("A-WL");
    ASSERT_TRUE(row);
    // Saving replaces the row instead of updating it, so the id changes. Code that holds an old id
    // across a decision would no longer find the row.
    EXPECT_NE(row->id, oldId);
    EXPECT_EQ(row->status, 1u);
    EXPECT_EQ(row->sync_status, 2u);
    EXPECT_EQ(row->read_status, 1u);
    EXPECT_EQ(row->apply_time, 1715000000u);
    // Each entry got its decision and the signature sent for it; nothing else
    // of it changed (the earlier reject reason is dropped).
    QJsonArray expected = WhitelistFiles();
    for (int i = 0; i < 3; ++i) {
        // toObject gives a copy, so the changed entry has to be written back into the array below.
        QJsonObject entry = expected[i].toObject();
        entry.remove("reject_reason");
        // Overwrites whatever form the status had: the string "0" of the third file becomes the
        // number 1, and the second file gains the key.
        entry.insert("status", 1);
        entry.insert("is_approved", 1);
        entry.insert("approve_sign", signed_[i].second);
        expected[i] = entry;
    }
    EXPECT_EQ(row->file_paths, Compact(expected));
    EXPECT_TRUE(Failures().empty());
}

TEST_F(OpTaskAuditTest, RejectingAWhitelistApplySendsTheReasonOnlyWhenThereIsOne) {
    PutDomain("D-PLAIN", privateKey_);  // a rejection needs no usable key
    // 500 code points outside the Basic Multilingual Plane: the limit counts
    // code points, not UTF-16 units.
    QString longest;
    // Each of these characters takes two UTF-16 units, so the text has a QString size of 1000 and
    // would fail a check based on size().
    for (int i = 0; i < 500; ++i) longest += QString::fromUcs4(U"\U0001F600", 1);
    const struct {
        const char* apply;
        QString reason;
        QString sent;  // empty: no "rejectReason" key
    } cases[] = {
        {"A-EMPTY-REASON", QStringLiteral("   "), QString()},
        {"A-REASON", QStringLiteral("  not on the list "), QStringLiteral("not on the list")},
        {"A-LONGEST", longest, longest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.apply);
        // Without this, Bodies would also return the requests of the earlier cases and the count
        // of three would fail.
        server_.ClearRequests();
        QJsonArray files = WhitelistFiles();
        QJsonObject signedBefore = files[1].toObject();
        // Plants an old signature on the master, so the check below can show that a rejection
        // removes it.
        signedBefore.insert("approve_sign", "00");
        files[1] = signedBefore;
        PutApply(c.apply, 1, Compact(files), "D-PLAIN", 0);

        const uint32_t id = Decide(c.apply, "f1", false, c.reason);
        Succeeded(id, c.apply, "f1");
        const std::vector<QJsonObject> bodies = Bodies(kFileApprove);
        ASSERT_EQ(bodies.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            QJsonObject expected{{"applyCode", c.apply},
                                 {"fileCode", QStringList({"f1", "f2", "f3"})[static_cast<int>(i)]},
                                 {"isApproved", 2}};
            if (!c.sent.isEmpty()) expected.insert("rejectReason", c.sent);
            // Comparing the whole object also rules out a stray approveSign or an empty
            // rejectReason.
            EXPECT_EQ(bodies[i], expected);
        }
        const std::optional<db::Audit> row = Stored(c.apply);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, 2u);
        EXPECT_EQ(row->sync_status, 2u);
        for (const QJsonValue& v : ArrayOf(row->file_paths)) {
            const QJsonObject entry = v.toObject();
            EXPECT_EQ(entry.value("status"), QJsonValue(2));
            EXPECT_EQ(entry.value("is_approved"), QJsonValue(2));
            EXPECT_FALSE(entry.contains("approve_sign"));
            // The first file starts with the reason "asked again". In the case with a blank reason
            // this old text must vanish too, not only stay unsent.
            EXPECT_EQ(entry.contains("reject_reason"), !c.sent.isEmpty());
            if (!c.sent.isEmpty()) {
                EXPECT_EQ(entry.value("reject_reason").toString(), c.sent);
            }
        }
    }
    EXPECT_EQ(Unwraps(), 0);
}

TEST_F(OpTaskAuditTest, ARefusedRequestEndsTheBatchOnceAndLeavesTheRowUnchanged) {
    PutApply("A-WL", 1, WhitelistFiles());
    const std::vector<std::string> rowsBefore = AuditRows();
    // Two files are accepted and the third is refused by the result code 500 inside the envelope.
    server_.Enqueue("POST", kFileApprove, EnvelopeReply(QJsonValue()));
    server_.Enqueue("POST", kFileApprove, EnvelopeReply(QJsonValue()));
    server_.Enqueue("POST", kFileApprove,
                    EnvelopeReply(QJsonValue(), 500, std::nullopt, QStringLiteral("apply already decided")));

    const uint32_t id = Decide("A-WL", "f2", true);
    const Notification n = Failed(id, "A-WL", "f2");
    EXPECT_EQ(n.code, Notification::kFailedResultCode) << n.DefaultText().toStdString();
    // Give a wrongly continued batch the time to send a fourth request.
    testsupport::SpinEventLoop(300ms);
    EXPECT_EQ(server_.RequestsTo(kFileApprove).size(), 3);
    // The server has taken the decisions for f1 and f2, yet nothing is stored: the row is saved
    // only once the whole batch has been accepted.
    EXPECT_EQ(AuditRows(), rowsBefore);

    const auto failures = Failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field("operation"), QStringLiteral("AuditRequest(file)"));
    EXPECT_EQ(failures[0].field("operation_id").toUInt(), id);
    EXPECT_EQ(failures[0].field("audit_code"), QStringLiteral("A-WL"));
    EXPECT_EQ(failures[0].field("code").toInt(), static_cast<int>(n.code));
    // A batch failure is logged for the apply alone, unlike a single file decision, whose record
    // names the file as well.
    for (const auto& field : failures[0].fields) EXPECT_NE(field.first, QStringLiteral("file_code"));
}

TEST_F(OpTaskAuditTest, ABatchSendsNoRequestBeforeThePreviousOneWasAccepted) {
    PutApply("A-WL", 1, WhitelistFiles());
    // The first request stays unanswered, which keeps the batch open at its first file.
    server_.Enqueue("POST", kFileApprove, FakeReply::Silent());
    const uint32_t id = Decide("A-WL", "f1", false);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.RequestsTo(kFileApprove).size() == 1; }));
    // The absence of a second request cannot be waited for, so the loop simply runs long enough
    // for one to appear.
    testsupport::SpinEventLoop(500ms);
    EXPECT_EQ(server_.RequestsTo(kFileApprove).size(), 1);
    EXPECT_TRUE(signals_->For(id).empty());
    // The batch in flight is released with the executor (the leak check sees it).
    task_->Shutdown();
    task_.reset();
}

TEST_F(OpTaskAuditTest, KeyServiceAndSignatureFailuresEndTheOperationBeforeAnyDecisionIsSent) {
    // The text is wrapped properly, so the unwrap itself succeeds. It has the 64 characters of a
    // 32-byte hex key, but z is no hex digit, so the failure comes only when signing.
    PutDomain("D-NOTHEX", Wrap(QString(64, QChar(u'z'))));
    PutApply("A-WL", 1, WhitelistFiles());
    PutApply("A-EXPORT", 2, Compact({QJsonObject{{"file_code", "f1"}, {"file_hash", kH1}}}));
    PutApply("A-WL-NOTHEX", 1, Compact(WhitelistFiles()), "D-NOTHEX");
    PutApply("A-EXPORT-NOTHEX", 2, Compact({QJsonObject{{"file_code", "f1"}, {"file_hash", kH1}}}), "D-NOTHEX");
    const std::vector<std::string> rowsBefore = AuditRows();

    // What the key service's client reports for the refused unwrap, passed on unchanged.
    keys_.FailWith("POST", FakeKeyService::DecryptPath(kEntity),
                   FakeReply::Json(QJsonObject{{"errors", QJsonArray{"permission denied"}}}, 403));
    // Both paths are tried, the whole list and the single file, since each has to pass the key
    // error on.
    for (const char* apply : {"A-WL", "A-EXPORT"}) {
        const uint32_t id = Decide(apply, "f1", true);
        const Notification n = Failed(id, apply, "f1");
        EXPECT_EQ(n.code, Notification::kOpenBaoHttpErrorWithReason) << apply << n.DefaultText().toStdString();
        EXPECT_EQ(n.params.value("status_code").toInt(), 403);
    }
    keys_.Restore("POST", FakeKeyService::DecryptPath(kEntity));

    // A key that unwraps to something that is no key cannot sign.
    for (const char* apply : {"A-WL-NOTHEX", "A-EXPORT-NOTHEX"}) {
        const uint32_t id = Decide(apply, "f1", true);
        const Notification n = Failed(id, apply, "f1");
        EXPECT_EQ(n.code, Notification::kAuditRequestSignApprovalFailed) << apply;
        EXPECT_EQ(n.params.value("reason").toString(), QStringLiteral("invalid hex string")) << apply;
    }
    // Two refused unwraps plus two that returned unusable text; a refused call counts as well.
    EXPECT_EQ(Unwraps(), 4);
    EXPECT_TRUE(server_.RequestsTo(kFileApprove).isEmpty());
    // Key and signing errors are reported by notification but add no failure record; the tests see
    // one only when the server turns a decision down.
    EXPECT_TRUE(Failures().empty());
    EXPECT_EQ(AuditRows(), rowsBefore);
}

TEST_F(OpTaskAuditTest, AnUnsavedRowAfterAcceptanceIsReported) {
    PutApply("A-WL", 1, WhitelistFiles());
    const std::vector<std::string> rowsBefore = AuditRows();
    // Has to follow PutApply, which needs to insert the row itself. From here on the save after
    // the decision fails.
    RefuseOn("audit", "INSERT");
    const uint32_t id = Decide("A-WL", "f1", false, "no");
    EXPECT_EQ(Failed(id, "A-WL", "f1").code, Notification::kSaveAuditFailed);
    EXPECT_EQ(server_.RequestsTo(kFileApprove).size(), 3);
    // The save replaces the row, so a failed insert must not leave the old one deleted.
    EXPECT_EQ(AuditRows(), rowsBefore);
    EXPECT_TRUE(Failures().empty());
}

// ---------------------------------------------------------------------------
// Every other apply type: the named file alone.

TEST_F(OpTaskAuditTest, AnExportOrUnknownApplyDecidesOnlyTheNamedFile) {
    // Type 7 stands for a type without special handling; it must behave like type 2.
    for (const uint32_t type : {2u, 7u}) {
        for (const bool approve : {true, false}) {
            const std::string apply = "A-" + std::to_string(type) + (approve ? "-yes" : "-no");
            SCOPED_TRACE(apply);
            server_.ClearRequests();
            const QJsonArray files{
                QJsonObject{{"file_code", "e0"}, {"file_hash", kH1}, {"status", 0}},
                QJsonObject{{"file_code", " e1"},
                            {"file_hash", kH2},
                            {"status", 0},
                            {"file_size", "99"},
                            {"approve_sign", "stale"},
                            {"reject_reason", "stale"}},
            };
            PutApply(apply, type, files);
            const QString code = QString::fromStdString(apply);
            // The code is padded at the end here and at the start in the stored entry, so the
            // match works only if both sides are trimmed.
            const uint32_t id = Decide(code, "e1 ", approve, QStringLiteral(" why "));
            Succeeded(id, code, "e1");

            const std::vector<QJsonObject> bodies = Bodies(kFileApprove);
            ASSERT_EQ(bodies.size(), 1u);
            QJsonObject expectedBody{{"applyCode", code}, {"fileCode", "e1"}, {"isApproved", approve ? 1 : 2}};
            // The signature is not known beforehand, so it is taken from the request and then
            // verified against kH2. The rejection reason is known and is compared with its trimmed
            // form.
            const QString value = approve ? bodies[0].value("approveSign").toString() : QStringLiteral("why");
            expectedBody.insert(approve ? "approveSign" : "rejectReason", value);
            EXPECT_EQ(bodies[0], expectedBody);
            if (approve) {
                EXPECT_EQ(ModelVerify(publicKey_, {{kH2, value}}), QStringList{"ok"});
            }

            QJsonObject decided = files[1].toObject();
            decided.insert("status", approve ? 1 : 2);
            decided.insert("is_approved", approve ? 1 : 2);
            // An entry keeps only the proof of its latest decision: an approval drops the old
            // reason, a rejection drops the old signature.
            decided.remove(approve ? "reject_reason" : "approve_sign");
            decided.insert(approve ? "approve_sign" : "reject_reason", value);
            EXPECT_EQ(StoredFiles(apply), (QJsonArray{files[0], decided}));
            // No master: the first file, still undecided, gives the row status.
            EXPECT_EQ(Stored(apply)->status, 0u);
            EXPECT_EQ(Stored(apply)->sync_status, 2u);
        }
    }
    // Four decisions ran, but only the two approvals needed the key.
    EXPECT_EQ(Unwraps(), 2);
}

TEST_F(OpTaskAuditTest, AnExportFileRemovedWhileTheRequestRunsEndsWithFileNotFound) {
    PutApply("A-EXPORT", 2, Compact({QJsonObject{{"file_code", "e1"}, {"file_hash", kH1}}}));
    // The delay leaves time to change the row while the request is open.
    server_.Enqueue("POST", kFileApprove, EnvelopeReply(QJsonValue()).WithDelay(1s));
    const uint32_t id = Decide("A-EXPORT", "e1", true);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.RequestsTo(kFileApprove).size() == 1; }));
    // A synchronisation replaces the file list meanwhile.
    Sql(R"(UPDATE audit SET file_paths = '[{"file_code":"e2"}]' WHERE apply_code = 'A-EXPORT')");
    // Taken after the update, so it holds the new list. The finished decision must look for the
    // file in the row as it is now and must not write back the list it started with.
    const std::vector<std::string> rowsBefore = AuditRows();
    EXPECT_EQ(Failed(id, "A-EXPORT", "e1").code, Notification::kAuditFileNotFound);
    EXPECT_EQ(AuditRows(), rowsBefore);
}

TEST_F(OpTaskAuditTest, ARefusedExportDecisionIsLoggedWithBothCodes) {
    PutApply("A-EXPORT", 2, Compact({QJsonObject{{"file_code", "e1"}, {"file_hash", kH1}}}));
    const std::vector<std::string> rowsBefore = AuditRows();
    server_.Enqueue("POST", kFileApprove, FakeReply::Raw("busy", 503, "text/plain"));
    const uint32_t id = Decide("A-EXPORT", "e1", false);
    const Notification n = Failed(id, "A-EXPORT", "e1");
    // Here the HTTP status itself is the error, so the code differs from that of a refusal inside
    // an envelope.
    EXPECT_EQ(n.code, Notification::kHttpResponseError);
    EXPECT_EQ(AuditRows(), rowsBefore);
    const auto failures = Failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field("audit_code"), QStringLiteral("A-EXPORT"));
    EXPECT_EQ(failures[0].field("file_code"), QStringLiteral("e1"));
    EXPECT_EQ(failures[0].field("operation_id").toUInt(), id);
}

}  // namespace
