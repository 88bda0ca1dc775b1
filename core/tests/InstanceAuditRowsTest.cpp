/*
 * Pins how instance and audit rows are saved and read back, and which notification code stands for
 * which failure. Instances are looked up again through ReadInstanceByCode, audits by a direct
 * query on their table. Both kinds keep one row per code, but treat the caller's id differently:
 * an instance that carries its id is rewritten in place, while an audit is stored under a new id
 * whatever id it brings.
 */
#include "DomainStoreFixture.h"

#include "ops/domain/InstanceAuditRows.h"

#include <gtest/gtest.h>

using cdrc::Notification;
using cdrc::db::Audit;
using cdrc::db::Instance;

namespace {

class InstanceAuditRowsTest : public cdrc::db::testing::DomainStoreFixture {
protected:
    // Leaves the id unset, so saving the result goes by its code and replaces a row that already
    // has that code.
    static Instance MakeInstance(const char* code, const char* name) {
        Instance row;
        row.instance_code = code;
        row.domain_code = "D-1";
        row.status = 3;
        row.name = name;
        row.acl = "[]";
        row.expire_at = 1700000000000;
        return row;
    }
    // Status, sync_status and read_status are left at their defaults, so a test that sets them can
    // see its own values arrive.
    static Audit MakeAudit(const char* code, const char* reason) {
        Audit row;
        row.apply_code = code;
        row.apply_type = 1;
        row.instance_code = "I-1";
        row.domain_code = "D-1";
        row.applicant = "user-1";
        row.file_count = 2;
        row.total_file_size = 4096;
        row.apply_time = 1700000000;
        row.reason = reason;
        row.file_paths = R"([{"file_code":"f-1"}])";
        return row;
    }
};

TEST_F(InstanceAuditRowsTest, NullDatabaseAndMissingRowsReportTheirCodes) {
    Notification error;
    EXPECT_FALSE(cdrc::ReadInstanceByCode(nullptr, QStringLiteral("I-1"), &error));
    EXPECT_EQ(error.code, Notification::kDbNotInitialized);
    EXPECT_FALSE(cdrc::SaveInstance(nullptr, MakeInstance("I-1", "box"), &error));
    EXPECT_EQ(error.code, Notification::kDbNotInitialized);
    // SaveInstance has just left the same code here; clearing it makes the next check prove that
    // SaveAudit reports the failure itself.
    error = Notification();
    EXPECT_FALSE(cdrc::SaveAudit(nullptr, MakeAudit("A-1", "r"), &error));
    EXPECT_EQ(error.code, Notification::kDbNotInitialized);

    EXPECT_FALSE(cdrc::ReadInstanceByCode(db(), QStringLiteral("I-1"), &error));
    EXPECT_EQ(error.code, Notification::kInstanceNotFound);
    ASSERT_TRUE(cdrc::SaveInstance(db(), MakeInstance("I-1", "box"), &error));
    // The code is matched exactly as given.
    EXPECT_FALSE(cdrc::ReadInstanceByCode(db(), QStringLiteral(" I-1"), nullptr));
    const auto found = cdrc::ReadInstanceByCode(db(), QStringLiteral("I-1"), nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "box");
    EXPECT_EQ(found->expire_at, 1700000000000u);

    // Failures of the statements themselves.
    Sql("DROP TABLE instance");
    // A query that cannot run has its own code, so callers can tell a broken store from an
    // instance that does not exist, which gave kInstanceNotFound above.
    EXPECT_FALSE(cdrc::ReadInstanceByCode(db(), QStringLiteral("I-1"), &error));
    EXPECT_EQ(error.code, Notification::kLoadInstanceFailed);
    EXPECT_FALSE(cdrc::SaveInstance(db(), MakeInstance("I-2", "x"), &error));
    EXPECT_EQ(error.code, Notification::kSaveInstanceFailed);
    RefuseOn("audit", "INSERT");
    EXPECT_FALSE(cdrc::SaveAudit(db(), MakeAudit("A-1", "r"), &error));
    EXPECT_EQ(error.code, Notification::kSaveAuditFailed);
    EXPECT_FALSE(cdrc::SaveAudit(db(), MakeAudit("A-1", "r"), nullptr));
}

TEST_F(InstanceAuditRowsTest, SaveInstanceReplacesByIdOrByCode) {
    ASSERT_TRUE(cdrc::SaveInstance(db(), MakeInstance("I-1", "first"), nullptr));
    ASSERT_TRUE(cdrc::SaveInstance(db(), MakeInstance("I-2", "other"), nullptr));
    // Kept to tell a rewrite in place, where the id survives, from a replacement, where it
    // changes.
    const uint64_t firstId = cdrc::ReadInstanceByCode(db(), QStringLiteral("I-1"))->id;

    // With its id: written in place, code and all.
    Instance renamed = *cdrc::ReadInstanceByCode(db(), QStringLiteral("I-1"));
    renamed.instance_code = "I-1-server";
    ASSERT_TRUE(cdrc::SaveInstance(db(), renamed, nullptr));
    EXPECT_EQ(cdrc::ReadInstanceByCode(db(), QStringLiteral("I-1-server"))->id, firstId);
    EXPECT_FALSE(cdrc::ReadInstanceByCode(db(), QStringLiteral("I-1")));

    // Without an id: the row of the same code is replaced under a new id.
    ASSERT_TRUE(cdrc::SaveInstance(db(), MakeInstance("I-1-server", "replaced"), nullptr));
    const auto replaced = cdrc::ReadInstanceByCode(db(), QStringLiteral("I-1-server"));
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->id, firstId);
    EXPECT_EQ(replaced->name, "replaced");
    // I-1-server and I-2. Had the rename or the replacement added a row beside the old one, there
    // would be three or more.
    EXPECT_EQ(CountRows("instance"), 2);
}

TEST_F(InstanceAuditRowsTest, SaveAuditReplacesTheRowOfTheSameApplyCodeUnderANewId) {
    Audit first = MakeAudit("A-1", "first");
    ASSERT_TRUE(cdrc::SaveAudit(db(), first, nullptr));
    ASSERT_TRUE(cdrc::SaveAudit(db(), MakeAudit("A-2", "other"), nullptr));
    auto rows = db()->getAllObjects<Audit>(cdrc::db::kAuditTable, {cdrc::db::Col("apply_code") == "A-1"});
    // The exact count also guards front(), which needs a non-empty result.
    ASSERT_TRUE(rows && rows->size() == 1);
    // Copied out because rows is assigned again below.
    const uint64_t firstId = rows->front().id;

    // The id the caller holds is never written.
    Audit second = MakeAudit("A-1", "second");
    second.id = firstId;
    second.status = 2;
    second.sync_status = 1;
    second.read_status = 1;
    ASSERT_TRUE(cdrc::SaveAudit(db(), second, nullptr));
    rows = db()->getAllObjects<Audit>(cdrc::db::kAuditTable, {cdrc::db::Col("apply_code") == "A-1"});
    // Still one row, so the second save took the place of the first and did not add to it.
    ASSERT_TRUE(rows && rows->size() == 1);
    const Audit& stored = rows->front();
    // Greater and not just different: a replaced audit moves behind its predecessor in id order.
    EXPECT_GT(stored.id, firstId);
    EXPECT_EQ(stored.reason, "second");
    EXPECT_EQ(stored.status, 2u);
    EXPECT_EQ(stored.sync_status, 1u);
    EXPECT_EQ(stored.read_status, 1u);
    EXPECT_EQ(stored.file_count, 2u);
    EXPECT_EQ(stored.total_file_size, 4096u);
    EXPECT_EQ(stored.file_paths, R"([{"file_code":"f-1"}])");
    // A-2 is untouched by the replacement of A-1.
    EXPECT_EQ(CountRows("audit"), 2);
}

}  // namespace
