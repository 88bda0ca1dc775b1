#include "ops/WhitelistReplay.h"

#include "DomainStoreFixture.h"
#include "LogCapture.h"
#include "MemoryUserConfig.h"
#include "db/Records.h"
#include "ops/AuditApprovalSubmitter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>

namespace {

using cdrc::AuditApprovalScope;
using cdrc::AuditApprovalSubmitter;
using cdrc::coretest::LogCapture;

class WhitelistReplayTest : public cdrc::db::testing::DomainStoreFixture {
protected:
    void AddAudit(const std::string& applyCode, uint32_t type, const std::string& instance, const std::string& domain,
                  const std::string& filePaths = "[]") {
        cdrc::db::Audit row;
        row.apply_code = applyCode;
        row.apply_type = type;
        row.instance_code = instance;
        row.domain_code = domain;
        row.file_paths = filePaths;
        static const auto fields = cdrc::db::Audit::getObjectRelationBinding().fieldsWithout("id");
        ASSERT_TRUE(db()->insertOrReplaceObject(cdrc::db::kAuditTable, row, fields));
    }

    std::string FilePaths(const std::string& applyCode) {
        auto rows = db()->getAllObjects<cdrc::db::Audit>(cdrc::db::kAuditTable,
                                                         cdrc::db::Select(cdrc::db::Col("apply_code") == applyCode));
        EXPECT_TRUE(rows && rows->size() == 1);
        return rows && !rows->empty() ? rows->front().file_paths : std::string();
    }

    int Submitters() { return parent_.findChildren<AuditApprovalSubmitter*>().size(); }

    // Runs the queued start and the deferred deletion of a submitter.
    void Settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    cdrc::testsupport::TempDir logDir_;
    LogCapture log_{logDir_.filePath("core.log")};
    cdrc::testsupport::MemoryUserConfig settings_{"token"};
    cdrc::Context context_;
    QObject parent_;
};

TEST_F(WhitelistReplayTest, InstanceReplayStartsForWhitelistAndExportApplies) {
    AddAudit("ap-1", 1, "INS1", "dom");
    AddAudit("ap-2", 2, "INS1", " dom ");
    AddAudit("ap-3", 3, "INS1", "dom");    // neither replayed nor counted
    AddAudit("ap-4", 1, "INS1", "  ");     // no domain
    AddAudit(" ", 1, "INS1", "dom");       // no apply code
    AddAudit("ap-5", 1, "OTHER", "dom");   // another instance

    cdrc::ReapplyInstanceWhitelistToKernel(db(), &settings_, context_, " INS1 ", 7, &parent_);
    const auto records = log_.withMessage("recover: replaying whitelist to kernel");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("instance_code"), "INS1");
    EXPECT_EQ(records[0].field("sarnix_domain_id"), "7");
    EXPECT_EQ(records[0].field("applies"), "2");
    EXPECT_EQ(Submitters(), 1);
    Settle();
    EXPECT_EQ(Submitters(), 0);
}

TEST_F(WhitelistReplayTest, InstanceReplayDoesNothingWithoutWork) {
    AddAudit("ap-3", 3, "INS1", "dom");
    const struct {
        bool database, settings;
        const char* code;
        int id;
    } cases[] = {
        {true, true, "INS1", 7},   // only an apply of type 3
        {true, true, "NONE", 7},   // no applies at all
        {false, true, "INS1", 7}, {true, false, "INS1", 7}, {true, true, "  ", 7}, {true, true, "INS1", 0},
    };
    AddAudit("ap-1", 1, "INS2", "dom");
    for (const auto& c : cases) {
        cdrc::ReapplyInstanceWhitelistToKernel(c.database ? db() : nullptr, c.settings ? &settings_ : nullptr,
                                               context_, c.code, c.id, &parent_);
        EXPECT_EQ(Submitters(), 0) << c.code;
    }
    // The apply of INS2 is replayed only with a valid id.
    cdrc::ReapplyInstanceWhitelistToKernel(db(), &settings_, context_, "INS2", 0, &parent_);
    cdrc::ReapplyInstanceWhitelistToKernel(db(), &settings_, context_, "INS2", -3, &parent_);
    EXPECT_EQ(Submitters(), 0);
    EXPECT_TRUE(log_.withMessage("recover: replaying whitelist to kernel").empty());
}

TEST_F(WhitelistReplayTest, ApplyReplayClearsIntegerMarksOnly) {
    const QJsonArray entries{
        QJsonObject{{"file_code", "f1"}, {"kernel_submitted", 1}},
        QJsonObject{{"file_code", "f2"}, {"kernel_submitted", true}},
        QJsonObject{{"file_code", "f3"}, {"kernel_submitted", 2}},
        QJsonObject{{"file_code", "f4"}, {"kernel_submitted", "1"}},
        QJsonObject{{"file_code", "f5"}},
        QJsonValue("not an object"),
    };
    AddAudit("ap-1", 1, "INS1", "dom", QJsonDocument(entries).toJson(QJsonDocument::Compact).toStdString());

    const AuditApprovalScope scope{1, " ap-1 ", "dom", "INS1"};
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, scope, 4, &parent_);
    EXPECT_EQ(FilePaths("ap-1"),
              "[{\"file_code\":\"f1\"},{\"file_code\":\"f2\",\"kernel_submitted\":true},"
              "{\"file_code\":\"f3\",\"kernel_submitted\":2},{\"file_code\":\"f4\"},{\"file_code\":\"f5\"},"
              "\"not an object\"]");
    EXPECT_EQ(Submitters(), 1);
    Settle();
    EXPECT_EQ(Submitters(), 0);

    // An apply that is not stored is still handed over.
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, AuditApprovalScope{2, "ap-9", "dom", ""}, 4,
                                        &parent_);
    EXPECT_EQ(Submitters(), 1);
    Settle();
    EXPECT_EQ(Submitters(), 0);
    EXPECT_TRUE(log_.withMessage("clear kernel_submitted: save failed").empty());
}

TEST_F(WhitelistReplayTest, ApplyReplayWarnsWhenTheSaveFailsAndGoesOn) {
    AddAudit("ap-1", 1, "INS1", "dom", "[{\"kernel_submitted\":1}]");
    RefuseOn("audit", "INSERT");
    RefuseOn("audit", "DELETE");
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, AuditApprovalScope{1, "ap-1 ", "dom", ""}, 4,
                                        &parent_);
    const auto warnings = log_.withMessage("clear kernel_submitted: save failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("apply_code"), "ap-1 ");
    EXPECT_FALSE(warnings[0].field("reason").isEmpty());
    EXPECT_EQ(FilePaths("ap-1"), "[{\"kernel_submitted\":1}]");
    EXPECT_EQ(Submitters(), 1);
    Settle();
}

TEST_F(WhitelistReplayTest, ApplyReplayDoesNothingForInvalidArguments) {
    AddAudit("ap-1", 1, "INS1", "dom", "[{\"kernel_submitted\":1}]");
    const AuditApprovalScope good{1, "ap-1", "dom", ""};
    cdrc::ReapplyApplyWhitelistToKernel(nullptr, &settings_, context_, good, 4, &parent_);
    cdrc::ReapplyApplyWhitelistToKernel(db(), nullptr, context_, good, 4, &parent_);
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, good, 0, &parent_);
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, AuditApprovalScope{1, " ", "dom", ""}, 4,
                                        &parent_);
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, AuditApprovalScope{1, "ap-1", " ", ""}, 4,
                                        &parent_);
    EXPECT_EQ(Submitters(), 0);
    EXPECT_EQ(FilePaths("ap-1"), "[{\"kernel_submitted\":1}]");
}

}  // namespace
