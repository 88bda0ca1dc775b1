/*
 * Follows approve and reject decisions into a stored audit: first the change to a single file
 * entry, then the row status derived from the entry list, then both together on a database row.
 * The two plain tests need no database and work on JSON literals. The fixture tests save rows
 * through Put, call the recording or loading function and read the row or the error code back.
 * Steps within one test share the same table, so later checks rely on what earlier steps left
 * there.
 */
#include "ops/audit/AuditDecision.h"

#include "DomainStoreFixture.h"
#include "ops/domain/InstanceAuditRows.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace {

using cdrc::AuditStatusFromFileList;
using cdrc::Notification;
using cdrc::RecordFileDecision;

QJsonObject Object(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }
QJsonArray Array(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).array(); }
// QJsonObject keeps its members sorted by key, so equal objects give the same text whatever order
// their keys were inserted in.
std::string Compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

TEST(AuditDecisionTest, RecordFileDecisionWritesTheDecisionAndKeepsEveryOtherKey) {
    // Keys the decision never touches, with the kinds the merge stores.
    const char* kept = R"("file_code":" f1 ","file_name":"tool","file_hash":"ab","file_size":"12","is_master":1,)"
                       R"("approve_time":1715000000000,"expire_time":"0","argv_spec":{"argv":["tool"]},)"
                       R"("kernel_submitted":1,"vendor_note":"x")";
    // For an approval the value becomes approve_sign, for a rejection reject_reason. An empty
    // value leaves its key out even when an older one was stored, and the key of the opposite
    // outcome is dropped: rejecting with "" removes both "old" and "older" in the last case.
    const struct {
        const char* before;  // keys besides the kept ones
        bool approve;
        const char* value;
        const char* after;
    } cases[] = {
        {R"("status":0,"reject_reason":"old")", true, "5ig", R"("status":1,"is_approved":1,"approve_sign":"5ig")"},
        {R"("status":2,"is_approved":"2","approve_sign":"old")", true, "", R"("status":1,"is_approved":1)"},
        {R"("approve_sign":"old")", false, "not on the list",
         R"("status":2,"is_approved":2,"reject_reason":"not on the list")"},
        {R"("status":1,"approve_sign":"old","reject_reason":"older")", false, "", R"("status":2,"is_approved":2)"},
    };
    for (const auto& c : cases) {
        // The same kept keys go into the input and the expected object, so a decision that lost or
        // converted one of them would break the comparison.
        QJsonObject entry = Object(("{" + std::string(kept) + "," + c.before + "}").c_str());
        RecordFileDecision(&entry, c.approve, QString::fromUtf8(c.value));
        EXPECT_EQ(Compact(entry), Compact(Object(("{" + std::string(kept) + "," + c.after + "}").c_str())))
            << c.before << " / " << c.value;
    }
}

TEST(AuditDecisionTest, RowStatusFollowsTheMasterEntryElseTheFirst) {
    // If status cannot be read, is_approved stands in: "x" with is_approved 2 gives 2. If the
    // deciding entry yields no decision or is no object, oldStatus comes back and later entries
    // are not consulted. A JSON true does not count as a master mark, so there the first entry
    // decides.
    const struct {
        const char* files;
        uint32_t oldStatus;
        uint32_t expected;
    } cases[] = {
        {"[]", 7, 7},
        {R"([{"status":2},{"status":1,"is_master":1}])", 0, 1},
        {R"([{"status":2},{"status":1,"is_master":"1"}])", 0, 1},  // a decimal text reads as 1
        {R"([{"status":2,"is_master":0},{"status":1,"is_master":true}])", 0, 2},
        {R"([{"status":1,"is_master":1},{"status":2,"is_master":1}])", 0, 1},  // the first master decides
        {R"([{"status":"x","is_approved":2,"is_master":1}])", 0, 2},
        {R"([{"is_approved":"1"},{"status":2}])", 0, 1},
        {R"([{"file_code":"f1"},{"status":2}])", 5, 5},  // the deciding entry holds no decision
        {R"([{"status":1},{"is_master":1}])", 5, 5},     // a master without a decision still decides
        {R"(["text",{"status":2}])", 3, 3},
        {R"([{"status":7}])", 0, 7},  // taken as it reads
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AuditStatusFromFileList(Array(c.files), c.oldStatus), c.expected) << c.files;
    }
}

class AuditDecisionRowTest : public cdrc::db::testing::DomainStoreFixture {
protected:
    // Returns void because ASSERT_TRUE needs it. A failed save ends only this helper, and the
    // calling test runs on.
    void Put(const char* applyCode, const char* files) {
        cdrc::db::Audit row;
        row.apply_code = applyCode;
        row.apply_type = 1;
        row.domain_code = "dom";
        row.status = 0;
        row.sync_status = 1;
        row.read_status = 1;
        row.file_paths = files;
        ASSERT_TRUE(cdrc::SaveAudit(db(), row));
    }
};

TEST_F(AuditDecisionRowTest, RecordingRewritesTheRowUnderANewIdOrChangesNothing) {
    Put("A1", R"([{"file_code":"f1","status":0},{"file_code":" f2 ","is_master":1,"status":0}])");
    const uint64_t oldId = cdrc::LoadAuditByApplyCode(db(), "A1", nullptr)->id;

    Notification error;
    // The decisions come in another order than the entries. The code "f2" matches the stored " f2
    // " because surrounding blanks are ignored, and the stored spelling stays as it was. The true
    // after the list lets the unknown "gone" be skipped.
    ASSERT_TRUE(
        cdrc::RecordAuditDecisions(db(), "A1", true, {{"f2", "s2"}, {"gone", "sx"}, {"f1", "s1"}}, true, &error));
    const std::optional<cdrc::db::Audit> row = cdrc::LoadAuditByApplyCode(db(), "A1", nullptr);
    ASSERT_TRUE(row);
    // A new id with a row count of one means the row was replaced, not added to. The status comes
    // from the master entry, sync_status moves from 1 to 2, and read_status is carried over.
    EXPECT_NE(row->id, oldId);
    EXPECT_EQ(CountRows("audit"), 1);
    EXPECT_EQ(row->status, 1u);
    EXPECT_EQ(row->sync_status, 2u);
    EXPECT_EQ(row->read_status, 1u);
    EXPECT_EQ(row->file_paths, R"([{"approve_sign":"s1","file_code":"f1","is_approved":1,"status":1},)"
                               R"({"approve_sign":"s2","file_code":" f2 ","is_approved":1,"is_master":1,"status":1}])");

    // A file that is gone fails when it may not be skipped; nothing is written.
    const std::string before = row->file_paths;
    error = Notification();
    // "f1" exists and stands before the missing code, so a write made file by file would show up
    // as a changed list.
    EXPECT_FALSE(cdrc::RecordAuditDecisions(db(), "A1", false, {{"f1", ""}, {"gone", ""}}, false, &error));
    EXPECT_EQ(error.code, Notification::kAuditFileNotFound);
    EXPECT_EQ(cdrc::LoadAuditByApplyCode(db(), "A1", nullptr)->file_paths, before);

    // The two stored lists differ in kind: one is valid JSON but no array, the other is no JSON at
    // all. Both end in the same code.
    const struct {
        const char* applyCode;
        Notification::NotificationCode code;
    } failures[] = {{"missing", Notification::kAuditNotFound},
                    {"A-OBJECT", Notification::kInvalidAuditFilePaths},
                    {"A-TEXT", Notification::kInvalidAuditFilePaths}};
    Put("A-OBJECT", R"({"file_code":"f1"})");
    Put("A-TEXT", "f1");
    for (const auto& f : failures) {
        // Cleared before each call so that a code left by the previous failure cannot satisfy the
        // next check.
        error = Notification();
        EXPECT_FALSE(cdrc::RecordAuditDecisions(db(), f.applyCode, true, {{"f1", "s"}}, true, &error));
        EXPECT_EQ(error.code, f.code) << f.applyCode;
    }
    error = Notification();
    EXPECT_FALSE(cdrc::RecordAuditDecisions(nullptr, "A1", true, {}, true, &error));
    EXPECT_EQ(error.code, Notification::kDbNotInitialized);

    // Recording writes the row under a new id and therefore needs an INSERT. With that refused,
    // the old row must still be found with its old list.
    RefuseOn("audit", "INSERT");
    error = Notification();
    EXPECT_FALSE(cdrc::RecordAuditDecisions(db(), "A1", false, {{"f1", "no"}}, true, &error));
    EXPECT_EQ(error.code, Notification::kSaveAuditFailed);
    EXPECT_EQ(cdrc::LoadAuditByApplyCode(db(), "A1", nullptr)->file_paths, before);
}

TEST_F(AuditDecisionRowTest, LoadingReportsAFailedQuery) {
    // Without the table the query itself fails, which has to be reported, unlike a row that is
    // merely not found.
    Sql("DROP TABLE audit");
    Notification error;
    EXPECT_FALSE(cdrc::LoadAuditByApplyCode(db(), "A1", &error));
    EXPECT_EQ(error.code, Notification::kLoadAuditFailed);
}

}  // namespace
