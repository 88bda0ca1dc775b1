/*
 * Checks how audit objects sent by the server are merged into the audit table, both by direct
 * calls of the merge and through the two updaters that fetch such objects. A direct call goes
 * through Merge, and the effect is read back with Stored for the row and Files for its JSON file
 * list. Pull runs an updater against a given answer, after which the request body and the saved
 * sync mark are checked too. Most tests are sequences: each merge starts from the row the previous
 * one left, so reordering steps changes the expected values.
 */
#include "SyncTestSupport.h"

#include "api/sync/AuditMerge.h"
#include "api/sync/AuditUpdaters.h"
#include "assets/RecordConversions.h"
#include "cdrc/JsonFieldReaders.h"

#include <optional>
#include <string>

using cdrc::AuditChangesUpdater;
using cdrc::AuditListWhitelistUpdater;
using cdrc::Notification;
using cdrc::audit::AuditMergeOptions;
using cdrc::db::Audit;
using cdrc::synctest::Arr;
using cdrc::synctest::Obj;

namespace {

// Serves as the request path and also as the start of the settings key that holds the sync mark.
const QString kPath = QStringLiteral("/api/instanceApply/syncChanges");

class AuditMergeTest : public cdrc::synctest::SyncFixture {
protected:
    // The merge runs inside a transaction and its result is handed on as the lambda's result, so a
    // caller sees a refused object as false with the reason in error. Without options there are no
    // defaults for a missing domain or apply type.
    bool Merge(const QJsonObject& object, Notification* error, const AuditMergeOptions& options = {}) {
        return db()->runTransaction(
            [&](cdrc::db::Database& d) { return cdrc::audit::MergeAuditObject(&d, object, options, error); });
    }
    // Returns a copy of the first row with this apply code, or nullopt if there is none, which the
    // tests use to prove that nothing was stored or that an audit is gone. The copy does not
    // follow later merges and has to be fetched again.
    std::optional<Audit> Stored(const char* applyCode) {
        for (const Audit& a : Rows<Audit>(cdrc::db::kAuditTable)) {
            if (a.apply_code == applyCode) return a;
        }
        return std::nullopt;
    }
    // A missing audit is recorded as a failure, and the empty array then keeps the caller from
    // reading a row that does not exist.
    QJsonArray Files(const char* applyCode) {
        auto audit = Stored(applyCode);
        EXPECT_TRUE(audit);
        return audit ? Parse(audit->file_paths) : QJsonArray();
    }
};

// An export request with two files, as the server sends it.
const char* kExportAudit = R"({
  "applyCode": "ap-1", "applyType": 2, "domainCode": " dom-1 ", "instanceCode": "ins-1", "authUserId": "u-100",
  "applyTime": "2024-05-06 07:08:09", "applyReason": " quarterly report ",
  "fileList": [
    {"fileCode": "f-1", "fileName": "report.pdf", "fileHash": "ab12", "fileSize": 1000, "isMaster": 1,
     "isApproved": 0, "approveSign": null, "expireTime": null},
    {"fileCode": "f-2", "fileName": "data.csv", "fileSize": "2500", "isMaster": 0, "isApproved": 0}
  ]})";

TEST_F(AuditMergeTest, FirstSyncStoresTheAuditWithItsFileList) {
    AuditChangesUpdater updater(db(), settings(), serverUrl());
    // The last argument is the time that must come back as the saved mark. No mark exists before
    // this call, so the request body holds the page size alone.
    auto outcome = Pull(updater, kPath, QJsonArray{Obj(kExportAudit)}, 1715000000);
    ASSERT_TRUE(outcome.errors.isEmpty());
    EXPECT_EQ(LastBody(kPath), Obj(R"({"pageSize": -1})"));
    EXPECT_EQ(settings()->GetUserConfig(QStringLiteral("/api/instanceApply/syncChanges_last_sync_timestamp")),
              QStringLiteral("1715000000"));

    auto audit = Stored("ap-1");
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->apply_type, 2u);
    EXPECT_EQ(audit->domain_code, "dom-1");
    EXPECT_EQ(audit->instance_code, "ins-1");
    EXPECT_EQ(audit->applicant, "u-100");
    EXPECT_EQ(audit->file_count, 2u);
    // The sizes add up across both spellings, the number 1000 and the text "2500".
    EXPECT_EQ(audit->total_file_size, 3500u);
    EXPECT_EQ(audit->status, 0u);
    EXPECT_EQ(audit->sync_status, 2u);
    // The time text is read as UTC: 2024-05-06 00:00:00 is 1714953600, and 07:08:09 adds 25689
    // seconds.
    EXPECT_EQ(audit->apply_time, 1714979289u);
    EXPECT_EQ(audit->reason, "quarterly report");
    // Compact JSON, members in name order.
    EXPECT_EQ(
        audit->file_paths,
        R"([{"approve_sign":"","expire_time":0,"file_code":"f-1","file_hash":"ab12","file_name":"report.pdf",)"
        R"("file_size":1000,"is_approved":0,"is_master":1,"status":0},)"
        R"({"file_code":"f-2","file_name":"data.csv","file_size":2500,"is_approved":0,"is_master":0,"status":0}])");
}

TEST_F(AuditMergeTest, MembersOwnedByOthersSurviveAndTheLastDeletedFileRemovesTheAudit) {
    Notification error;
    ASSERT_TRUE(Merge(Obj(kExportAudit), &error));
    // The instance-application operations and the submitter add their members.
    QJsonArray files = Files("ap-1");
    // toObject returns a copy, so the changed entry has to be assigned back into the array below
    // before the list is written.
    QJsonObject first = files[0].toObject();
    first.insert("file_path", "/data/report.pdf");
    first.insert("argv_spec", Obj(R"({"argv": ["-x"], "match_mode": 1})"));
    first.insert("kernel_submitted", 1);
    first.insert("approve_sign", "cafe");
    files[0] = first;
    // The list is pasted into a quoted SQL literal, which works because none of its values
    // contains a single quote. Setting read_status here lets the later check show that a merge
    // leaves it alone.
    Sql("UPDATE audit SET file_paths = '" + QJsonDocument(files).toJson(QJsonDocument::Compact).toStdString() +
        "', read_status = 1 WHERE apply_code = 'ap-1'");

    // The blanks around " f-1 " are ignored when matching, so this updates the stored entry
    // instead of adding one. The object sends neither sizes nor counts.
    ASSERT_TRUE(Merge(Obj(R"({"applyCode": "ap-1", "fileList": [
        {"fileCode": " f-1 ", "isApproved": 2, "rejectReason": "too big", "approveTime": "2024-05-07 10:00:00"},
        {"fileCode": "f-2", "isDeleted": 1}]})"),
                      &error))
        << error.code;
    files = Files("ap-1");
    ASSERT_EQ(files.size(), 1);
    const QJsonObject entry = files[0].toObject();
    EXPECT_EQ(entry.value("file_path").toString(), QStringLiteral("/data/report.pdf"));
    EXPECT_EQ(entry.value("argv_spec").toObject().value("match_mode").toInt(), 1);
    EXPECT_EQ(entry.value("kernel_submitted").toInt(), 1);
    EXPECT_EQ(entry.value("approve_sign").toString(), QStringLiteral("cafe"));  // not sent, kept
    EXPECT_EQ(entry.value("status").toInt(), 2);
    EXPECT_EQ(entry.value("is_approved").toInt(), 2);
    EXPECT_EQ(entry.value("reject_reason").toString(), QStringLiteral("too big"));
    auto audit = Stored("ap-1");
    EXPECT_EQ(audit->status, 2u);  // the master entry decides
    // Count and total are worked out again from the entries that remain: without f-2 the total
    // drops from 3500 to the stored 1000 of f-1.
    EXPECT_EQ(audit->file_count, 1u);
    EXPECT_EQ(audit->total_file_size, 1000u);
    EXPECT_EQ(audit->read_status, 1u);
    EXPECT_EQ(audit->reason, "quarterly report");  // not sent, kept
    EXPECT_EQ(audit->domain_code, "dom-1");

    // The deletion flag is accepted as the text "1" as well as the number.
    ASSERT_TRUE(Merge(Obj(R"({"applyCode": "ap-1", "fileList": [{"fileCode": "f-1", "isDeleted": "1"}]})"), &error));
    EXPECT_FALSE(Stored("ap-1"));
}

TEST_F(AuditMergeTest, RowColumnsFollowTheObjectOptionsAndStoredValues) {
    Notification error;
    // Without a file list a new audit is not stored.
    EXPECT_TRUE(Merge(
        Obj(R"({"applyCode": "ap-2", "applyType": 1, "domainCode": "d", "instanceCode": "i", "authUserId": "u"})"),
        &error));
    EXPECT_FALSE(Stored("ap-2"));

    // The first two values stand in for a domain and an apply type the object does not supply. The
    // domain is trimmed, so it is stored as "dom-def".
    AuditMergeOptions defaults{QStringLiteral(" dom-def "), 1, false};
    // "applyTime" that is no text fails the object.
    EXPECT_FALSE(Merge(Obj(R"({"applyCode": "ap-2", "domainCode": null, "instanceCode": "i", "authUserId": "u",
        "applyTime": 17, "fileList": [{"fileCode": "a"}]})"),
                       &error, defaults));
    EXPECT_EQ(error.code, Notification::kUpdaterInvalidFieldValue);
    EXPECT_EQ(error.params.value("field").toString(), QStringLiteral("applyTime"));

    // A null domainCode takes the default. An applyTime that is text but no date becomes 0 instead
    // of failing, unlike the number 17 above.
    ASSERT_TRUE(Merge(Obj(R"({"applyCode": "ap-2", "domainCode": null, "instanceCode": "i", "authUserId": "u",
        "totalFileCount": -3, "totalSize": "77", "isApproved": -1, "applyTime": "soon",
        "fileList": [{"fileCode": "a", "isApproved": 1}, {"fileCode": "a", "fileName": "x"}]})"),
                      &error, defaults))
        << error.code;
    auto audit = Stored("ap-2");
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->apply_type, 1u);
    EXPECT_EQ(audit->domain_code, "dom-def");
    // The negative count is stored as 0 even though the list has an entry, and the sent total of
    // 77 is used although no entry has a size.
    EXPECT_EQ(audit->file_count, 0u);
    EXPECT_EQ(audit->total_file_size, 77u);
    // The object's own isApproved of -1 becomes 0 and takes precedence over the first file, which
    // is approved.
    EXPECT_EQ(audit->status, 0u);
    EXPECT_EQ(audit->apply_time, 0u);
    QJsonArray files = Files("ap-2");
    ASSERT_EQ(files.size(), 1);  // the second record of one code overwrote the keys it carries
    EXPECT_EQ(files[0].toObject().value("file_name").toString(), QStringLiteral("x"));
    // The second record for "a" carries no isApproved, so the decision from the first one is still
    // there.
    EXPECT_EQ(files[0].toObject().value("status").toInt(), 1);

    // Without a master entry the first one decides.
    ASSERT_TRUE(Merge(Obj(R"({"applyCode": "ap-2", "fileList": [{"fileCode": "b", "fileSize": 5}]})"), &error));
    audit = Stored("ap-2");
    EXPECT_EQ(audit->status, 1u);
    EXPECT_EQ(audit->file_count, 2u);
    EXPECT_EQ(audit->total_file_size, 5u);

    // A stored list that is no JSON is replaced by the records of the object.
    Sql("UPDATE audit SET file_paths = 'not json' WHERE apply_code = 'ap-2'");
    ASSERT_TRUE(Merge(Obj(R"({"applyCode": "ap-2", "fileList": [{"fileCode": "c"}]})"), &error));
    files = Files("ap-2");
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].toObject().value("file_code").toString(), QStringLiteral("c"));

    // "fileList": [] changes no entry; an object without it keeps them all.
    ASSERT_TRUE(Merge(Obj(R"({"applyCode": "ap-2", "fileList": [], "applyReason": "r"})"), &error));
    // With no file list in the object, its isApproved changes the row status alone and the entry
    // stays in place.
    ASSERT_TRUE(Merge(Obj(R"({"applyCode": "ap-2", "isApproved": 2})"), &error));
    EXPECT_EQ(Files("ap-2").size(), 1);
    EXPECT_EQ(Stored("ap-2")->reason, "r");
    EXPECT_EQ(Stored("ap-2")->status, 2u);

    // A deleted audit goes whole; deleting one that is not stored succeeds.
    EXPECT_TRUE(Merge(Obj(R"({"applyCode": "ap-2", "isDeleted": 1})"), &error));
    EXPECT_FALSE(Stored("ap-2"));
    // Nothing is stored under this code, and none of the columns a new audit needs are sent, so
    // deletion must be handled before those are demanded.
    EXPECT_TRUE(Merge(Obj(R"({"applyCode": "ap-404", "isDeleted": 1})"), &error));
}

// A size reaches the stored row and its file list and reads back exactly,
// sent as a decimal text or as a number (as far as Qt's JSON parser keeps a
// number exact: below 2^63 it does, from there it holds the nearest double).
// A size that is no unsigned 64-bit number is refused and nothing is stored.
TEST_F(AuditMergeTest, SizesStayExactThroughTheDatabase) {
    struct Case {
        const char* size;
        // nullopt marks a size the merge has to refuse.
        std::optional<uint64_t> expected;
    };
    // The values sit on the edges of number handling. 2^53 + 1 is the first whole number a double
    // cannot hold, so it reveals any detour through one. A JSON number with a fraction is cut,
    // 12.9 to 12, while the text "1.5" is refused. Texts may reach 2^64 - 1 and have blanks around
    // them, but one more than that fails.
    const Case cases[] = {
        {"0", 0},
        {"\"0\"", 0},
        {"9007199254740993", 9007199254740993ull},  // 2^53 + 1
        {"\"9007199254740993\"", 9007199254740993ull},
        {"9223372036854775807", 9223372036854775807ull},
        {"9223372036854775808", 9223372036854775808ull},  // 2^63
        {"\"9223372036854775808\"", 9223372036854775808ull},
        {"\"9223372036854775809\"", 9223372036854775809ull},
        {"\"18446744073709551615\"", 18446744073709551615ull},  // 2^64 - 1
        {"\" 18446744073709551615 \"", 18446744073709551615ull},
        {"12.9", 12},
        {"-1", std::nullopt},
        {"\"-1\"", std::nullopt},
        {"\"18446744073709551616\"", std::nullopt},
        {"18446744073709551615", std::nullopt},  // 2^64 once Qt has parsed it
        {"\"1.5\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A row left by the previous case would be updated instead of created, and would make a
        // refused size look stored.
        Sql("DELETE FROM audit");
        // The size is pasted in as it stands, so the quotes inside the case decide whether it is
        // sent as text or as a number.
        const std::string text =
            std::string(R"({"applyCode": "ap-s", "applyType": 2, "domainCode": "d", "instanceCode": "i",)"
                        R"( "authUserId": "u", "fileList": [{"fileCode": "f-1", "fileSize": )") +
            c.size + "}]}";
        Notification error;
        const bool merged = Merge(Obj(text.c_str()), &error);
        if (!c.expected) {
            EXPECT_FALSE(merged);
            EXPECT_EQ(error.code, Notification::kUpdaterInvalidFieldValue);
            EXPECT_EQ(error.params.value(QStringLiteral("field")).toString(), QStringLiteral("fileSize"));
            EXPECT_FALSE(Stored("ap-s"));
            continue;
        }
        ASSERT_TRUE(merged) << error.code;
        std::optional<Audit> audit = Stored("ap-s");
        ASSERT_TRUE(audit);
        EXPECT_EQ(audit->total_file_size, *c.expected);  // the sum of the one entry
        // Both sides are optional values, so an entry whose size cannot be read back fails the
        // comparison too.
        EXPECT_EQ(cdrc::ParseUInt64Value(Files("ap-s").at(0).toObject().value("file_size")), c.expected)
            << audit->file_paths;
        // Converting the row into file records must not lose digits either.
        const QList<cdrc::AuditInfo> infos = cdrc::AuditInfosFromRow(*audit);
        ASSERT_EQ(infos.size(), 1);
        EXPECT_EQ(infos[0].file_size, *c.expected);

        // A later merge that names the file but not its size keeps the
        // stored size; one that sends the total stores the total as sent.
        const std::string again =
            std::string(R"({"applyCode": "ap-s", "totalSize": )") + c.size +
            R"(, "fileList": [{"fileCode": "f-1", "fileName": "x"}, {"fileCode": "f-2", "fileSize": 1}]})";
        ASSERT_TRUE(Merge(Obj(again.c_str()), &error)) << error.code;
        audit = Stored("ap-s");
        ASSERT_TRUE(audit);
        EXPECT_EQ(audit->total_file_size, *c.expected);
        EXPECT_EQ(cdrc::ParseUInt64Value(Files("ap-s").at(0).toObject().value("file_size")), c.expected)
            << audit->file_paths;
    }

    // Without a total the stored sizes add up, up to 2^64 - 1 exactly.
    Sql("DELETE FROM audit");
    Notification error;
    // 2^63 sent as text plus 2^63 - 1 sent as a number gives exactly 2^64 - 1, the largest total
    // the column type can hold.
    ASSERT_TRUE(Merge(Obj(R"({"applyCode": "ap-t", "applyType": 2, "domainCode": "d", "instanceCode": "i",
        "authUserId": "u", "fileList": [{"fileCode": "f-1", "fileSize": "9223372036854775808"},
                                        {"fileCode": "f-2", "fileSize": 9223372036854775807}]})"),
                      &error))
        << error.code;
    ASSERT_TRUE(Stored("ap-t"));
    EXPECT_EQ(Stored("ap-t")->total_file_size, 18446744073709551615ull);
}

TEST_F(AuditMergeTest, UnusableMembersFailWithTheirOwnCodes) {
    Notification error;
    // A complete stored audit is the starting point, so most cases below can send just the one
    // member they are about, and a fault cannot be blamed on other missing columns.
    ASSERT_TRUE(Merge(Obj(kExportAudit), &error));
    const std::string before = Stored("ap-1")->file_paths;
    struct Case {
        const char* object;
        Notification::NotificationCode code;
        // Null for the codes that already name the member. The general invalid-value code is
        // shared by many members, so it must carry the name in its "field" parameter.
        const char* field;
    };
    // A null or blank identifier counts as missing and one of the wrong type as invalid. A blank
    // that was sent is not filled from the stored row: domainCode "" fails although ap-1 has a
    // domain. An applyType of 0 is treated as missing, and ap-new lacks one because no stored row
    // can supply it. A fileList of null is refused, whereas leaving the member out is allowed.
    const Case cases[] = {
        {R"({"applyCode": " "})", Notification::kUpdaterMissingApplyCode, nullptr},
        {R"({"applyCode": 5})", Notification::kUpdaterInvalidFieldValue, "applyCode"},
        {R"({"applyCode": "ap-1", "isDeleted": true})", Notification::kUpdaterInvalidIsDeleted, nullptr},
        {R"({"applyCode": "ap-1", "applyType": "two"})", Notification::kUpdaterInvalidApplyType, nullptr},
        {R"({"applyCode": "ap-1", "applyType": 0})", Notification::kUpdaterMissingApplyType, nullptr},
        {R"({"applyCode": "ap-new", "domainCode": "d", "instanceCode": "i", "authUserId": "u", "fileList": [{"fileCode": "x"}]})",
         Notification::kUpdaterMissingApplyType, nullptr},
        {R"({"applyCode": "ap-1", "domainCode": 1})", Notification::kUpdaterInvalidDomainCode, nullptr},
        {R"({"applyCode": "ap-1", "domainCode": ""})", Notification::kUpdaterMissingDomainCode, nullptr},
        {R"({"applyCode": "ap-1", "instanceCode": null})", Notification::kUpdaterMissingInstanceCode, nullptr},
        {R"({"applyCode": "ap-1", "instanceCode": 3})", Notification::kUpdaterInvalidInstanceCode, nullptr},
        {R"({"applyCode": "ap-1", "authUserId": " "})", Notification::kUpdaterMissingAuthUserId, nullptr},
        {R"({"applyCode": "ap-1", "authUserId": {}})", Notification::kUpdaterInvalidAuthUserId, nullptr},
        {R"({"applyCode": "ap-1", "fileList": null})", Notification::kUpdaterInvalidFileList, nullptr},
        {R"({"applyCode": "ap-1", "fileList": [1]})", Notification::kUpdaterInvalidFileObject, nullptr},
        {R"({"applyCode": "ap-1", "fileList": [{"fileName": "x"}]})", Notification::kUpdaterMissingFileCode, nullptr},
        {R"({"applyCode": "ap-1", "fileList": [{"fileCode": 9}]})", Notification::kUpdaterInvalidFieldValue,
         "fileCode"},
        {R"({"applyCode": "ap-1", "fileList": [{"fileCode": "f-1", "isDeleted": "yes"}]})",
         Notification::kUpdaterInvalidIsDeleted, nullptr},
        {R"({"applyCode": "ap-1", "fileList": [{"fileCode": "f-1", "fileSize": -1}]})",
         Notification::kUpdaterInvalidFieldValue, "fileSize"},
        {R"({"applyCode": "ap-1", "fileList": [{"fileCode": "f-1", "expireTime": -1}]})",
         Notification::kUpdaterInvalidFieldValue, "expireTime"},
        {R"({"applyCode": "ap-1", "fileList": [{"fileCode": "f-1", "approveSign": 1}]})",
         Notification::kUpdaterInvalidFieldValue, "approveSign"},
        {R"({"applyCode": "ap-1", "fileList": [{"fileCode": "f-1", "isMaster": "x"}]})",
         Notification::kUpdaterInvalidFieldValue, "isMaster"},
        {R"({"applyCode": "ap-1", "totalFileCount": "many"})", Notification::kUpdaterInvalidFieldValue,
         "totalFileCount"},
        {R"({"applyCode": "ap-1", "totalSize": -2})", Notification::kUpdaterInvalidFieldValue, "totalSize"},
        {R"({"applyCode": "ap-1", "applyReason": 4})", Notification::kUpdaterInvalidFieldValue, "applyReason"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        error = Notification();
        EXPECT_FALSE(Merge(Obj(c.object), &error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.type, Notification::kError);
        if (c.field) {
            EXPECT_EQ(error.params.value(QStringLiteral("field")).toString(), QString::fromLatin1(c.field));
        }
    }
    // After all refused objects the list is untouched, and the count of one shows that ap-new was
    // not stored either.
    EXPECT_EQ(Stored("ap-1")->file_paths, before);
    EXPECT_EQ(Count("audit"), 1);

    // Called directly because the Merge helper needs a database to open its transaction on.
    EXPECT_FALSE(cdrc::audit::MergeAuditObject(nullptr, Obj(kExportAudit), AuditMergeOptions{}, &error));
    EXPECT_EQ(error.code, Notification::kDbNotInitialized);
    // Even a change to the reason of an existing audit is saved through an INSERT, so refusing
    // that statement makes the save fail.
    RefuseOn("audit", "INSERT");
    EXPECT_FALSE(Merge(Obj(R"({"applyCode": "ap-1", "applyReason": "x"})"), &error));
    EXPECT_EQ(error.code, Notification::kUpdaterSaveAuditFailed);
}

TEST_F(AuditMergeTest, SingleFileRecordsOfTheWhitelistListing) {
    // The apply type and the domain act as filters: they go into the request body and the name of
    // the sync mark, and they fill the columns the records leave out. The domain is trimmed first.
    AuditListWhitelistUpdater updater(db(), settings(), serverUrl(), 1, QStringLiteral(" dom-1 "));
    const QString path = QStringLiteral("/api/instanceApply/listAudit");
    // Here each record describes one file, with the file members next to those of the audit. The
    // second record has no instance or user and relies on the row the first has just created, so
    // their order matters.
    auto outcome = Pull(updater, path, Arr(R"([
      {"applyCode": "ap-9", "instanceCode": "ins-1", "authUserId": "u-1", "fileCode": "p-1", "fileName": "tool",
       "isMaster": 1, "isApproved": 1},
      {"applyCode": "ap-9", "fileCode": "p-2", "fileName": "helper"}
    ])"),
                        1715000000);
    ASSERT_TRUE(outcome.errors.isEmpty());
    EXPECT_EQ(LastBody(path), Obj(R"({"pageSize": -1, "applyType": 1, "domainCode": "dom-1"})"));
    EXPECT_EQ(settings()->GetUserConfig(
                  QStringLiteral("/api/instanceApply/listAudit_applyType_1_domain_dom-1_last_sync_timestamp")),
              QStringLiteral("1715000000"));
    auto audit = Stored("ap-9");
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->apply_type, 1u);
    EXPECT_EQ(audit->domain_code, "dom-1");
    EXPECT_EQ(Files("ap-9").size(), 2);

    // A deleted record removes its entry only; the last one takes the audit along.
    outcome = Pull(updater, path, Arr(R"([{"applyCode": "ap-9", "fileCode": "p-1", "isDeleted": 1}])"), 1715000001);
    ASSERT_TRUE(outcome.errors.isEmpty());
    ASSERT_EQ(Files("ap-9").size(), 1);
    EXPECT_EQ(Files("ap-9")[0].toObject().value("file_code").toString(), QStringLiteral("p-2"));
    outcome = Pull(updater, path, Arr(R"([{"applyCode": "ap-9", "fileCode": "p-2", "isDeleted": 1}])"), 1715000002);
    ASSERT_TRUE(outcome.errors.isEmpty());
    EXPECT_FALSE(Stored("ap-9"));
}

TEST_F(AuditMergeTest, FiltersShapeBodyMarkAndDefaults) {
    // The instance filter is trimmed before it goes into the mark's name and the body, and the
    // apply type 2 is also the default for objects that send none.
    AuditChangesUpdater filtered(db(), settings(), serverUrl(), 2, QStringLiteral(" ins-1 "));
    EXPECT_EQ(filtered.KeyLastSyncTime(),
              QStringLiteral("/api/instanceApply/syncChanges_applyType_2_instance_ins-1_last_sync_timestamp"));
    auto outcome = Pull(filtered, kPath, Arr(R"([{"applyCode": "ap-5", "domainCode": "d", "instanceCode": "ins-1",
        "authUserId": "u", "fileList": [{"fileCode": "f"}]}])"),
                        1715000000);
    ASSERT_TRUE(outcome.errors.isEmpty());
    EXPECT_EQ(LastBody(kPath), Obj(R"({"pageSize": -1, "applyType": 2, "instanceCode": "ins-1"})"));
    EXPECT_EQ(Stored("ap-5")->apply_type, 2u);

    // The unfiltered updater has its own mark and no default apply type.
    AuditChangesUpdater unfiltered(db(), settings(), serverUrl());
    // The same kind of object that passed above now fails, because nothing supplies an apply type.
    // The mark must stay unset after the error, and the one saved by the filtered updater does not
    // count since it has another name.
    outcome = Pull(unfiltered, kPath, Arr(R"([{"applyCode": "ap-6", "domainCode": "d", "instanceCode": "i",
        "authUserId": "u", "fileList": [{"fileCode": "f"}]}])"),
                   1715000000);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kUpdaterMissingApplyType);
    EXPECT_TRUE(settings()->GetUserConfig(unfiltered.KeyLastSyncTime()).isNull());

    // An apply type of 0 is still a filter and shows up in both the name and the body, while a
    // null domain is left out of both.
    AuditListWhitelistUpdater zero(db(), settings(), serverUrl(), 0, QString());
    EXPECT_EQ(zero.KeyLastSyncTime(), QStringLiteral("/api/instanceApply/listAudit_applyType_0_last_sync_timestamp"));
    Pull(zero, QStringLiteral("/api/instanceApply/listAudit"), Arr("[]"), 1715000000);
    EXPECT_EQ(LastBody(QStringLiteral("/api/instanceApply/listAudit")), Obj(R"({"pageSize": -1, "applyType": 0})"));
}

}  // namespace
