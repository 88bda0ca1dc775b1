/*
 * Checks what a user's assets read from and write to the local domain database, and how instance
 * and audit operations are answered. The read tests insert rows straight into the tables through
 * Db() and compare them with what the public list and detail calls return, so the stored JSON can
 * be as malformed as a case needs. The record-store tests both write and read through the public
 * calls. The operation tests collect answer signals by operation id and must wait for them,
 * because answers arrive later through the event loop. Ready() supplies an object with an open
 * database, Make() one without.
 */
#include "UserAssetsFixture.h"

#include "db/Records.h"
#include "ops/formats/InstanceJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <functional>

using namespace cdrc;
using cdrc::coretest::AnswerNames;
using cdrc::optest::OpSignals;
using cdrc::testsupport::WaitUntil;

namespace {

// A QJsonDocument is built differently from an array and from an object. Any value that is neither
// takes the object branch, where toObject() gives an empty object, so a bare text or number passed
// here comes out as {}.
std::string Json(const QJsonValue& value) {
    const QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return document.toJson(QJsonDocument::Compact).toStdString();
}

// Most columns are derived from id and code, so a value taken from the wrong row shows. Id 4 with
// code I-4 gives created_at 104, expire_at 1700000000004 and volumn_id vol-I-4. The two status
// columns hold different constants, 3 and 2, so that swapping them is noticed as well.
db::Instance InstanceRow(uint64_t id, const std::string& code, const std::string& domain, const std::string& acl,
                         const std::string& extra) {
    db::Instance row;
    row.id = id;
    row.instance_code = code;
    row.domain_code = domain;
    row.status = 3;
    row.sync_status = 2;
    row.name = "name " + code;
    row.creator = "creator-" + code;
    row.disk_partition = "/dev/sdb1";
    row.created_at = 100 + id;
    row.volumn_id = "vol-" + code;
    // 8589934592 lies beyond 32 bits; a size cut to 32 bits anywhere on the way would read back as
    // 0.
    row.volumn_size = 1ull << 33;
    row.auth_file = "auth";
    row.acl = acl;
    row.extra = extra;
    row.expire_at = 1700000000000ull + id;
    return row;
}

// Builds one apply whose list of files is the JSON text in `files`. ListAudits spreads that list
// into one result per entry, and the remaining columns are repeated in each of them; id 10 gives
// the apply time 5010.
db::Audit AuditRow(uint64_t id, const std::string& code, uint32_t type, const std::string& domain,
                   const std::string& files) {
    db::Audit row;
    row.id = id;
    row.apply_code = code;
    row.apply_type = type;
    row.instance_code = "I-1";
    row.domain_code = domain;
    row.applicant = "applicant-" + code;
    // No file entry in these tests uses 7 as its status or approval flag, so a 7 in a result can
    // only have come from this row.
    row.status = 7;
    row.apply_time = 5000 + id;
    row.file_paths = files;
    return row;
}

class UserAssetsQueriesTest : public coretest::UserAssetsFixture {};

// ---------------------------------------------------------------------------
// Instances.

TEST_F(UserAssetsQueriesTest, InstancesWithTheirFilesAndKernelDomain) {
    auto assets = Ready();
    // Every field set here must survive the way through BuildAclJson, the acl column and the
    // parsing in ListInstances, since the result is compared with this struct as a whole.
    InstanceApplyFileInfo program;
    program.file_name = QStringLiteral("app");
    program.file_path = QStringLiteral("/opt/app/bin/app");
    program.file_code = QStringLiteral("fc-1");
    program.file_hash = QString(64, QLatin1Char('a'));
    program.file_size = 4096;
    program.is_master = 1;
    program.argv_spec.argv = QStringList({"/opt/app/bin/app", "--in", "/data/x"});
    program.argv_spec.match_mode = 1;
    // Counted from 0, position 2 of the argument list above is /data/x.
    program.argv_spec.arg_file_indexes = {2};
    program.spec_hash = QString(64, QLatin1Char('b'));
    // The generated text is parsed back into an array so that irregular entries can stand beside
    // the good one: one with an empty path, one with only a name and a path, and one that is no
    // object at all.
    QJsonArray files = QJsonDocument::fromJson(instance_apply::BuildAclJson({program}).toUtf8()).array();
    files.append(QJsonObject{{"file_name", "no path"}, {"file_path", ""}});
    files.append(QJsonObject{{"file_name", "lib"}, {"file_path", "/opt/app/lib.so"}});
    files.append(QStringLiteral("not an object"));

    // The kernel domain id is stored as text here and as a number in row I-7. Both forms must be
    // read, as 42 and as 7.
    const std::string extra = Json(QJsonObject{{"sarnix_domain_id", "42"}, {"forwarded_skey", "forwarded-secret"}});
    ASSERT_TRUE(Db(*assets)->insertObjects(
        db::kInstanceTable,
        std::vector<db::Instance>{
            // The rows go in out of id order, and I-5 belongs to another domain, so both the order
            // and the filter must come from the query. I-9 has an acl that is not JSON and an id
            // that is not a number. I-6 has an object where an array is expected, and an id above
            // the int32 maximum of 2147483647.
            InstanceRow(9, "I-9", "D-1", "not json", Json(QJsonObject{{"sarnix_domain_id", "abc"}})),
            InstanceRow(4, "I-4", "D-1", Json(files), extra),
            InstanceRow(6, "I-6", "D-1", Json(QJsonObject{{"a", 1}}),
                        Json(QJsonObject{{"sarnix_domain_id", "99999999999"}})),
            InstanceRow(5, "I-5", "D-2", "", ""),
            InstanceRow(7, "I-7", "D-1", "", Json(QJsonObject{{"sarnix_domain_id", 7}}))}));

    // The blank and the tab around the code must be trimmed before the lookup, otherwise no row
    // matches.
    const QList<InstanceInfo> instances = assets->ListInstances(QStringLiteral(" D-1\t"));
    QStringList codes;
    for (const InstanceInfo& i : instances) codes << i.instance_code;
    // This has to be an ASSERT: front() and the fixed indexes further down rely on exactly these
    // rows, with 0 being I-4, 1 being I-6, 2 being I-7 and 3 being I-9.
    ASSERT_EQ(codes, QStringList({"I-4", "I-6", "I-7", "I-9"}));

    const InstanceInfo& first = instances.front();
    EXPECT_EQ(first.domain_code, QStringLiteral("D-1"));
    EXPECT_EQ(first.name, QStringLiteral("name I-4"));
    EXPECT_EQ(first.total_run_time, 0);
    EXPECT_EQ(first.volumn_id, QStringLiteral("vol-I-4"));
    EXPECT_EQ(first.volumn_size, 1ull << 33);
    EXPECT_EQ(first.disk_partition, QStringLiteral("/dev/sdb1"));
    EXPECT_EQ(first.creator, QStringLiteral("creator-I-4"));
    EXPECT_EQ(first.status, 3u);
    EXPECT_EQ(first.sync_status, 2u);
    EXPECT_EQ(first.created_at, 104u);
    EXPECT_EQ(first.expire_at, 1700000000004ull);
    EXPECT_EQ(first.sarnix_domain_id, 42);
    ASSERT_EQ(first.apply_files.size(), 2) << "the entry without a path is left out";
    EXPECT_EQ(first.apply_files[0], program);
    EXPECT_EQ(first.apply_files[1].file_path, QStringLiteral("/opt/app/lib.so"));
    // The library entry has no is_master key at all. That reads as -1, which keeps "not stated"
    // apart from 0.
    EXPECT_EQ(first.apply_files[1].is_master, -1);

    // Malformed texts: no files, kernel domain 0.
    struct Expect {
        int index;
        int files;
        int32_t domainId;
    };
    // Index 1 is I-6: cutting 99999999999 to 32 bits would give 1215752191, so the expected 0
    // shows that the range is checked. Index 2 is I-7, where an empty acl must not cost the row
    // its valid id 7. Index 3 is I-9, where both texts are unusable and the row is listed all the
    // same.
    for (const Expect& e : {Expect{1, 0, 0}, Expect{2, 0, 7}, Expect{3, 0, 0}}) {
        EXPECT_EQ(instances[e.index].apply_files.size(), e.files) << e.index;
        EXPECT_EQ(instances[e.index].sarnix_domain_id, e.domainId) << e.index;
    }

    // The single lookup trims its code too and must agree with the list on the parsed files and
    // the kernel domain. An unknown code gives an empty optional, not a blank record.
    const std::optional<InstanceInfo> detail = assets->DetailInstance(QStringLiteral(" I-4 "));
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->apply_files, first.apply_files);
    EXPECT_EQ(detail->sarnix_domain_id, 42);
    EXPECT_FALSE(assets->DetailInstance(QStringLiteral("I-404")).has_value());
    EXPECT_TRUE(assets->ListInstances(QStringLiteral("D-404")).isEmpty());
    EXPECT_TRUE(Make()->ListInstances(QStringLiteral("D-1")).isEmpty()) << "not initialised";
}

// ---------------------------------------------------------------------------
// Audits.

TEST_F(UserAssetsQueriesTest, AuditsOnePerFileMastersFirst) {
    auto assets = Ready();
    // The dependency stands before the main program on purpose, so that masters-first has to come
    // from reordering. Sizes, times and flags appear both as texts and as numbers, since both
    // forms are accepted.
    const QJsonArray whitelist{
        QJsonObject{{"file_code", "c-dep"},
                    {"file_name", "dep"},
                    {"file_hash", "h2"},
                    {"file_size", "2048"},
                    {"is_master", 0},
                    {"status", 0},
                    {"is_approved", 1},
                    {"expire_time", "1700"}},
        QJsonObject{{"file_code", " c-main "},
                    {"file_name", "main"},
                    {"file_hash", "h1"},
                    {"file_size", 1024},
                    {"is_master", "1"},
                    {"is_approved", 2}},
        QJsonObject{{"file_code", "c-x"}, {"is_master", true}, {"status", -1}, {"file_size", "big"}, {"file_name", 5}},
        QJsonObject{{"file_code", "c-y"}},
        5,
    };
    // Only rows 5 and 10 contribute to the list of type 1 in D-1: one entry plus five makes six.
    // Row 6 has an empty text and row 7 an object instead of an array, so they yield nothing; row
    // 8 is in another domain and row 3 is of type 2.
    ASSERT_TRUE(Db(*assets)->insertObjects(
        db::kAuditTable,
        std::vector<db::Audit>{
            AuditRow(10, "A-10", 1, "D-1", Json(whitelist)),
            AuditRow(5, "A-5", 1, "D-1", Json(QJsonArray{QJsonObject{{"file_code", "early"}, {"is_master", 1}}})),
            AuditRow(6, "A-6", 1, "D-1", ""),
            AuditRow(7, "A-7", 1, "D-1", "{}"),
            AuditRow(8, "A-8", 1, "D-2", Json(QJsonArray{QJsonObject{{"file_code", "elsewhere"}}})),
            AuditRow(
                3, "A-3", 2, "D-1",
                Json(QJsonArray{QJsonObject{{"file_code", "e2"}}, QJsonObject{{"file_code", "e1"}, {"is_master", 1}}})),
        }));

    const QList<AuditInfo> audits = assets->ListAudits(QStringLiteral(" D-1 "), 1);
    QStringList codes;
    for (const AuditInfo& a : audits) codes << a.file_code;
    // The lower row id comes first, and " c-main " is moved ahead of c-dep, while the entries that
    // are not masters keep their stored order. The blanks around c-main stay: the domain argument
    // is trimmed, stored file codes are not.
    EXPECT_EQ(codes, QStringList({"early", " c-main ", "c-dep", "c-x", "c-y", ""}));
    ASSERT_EQ(audits.size(), 6);

    struct Expect {
        const char* code;
        bool master;
        int32_t status;
        uint64_t size;
        uint64_t expire;
        const char* name;
    };
    // The status is looked for in the entry's status, then in its approval flag, then in the row.
    // The other fields fall back on their own: the size text "2048" reads 2048, "big" reads 0, and
    // the number 5 given as a name reads as an empty text.
    const Expect expected[] = {
        {" c-main ", true, 2, 1024, 0, "main"},  // no status: the approval flag
        {"c-dep", false, 0, 2048, 1700, "dep"},  // the entry's own status wins
        {"c-x", false, 0, 0, 0, ""},             // true is no master flag; -1 reads 0
        {"c-y", false, 7, 0, 0, ""},             // neither: the apply's status
        {"", false, 7, 0, 0, ""},                // not an object
    };
    for (int i = 0; i < 5; ++i) {
        // Index 0 is "early" from apply A-5, so the five entries of A-10 begin at 1.
        const AuditInfo& a = audits[i + 1];
        const Expect& e = expected[i];
        SCOPED_TRACE(e.code);
        EXPECT_EQ(a.file_code, QString::fromLatin1(e.code));
        EXPECT_EQ(a.is_master, e.master);
        EXPECT_EQ(a.status, e.status);
        EXPECT_EQ(a.file_size, e.size);
        EXPECT_EQ(a.expire_time, e.expire);
        EXPECT_EQ(a.file_name, QString::fromLatin1(e.name));
        EXPECT_EQ(a.apply_code, QStringLiteral("A-10"));
        EXPECT_EQ(a.applicant, QStringLiteral("applicant-A-10"));
        EXPECT_EQ(a.apply_time, 5010u);
        EXPECT_EQ(a.instance_code, QStringLiteral("I-1"));
    }
    EXPECT_EQ(audits[1].file_hash, QStringLiteral("h1"));

    QStringList exports;
    // Type 2 gets no reordering: e1 is flagged as master and still comes after e2.
    for (const AuditInfo& a : assets->ListAudits(QStringLiteral("D-1"), 2)) exports << a.file_code;
    EXPECT_EQ(exports, QStringList({"e2", "e1"})) << "an export keeps the list order";
    // Type 0 does not stand for every type; like the unused type 3 it simply matches no row.
    EXPECT_TRUE(assets->ListAudits(QStringLiteral("D-1"), 0).isEmpty());
    EXPECT_TRUE(assets->ListAudits(QStringLiteral("D-1"), 3).isEmpty());
}

// ---------------------------------------------------------------------------
// Messages.

TEST_F(UserAssetsQueriesTest, MessagesInRowOrder) {
    EXPECT_TRUE(Make()->ListMessages().isEmpty()) << "not initialised";
    auto assets = Ready();
    EXPECT_TRUE(assets->ListMessages().isEmpty());
    // Rows are inserted as 3, 1, 2 and must come back as 1, 2, 3. Row 1 carries "other" instead of
    // "user-1" and is listed all the same. Its text holds the UTF-8 bytes of the sun sign U+2600,
    // which would come back garbled if the column were read as Latin-1.
    ASSERT_TRUE(Db(*assets)->insertObjects(
        db::kMessageTable, std::vector<db::Message>{{3, "user-1", "m-3", "drei", 2, 10, 1, 30},
                                                    {1, "other", "m-1", "eins \xe2\x98\x80", 1, 30, 0, 10},
                                                    {2, "user-1", "m-2", "zwei", 1, 20, 0, 20}}));
    const QList<MessageInfo> messages = assets->ListMessages();
    ASSERT_EQ(messages.size(), 3);
    EXPECT_EQ(messages[0], (MessageInfo{"other", "m-1", QStringLiteral("eins ☀"), 1, 30, 0, 10}));
    EXPECT_EQ(messages[1].message_code, QStringLiteral("m-2"));
    EXPECT_EQ(messages[2], (MessageInfo{"user-1", "m-3", "drei", 2, 10, 1, 30}));
}

// ---------------------------------------------------------------------------
// Local record stores.

TEST_F(UserAssetsQueriesTest, EncryptRecords) {
    auto assets = Ready();
    // Id 0 asks for a new row. The struct is added twice with only the time changed, which must
    // give two rows with different ids, not an update.
    EncryptRecordInfo record{0, "D-1", "/src/a", "/dst/a.sealed", 10, 100, true, ""};
    ASSERT_TRUE(assets->AddEncryptRecord(record));
    record.created_at = 300;
    ASSERT_TRUE(assets->AddEncryptRecord(record));
    record = {-5, "D-2", "/src/b", "/dst/b", 20, 200, false, "disk full"};
    ASSERT_TRUE(assets->AddEncryptRecord(record));

    // A domain made up of blanks trims to an empty text and means all domains. Rows come newest
    // first, so the times read 300, 200, 100.
    QList<EncryptRecordInfo> all = assets->ListEncryptRecords(QStringLiteral("  "), 10);
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0].created_at, 300u);
    EXPECT_EQ(all[1].created_at, 200u);
    EXPECT_EQ(all[2].created_at, 100u);
    EXPECT_NE(all[0].id, all[2].id);
    // The id is taken from the result itself: the record was passed in with -5, and the test
    // leaves open which id the row has received.
    EXPECT_EQ(all[1], (EncryptRecordInfo{all[1].id, "D-2", "/src/b", "/dst/b", 20, 200, false, "disk full"}));
    EXPECT_TRUE(all[0].ok);

    // An existing id replaces that row.
    EncryptRecordInfo replaced = all[2];
    // This copy carries the id its row got from the store, so adding it rewrites that row. D-1
    // still has two records afterwards, and the changed one stays last because its time is still
    // 100.
    replaced.error = QStringLiteral("changed");
    replaced.ok = false;
    ASSERT_TRUE(assets->AddEncryptRecord(replaced));
    const QList<EncryptRecordInfo> ofDomain = assets->ListEncryptRecords(QStringLiteral(" D-1 "), 10);
    ASSERT_EQ(ofDomain.size(), 2);
    EXPECT_EQ(ofDomain[1], replaced);
}

TEST_F(UserAssetsQueriesTest, HistoryLimitsAreClamped) {
    auto assets = Ready();
    std::vector<db::EncryptRecord> encryptions;
    std::vector<db::TransferRecord> transfers;
    // 1005 rows are five more than the largest list allowed, so the upper bound becomes visible.
    for (uint64_t i = 1; i <= 1005; ++i) {
        encryptions.push_back({0, "D-1", "s", "d", i, i, 1, ""});
        db::TransferRecord t;
        t.started_at = i;
        transfers.push_back(t);
    }
    // Leaves the id out of the insert so that the database numbers the rows. With it, the
    // encryption rows would all carry the same id 0.
    const auto noId = [](const auto& binding) { return binding.fieldsWithout("id"); };
    ASSERT_TRUE(Db(*assets)->insertObjects(db::kEncryptRecordTable, encryptions,
                                           noId(db::EncryptRecord::getObjectRelationBinding())));
    ASSERT_TRUE(Db(*assets)->insertObjects(db::kTransferRecordTable, transfers,
                                           noId(db::TransferRecord::getObjectRelationBinding())));
    struct Case {
        int limit;
        int rows;
    };
    // Zero and negative limits mean the default of 100. 1000 is still granted in full, and
    // anything above, such as 5000, is cut down to it.
    for (const Case c : {Case{0, 100}, Case{-1, 100}, Case{7, 7}, Case{1000, 1000}, Case{5000, 1000}}) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(assets->ListEncryptRecords(QString(), c.limit).size(), c.rows);
        EXPECT_EQ(assets->ListTransferRecords(c.limit).size(), c.rows);
    }
    EXPECT_EQ(assets->ListTransferRecords(3).front().started_at, 1005u);
}

TEST_F(UserAssetsQueriesTest, TransferRecordsUpsertAndDelete) {
    auto assets = Ready();
    TransferRecordInfo record;
    // A new record already has a direction; the value 2 set on the second record below is
    // therefore a real difference from the default.
    EXPECT_EQ(record.direction, 1);
    record.transfer_id = QStringLiteral("t-1");
    record.file_name = QStringLiteral("report.pdf");
    record.started_at = 10;
    ASSERT_TRUE(assets->UpsertTransferRecord(record));
    record.bytes = 500;
    record.status = 2;
    record.finished_at = 20;
    ASSERT_TRUE(assets->UpsertTransferRecord(record));  // same transfer: updated
    TransferRecordInfo anonymous;
    anonymous.started_at = 30;
    anonymous.direction = 2;
    ASSERT_TRUE(assets->UpsertTransferRecord(anonymous));
    ASSERT_TRUE(assets->UpsertTransferRecord(anonymous));  // no transfer id: a new row each time

    const QList<TransferRecordInfo> rows = assets->ListTransferRecords(10);
    // Two calls for t-1 made one row and two calls without a transfer id made two. The order is
    // newest start first, so t-1, started at 10, is at the back behind the two started at 30.
    ASSERT_EQ(rows.size(), 3);
    const TransferRecordInfo& updated = rows.back();
    EXPECT_EQ(updated.transfer_id, QStringLiteral("t-1"));
    EXPECT_EQ(updated.bytes, 500u);
    EXPECT_EQ(updated.status, 2);
    EXPECT_EQ(updated.finished_at, 20u);
    EXPECT_EQ(rows.front().direction, 2);

    ASSERT_TRUE(assets->DeleteTransferRecord(updated.id));
    // Empties the capture so that only the delete of the row that is already gone can account for
    // the message counted below.
    log_->clear();
    EXPECT_FALSE(assets->DeleteTransferRecord(updated.id));
    const auto logged = log_->withMessage(QStringLiteral("DeleteTransferRecord failed."));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged.front().field(QStringLiteral("code")).toInt(), Notification::kTransferRecordNotFound);
    EXPECT_EQ(logged.front().field(QStringLiteral("id")).toLongLong(), updated.id);
    EXPECT_EQ(assets->ListTransferRecords(10).size(), 2);
}

// Each store operation without a database, or with a refusing one, gives
// false or nothing and logs its own message with the code.
TEST_F(UserAssetsQueriesTest, StoreFailuresAreLogged) {
    struct Case {
        const char* message;
        std::function<bool(UserAssets&)> call;  // true when it reported failure
        Notification::NotificationCode code;
    };
    const Case withoutDatabase[] = {
        {"AddEncryptRecord failed.", [](UserAssets& a) { return !a.AddEncryptRecord({}); },
         Notification::kDbNotInitialized},
        {"ListEncryptRecords failed.", [](UserAssets& a) { return a.ListEncryptRecords(QString(), 5).isEmpty(); },
         Notification::kDbNotInitialized},
        {"UpsertTransferRecord failed.", [](UserAssets& a) { return !a.UpsertTransferRecord({}); },
         Notification::kDbNotInitialized},
        {"ListTransferRecords failed.", [](UserAssets& a) { return a.ListTransferRecords(5).isEmpty(); },
         Notification::kDbNotInitialized},
        {"DeleteTransferRecord failed.", [](UserAssets& a) { return !a.DeleteTransferRecord(1); },
         Notification::kDbNotInitialized},
    };
    // Never initialised, so there is no database behind any of the five calls.
    auto idle = Make();
    for (const Case& c : withoutDatabase) {
        SCOPED_TRACE(c.message);
        log_->clear();
        EXPECT_TRUE(c.call(*idle));
        const auto logged = log_->withMessage(QString::fromLatin1(c.message));
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged.front().field(QStringLiteral("code")).toInt(), c.code);
    }

    auto assets = Ready();
    // The trigger aborts every insert while the table itself stays in place. This reaches the
    // failure of a statement, which has codes of its own, as opposed to the failure of having no
    // database.
    for (const char* table : {"encrypt_record", "transfer_record"}) {
        ASSERT_TRUE(Db(*assets)->execute(std::string("CREATE TRIGGER refuse_") + table + " BEFORE INSERT ON " + table +
                                         " BEGIN SELECT RAISE(ABORT, 'no'); END"));
    }
    log_->clear();
    EXPECT_FALSE(assets->AddEncryptRecord({}));
    EXPECT_FALSE(assets->UpsertTransferRecord({}));
    ASSERT_EQ(log_->withMessage(QStringLiteral("AddEncryptRecord failed.")).size(), 1u);
    EXPECT_EQ(log_->withMessage(QStringLiteral("AddEncryptRecord failed.")).front().field("code").toInt(),
              Notification::kSaveEncryptRecordFailed);
    ASSERT_EQ(log_->withMessage(QStringLiteral("UpsertTransferRecord failed.")).size(), 1u);
    EXPECT_EQ(log_->withMessage(QStringLiteral("UpsertTransferRecord failed.")).front().field("code").toInt(),
              Notification::kSaveTransferRecordFailed);
}

// ---------------------------------------------------------------------------
// Instance and audit operations.

// Each operation reaches the executor with its texts trimmed and is answered
// once, with the trimmed texts, whether it succeeds or not.
TEST_F(UserAssetsQueriesTest, InstanceAndAuditOperationsAnswerWithTrimmedTexts) {
    auto assets = Ready();
    // Has to be listening before the first call, since the handles below start their operations as
    // soon as they are dropped.
    OpSignals answers(assets.get());
    struct Case {
        const char* name;
        std::function<Handle(UserAssets&)> call;
        QByteArrayList outcomes;  // success, failure
        QVariantList texts;       // the answer's texts after the id
    };
    const Case cases[] = {
        {"start",
         [](UserAssets& a) { return a.StartInstance(QStringLiteral(" I-1 ")); },
         {"InstanceStarted", "InstanceStartFailed"},
         {"I-1"}},
        {"recover",
         [](UserAssets& a) { return a.RecoverInstance(QStringLiteral("\tI-1")); },
         {"InstanceRecovered", "InstanceRecoverFailed"},
         {"I-1"}},
        {"delete",
         [](UserAssets& a) { return a.DeleteInstance(QStringLiteral("I-1 ")); },
         {"InstanceDeleted", "InstanceDeleteFailed"},
         {"I-1"}},
        {"add whitelist",
         [](UserAssets& a) { return a.AddWhitelistToInstance(QStringLiteral(" I-1"), QStringLiteral(" /bin/x "), 0); },
         {"AddWhitelistToInstanceSuccess", "AddWhitelistToInstanceFailed"},
         {"I-1", "/bin/x"}},
        {"remove whitelist",
         [](UserAssets& a) { return a.RemoveWhitelistFromInstance(QStringLiteral(" I-1"), QStringLiteral(" f-1 ")); },
         {"RemoveWhitelistFromInstanceSuccess", "RemoveWhitelistFromInstanceFailed"},
         {"I-1", "f-1"}},
        {"import",
         [](UserAssets& a) { return a.ImportFileToInstance(QStringLiteral(" I-1"), QStringLiteral(" /tmp/in ")); },
         {"ImportFileToInstanceSuccess", "ImportFileToInstanceFailed"},
         {"I-1", "/tmp/in"}},
        {"export",
         [](UserAssets& a) { return a.ExportFileFromInstance(QStringLiteral(" I-1"), QStringLiteral(" /out ")); },
         {"ExportFileFromInstanceSuccess", "ExportFileFromInstanceFailed"},
         {"I-1", "/out"}},
        {"audit",
         [](UserAssets& a) {
             return a.AuditRequest(QStringLiteral(" A-1 "), QStringLiteral(" f-1 "), true, QStringLiteral(" ok "));
         },
         {"AuditRequestSuccess", "AuditRequestFailed"},
         {"A-1", "f-1"}},
        {"audit instance",
         [](UserAssets& a) { return a.AuditInstanceRequest(QStringLiteral(" I-1 "), false); },
         {"AuditInstanceRequestSuccess", "AuditInstanceRequestFailed"},
         {"I-1"}},
    };
    uint32_t expectedId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The returned handle is a temporary; its destruction at the end of this statement starts
        // the operation. The ids of a new object begin at 1 and grow by one with each call.
        const uint32_t id = c.call(*assets).Id();
        EXPECT_EQ(id, expectedId++);
        ASSERT_TRUE(WaitUntil([&] { return !AnswerNames(answers, id).isEmpty(); }));
        const QByteArrayList got = AnswerNames(answers, id);
        ASSERT_EQ(got.size(), 1);
        // Either outcome will do. What matters is that the operation is answered under the right
        // pair of names and with the right texts.
        ASSERT_TRUE(c.outcomes.contains(got.front())) << got.front().toStdString();
        // Argument 0 of an answer is the operation id, so the expected texts are compared from
        // position 1.
        const QVariantList args = answers.For(id).front().args;
        for (int i = 0; i < c.texts.size(); ++i) EXPECT_EQ(args.value(i + 1), c.texts[i]) << i;
    }
}

// A new instance is posted under "TMP_I" and a fresh UUID, whatever the
// caller's record says.
TEST_F(UserAssetsQueriesTest, CreateInstancePostsATemporaryCode) {
    auto assets = Ready();
    OpSignals answers(assets.get());
    InstanceInfo instance;
    instance.instance_code = QStringLiteral("caller-code");
    instance.name = QStringLiteral("   ");  // refused by the executor, which names the code it was given
    // Covers both overloads, without and with an argument specification. The same record is passed
    // twice, so nothing in it can explain two different codes.
    const uint32_t first = assets->CreateInstance(instance, QString(), 0).Id();
    const uint32_t second = assets->CreateInstance(instance, QString(), 0, ArgvWhitelistSpec()).Id();
    ASSERT_TRUE(
        WaitUntil([&] { return !AnswerNames(answers, first).isEmpty() && !AnswerNames(answers, second).isEmpty(); }));
    // The UUID must come in lower case and without the braces QUuid writes by default.
    const QRegularExpression form(
        QStringLiteral("^TMP_I[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    QStringList codes;
    for (const uint32_t id : {first, second}) {
        ASSERT_EQ(AnswerNames(answers, id), QByteArrayList({"InstanceCreateFailed"}));
        // The failure signal carries the code the executor was given, which is how the generated
        // one can be seen from outside.
        codes << answers.For(id).front().args.at(1).toString();
        EXPECT_TRUE(form.match(codes.back()).hasMatch()) << codes.back().toStdString();
    }
    EXPECT_NE(codes[0], codes[1]);
}

}  // namespace
