/*
 * Checks the five operations that change an existing domain: describe, close, archive, unarchive
 * and delete. An Op bundles a call with its signals and end-point, so the same loops can run any
 * of them. The expected path is an input and lookup check, a request to the server, the local
 * change once it accepts, and one signal with the trimmed code. Each test seeds three domains,
 * runs its operations under fresh ids and compares the whole domain table, which also shows
 * changes to domains that were not addressed.
 */
#include "OpTaskFixture.h"

#include "LogCapture.h"
#include "db/Records.h"

#include <functional>
#include <string>
#include <vector>

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::optest::Emission;
using cdrc::optest::Json;
using cdrc::optest::OpTaskFixture;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using namespace std::chrono_literals;

namespace {

const QString kRemarks = QStringLiteral("/api/domain/update/remarks");
const QString kDisable = QStringLiteral("/api/domain/disable");
const QString kArchive = QStringLiteral("/api/domain/archive");
const QString kUnarchive = QStringLiteral("/api/domain/unarchive");
const QString kDelete = QStringLiteral("/api/domain/delete");
// Serves for routing all replies and for counting requests, so a request sent to the wrong one of
// these end-points is counted too.
const QString kPaths[] = {kRemarks, kDisable, kArchive, kUnarchive, kDelete};

using Call = std::function<void(OpTask&, uint32_t)>;

// One of the five operations with its name, signals and end-point.
struct Op {
    const char* name;
    Call call;
    const char* success;
    const char* failure;
    QString path;
};

// The call keeps the pointer and not a copy of the code, so this and the makers below need a
// string that outlives the Op, such as a literal. The description is copied.
Op Describe(const char* code, const QString& text) {
    return {"UpdateDomainDesc",
            [code, text](OpTask& t, uint32_t id) { t.UpdateDomainDesc(QString::fromUtf8(code), text, id); },
            "DomainUpdated", "DomainUpdateFailed", kRemarks};
}
Op Close(const char* code) {
    return {"CloseDomain", [code](OpTask& t, uint32_t id) { t.CloseDomain(QString::fromUtf8(code), id); },
            "CloseDomainSuccess", "CloseDomainFailed", kDisable};
}
Op Archive(const char* code) {
    return {"ArchiveDomain", [code](OpTask& t, uint32_t id) { t.ArchiveDomain(QString::fromUtf8(code), id); },
            "ArchiveDomainSuccess", "ArchiveDomainFailed", kArchive};
}
Op Unarchive(const char* code) {
    return {"UnarchiveDomain", [code](OpTask& t, uint32_t id) { t.UnarchiveDomain(QString::fromUtf8(code), id); },
            "UnarchiveDomainSuccess", "UnarchiveDomainFailed", kUnarchive};
}
// The end-point is used only where a request is expected; deleting a failed creation stays local.
Op Delete(const char* code) {
    return {"DeleteDomain", [code](OpTask& t, uint32_t id) { t.DeleteDomain(QString::fromUtf8(code), id); },
            "DeleteDomainSuccess", "DeleteDomainFailed", kDelete};
}

class OpTaskDomainStateTest : public OpTaskFixture {
protected:
    void SetUp() override {
        OpTaskFixture::SetUp();
        if (HasFatalFailure()) return;
        log_ = std::make_unique<LogCapture>(dir_.filePath(QStringLiteral("state.log")));
        StartTask();
    }
    void TearDown() override {
        // Stopped while the log still exists, so that records written during the shutdown have a
        // place to go. The base class does the rest of the clearing.
        task_->Shutdown();
        log_.reset();
        OpTaskFixture::TearDown();
    }

    // D-open: open, synchronised, with two visible users; D-closed: closed,
    // archived; D-failed: open, its creation failed.
    void SeedDomains() {
        // Emptying both tables first lets a test seed again before each case, whatever the last
        // one left behind.
        Sql("DELETE FROM domain");
        Sql("DELETE FROM visible_user");
        Sql("INSERT INTO domain (domain_code, name, creator, status, sync_status, is_archived, description, "
            "public_key, private_key) VALUES "
            "('D-open', 'open', 'user-1', 1, 2, 0, 'old text', 'pk-1', 'vault:v1:a'), "
            "('D-closed', 'closed', 'user-1', 0, 2, 1, '', 'pk-2', 'vault:v1:b'), "
            "('D-failed', 'failed', 'user-1', 1, 3, 0, '', 'pk-3', 'vault:v1:c')");
        // One visible user for each domain, which is the final 1 in the lines of kSeeded.
        Sql("INSERT INTO visible_user (domain_code, account, auth_user_id, auth_user_name) VALUES "
            "('D-open', 'a', 'u-1', 'A'), ('D-closed', 'b', 'u-2', 'B'), ('D-failed', 'c', 'u-3', 'C')");
    }

    // Each domain as code|status|sync|archived|description|visible users.
    std::vector<std::string> Domains() {
        // Users are counted in a subquery and not by a join, so a domain that lost its users would
        // still be listed, with 0. The order by code puts D-closed before D-failed and D-open, and
        // the expected lists rely on it.
        auto rows = db()->query(
            "SELECT d.domain_code, d.status, d.sync_status, d.is_archived, d.description, "
            "(SELECT COUNT(*) FROM visible_user v WHERE v.domain_code = d.domain_code) FROM domain d "
            "ORDER BY d.domain_code");
        EXPECT_TRUE(rows.has_value());
        std::vector<std::string> out;
        for (const auto& r : rows.value_or(std::vector<std::vector<db::Value>>{})) {
            out.push_back(r[0].bytes() + "|" + std::to_string(r[1].toInt64()) + "|" + std::to_string(r[2].toInt64()) +
                          "|" + std::to_string(r[3].toInt64()) + "|" + r[4].bytes() + "|" +
                          std::to_string(r[5].toInt64()));
        }
        return out;
    }

    int DomainRequests() const {
        int count = 0;
        for (const QString& path : kPaths) count += static_cast<int>(server_.RequestsTo(path).size());
        return count;
    }

    std::unique_ptr<LogCapture> log_;
    uint32_t nextId_ = 500;
};

// What Domains() returns right after SeedDomains(). For example, D-open with status 1, sync status
// 2, not archived and one user reads D-open|1|2|0|old text|1.
const std::vector<std::string> kSeeded = {"D-closed|0|2|1||1", "D-failed|1|3|0||1", "D-open|1|2|0|old text|1"};

TEST_F(OpTaskDomainStateTest, RefusalsBeforeAnyRequest) {
    SeedDomains();
    const QString limit = QString(500, QChar(u'x'));
    struct Case {
        const char* what;
        Op op;
        // The trimmed code as the failure signal carries it: " D-none " comes back as D-none, and
        // a blank code as empty text.
        QString signalledCode;
        Notification::NotificationCode code;
    };
    // Cases that break two rules pin the order of the checks. A blank code wins over a text of 501
    // characters, and that text wins over an unknown domain, so the length is checked before the
    // row is read.
    const Case cases[] = {
        {"describe, blank code", Describe(" \t", limit), QString(), Notification::kUpdateDomainDescEmptyDomainCode},
        {"describe, blank code and a text too long", Describe("", limit + QLatin1Char('y')), QString(),
         Notification::kUpdateDomainDescEmptyDomainCode},
        {"describe, text of 501 code points, before the read", Describe("D-none", limit + QLatin1Char('y')),
         QStringLiteral("D-none"), Notification::kTextTooLong},
        {"describe, unknown code", Describe("D-none", QString()), QStringLiteral("D-none"),
         Notification::kDomainNotFound},
        {"close, blank code", Close("  "), QString(), Notification::kCloseDomainEmptyDomainCode},
        {"close, unknown code", Close(" D-none "), QStringLiteral("D-none"), Notification::kDomainNotFound},
        {"archive, blank code", Archive(""), QString(), Notification::kArchiveDomainEmptyDomainCode},
        {"archive, unknown code", Archive("D-none"), QStringLiteral("D-none"), Notification::kDomainNotFound},
        {"unarchive, blank code", Unarchive("\n"), QString(), Notification::kUnarchiveDomainEmptyDomainCode},
        {"unarchive, unknown code", Unarchive("D-none"), QStringLiteral("D-none"), Notification::kDomainNotFound},
        {"delete, blank code", Delete(" "), QString(), Notification::kDeleteDomainEmptyDomainCode},
        {"delete, unknown code", Delete("D-none"), QStringLiteral("D-none"), Notification::kDomainNotFound},
        {"delete, domain still open", Delete("D-open"), QStringLiteral("D-open"),
         Notification::kDeleteDomainInvalidStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t id = ++nextId_;
        c.op.call(*task_, id);
        // Answered inside the call.
        const std::vector<Emission> results = signals_->For(id);
        // The event loop has not run since the call, so the answer must have been given directly,
        // and exactly once.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].signal, c.op.failure);
        EXPECT_EQ(results[0].args.value(1).toString(), c.signalledCode);
        EXPECT_EQ(results[0].notification().code, c.code);
        EXPECT_EQ(results[0].notification().type, Notification::kError);
        if (c.code == Notification::kTextTooLong) {
            EXPECT_EQ(results[0].notification().params.value(QStringLiteral("field")).toString(),
                      QStringLiteral("domain description"));
            EXPECT_EQ(results[0].notification().params.value(QStringLiteral("max")).toULongLong(), 500u);
        }
    }
    // Leaves time for a request started by mistake to arrive before the count below is taken.
    testsupport::SpinEventLoop(50ms);
    EXPECT_EQ(DomainRequests(), 0);
    EXPECT_EQ(Domains(), kSeeded);
    // The log is not cleared between the cases, so this is one submission for each. None of the
    // refusals adds a failure record.
    EXPECT_EQ(log_->withMessage(QStringLiteral("operation submitted")).size(), std::size(cases));
    EXPECT_TRUE(log_->withMessage(QStringLiteral("operation failure")).empty());
}

TEST_F(OpTaskDomainStateTest, AcceptedChangeIsAppliedLocally) {
    for (const QString& path : kPaths) server_.Route("POST", path, EnvelopeReply(QJsonValue::Null));
    // 500 code points outside the Basic Multilingual Plane.
    const QString longest = QString::fromUcs4(std::u32string(500, U'\U00020000').c_str(), 500);
    struct Case {
        const char* what;
        Op op;
        QString signalledCode;
        QJsonObject body;  // empty: no request
        // The complete table after the operation, with the domains that must stay as they were.
        std::vector<std::string> domains;
    };
    // Blanks around the code and the text have to be gone from the signal, the request and the row
    // alike. Closing changes the status alone, archiving works on an open domain, and D-failed may
    // be deleted although its status is still open, because its sync status is 3.
    const Case cases[] = {
        {"describe",
         Describe(" D-open ", QStringLiteral("  new text ")),
         QStringLiteral("D-open"),
         Json(R"({"domainCode":"D-open","remarks":"new text"})"),
         {"D-closed|0|2|1||1", "D-failed|1|3|0||1", "D-open|1|2|0|new text|1"}},
        {"describe with the longest text",
         Describe("D-open", longest),
         QStringLiteral("D-open"),
         QJsonObject{{"domainCode", "D-open"}, {"remarks", longest}},
         {"D-closed|0|2|1||1", "D-failed|1|3|0||1", "D-open|1|2|0|" + longest.toStdString() + "|1"}},
        {"describe, empty text",
         Describe("D-open", QString()),
         QStringLiteral("D-open"),
         Json(R"({"domainCode":"D-open","remarks":""})"),
         {"D-closed|0|2|1||1", "D-failed|1|3|0||1", "D-open|1|2|0||1"}},
        {"close",
         Close("D-open"),
         QStringLiteral("D-open"),
         Json(R"({"domainCode":"D-open"})"),
         {"D-closed|0|2|1||1", "D-failed|1|3|0||1", "D-open|0|2|0|old text|1"}},
        {"close a closed domain again", Close("D-closed"), QStringLiteral("D-closed"),
         Json(R"({"domainCode":"D-closed"})"), kSeeded},
        {"archive",
         Archive("D-open"),
         QStringLiteral("D-open"),
         Json(R"({"domainCode":"D-open"})"),
         {"D-closed|0|2|1||1", "D-failed|1|3|0||1", "D-open|1|2|1|old text|1"}},
        {"unarchive",
         Unarchive("D-closed"),
         QStringLiteral("D-closed"),
         Json(R"({"domainCode":"D-closed"})"),
         {"D-closed|0|2|0||1", "D-failed|1|3|0||1", "D-open|1|2|0|old text|1"}},
        {"delete a closed domain",
         Delete("D-closed"),
         QStringLiteral("D-closed"),
         Json(R"({"domainCode":"D-closed"})"),
         {"D-failed|1|3|0||1", "D-open|1|2|0|old text|1"}},
        {"delete a failed creation, locally only",
         Delete("D-failed"),
         QStringLiteral("D-failed"),
         QJsonObject(),
         {"D-closed|0|2|1||1", "D-open|1|2|0|old text|1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same rows and an empty request list, so its expectations do
        // not depend on the cases before it.
        SeedDomains();
        server_.ClearRequests();
        const uint32_t id = ++nextId_;
        c.op.call(*task_, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, c.op.success) << result.notification().code;
        EXPECT_EQ(result.args.value(1).toString(), c.signalledCode);
        EXPECT_EQ(Domains(), c.domains);
        // An empty body marks the case that must stay local. It gets the same waiting time as the
        // refusals, and the request checks below are skipped.
        if (c.body.isEmpty()) {
            testsupport::SpinEventLoop(50ms);
            EXPECT_EQ(DomainRequests(), 0);
            continue;
        }
        // Counted over all five end-points. Together with the size check on the expected path,
        // this rules out an additional request to another one.
        EXPECT_EQ(DomainRequests(), 1);
        const auto requests = server_.RequestsTo(c.op.path);
        ASSERT_EQ(requests.size(), 1);
        ASSERT_TRUE(requests[0].json.has_value());
        EXPECT_EQ(*requests[0].json, c.body);
        EXPECT_EQ(requests[0].Header("token"), QByteArray("token-1"));
    }
    EXPECT_TRUE(log_->withMessage(QStringLiteral("operation failure")).empty());
}

TEST_F(OpTaskDomainStateTest, ServerRefusalIsPassedOnLoggedOnceAndChangesNothing) {
    for (const QString& path : kPaths) {
        server_.Route("POST", path, EnvelopeReply(QJsonValue::Null, 403, std::nullopt, QStringLiteral("not yours")));
    }
    // Each operation addresses a domain in a state that passes the local checks, so that the
    // server is the one to refuse it.
    const Op ops[] = {Describe("D-open", QStringLiteral("x")), Close("D-open"), Archive("D-open"),
                      Unarchive("D-closed"), Delete("D-closed")};
    // Seeded once, outside the loop, since no refused operation may change anything. A change made
    // by one would also fail the comparison for those after it.
    SeedDomains();
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        log_->clear();
        const uint32_t id = ++nextId_;
        op.call(*task_, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, op.failure);
        EXPECT_EQ(result.notification().code, Notification::kFailedResultCode);
        EXPECT_EQ(result.notification().params.value(QStringLiteral("reason")).toString(), QStringLiteral("not yours"));
        EXPECT_EQ(Domains(), kSeeded);
        const auto failures = log_->withMessage(QStringLiteral("operation failure"));
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].field(QStringLiteral("operation")), QString::fromLatin1(op.name));
        EXPECT_EQ(failures[0].field(QStringLiteral("operation_id")), QString::number(id));
        // The log has to name the same domain as the signal, so the two are compared with each
        // other.
        EXPECT_EQ(failures[0].field(QStringLiteral("domain_code")), result.args.value(1).toString());
        EXPECT_EQ(failures[0].field(QStringLiteral("code")).toInt(), Notification::kFailedResultCode);
    }
}

TEST_F(OpTaskDomainStateTest, LocalFailureAfterAcceptanceIsSignalledNotLogged) {
    for (const QString& path : kPaths) server_.Route("POST", path, EnvelopeReply(QJsonValue::Null));
    struct Case {
        Op op;
        // The SQL statement that the trigger refuses. The four updates are stopped by refusing
        // INSERT, so a changed domain is saved through an insert even though its row exists.
        const char* event;
        Notification::NotificationCode code;
    };
    const Case cases[] = {
        {Describe("D-open", QStringLiteral("x")), "INSERT", Notification::kSaveDomainFailed},
        {Close("D-open"), "INSERT", Notification::kSaveDomainFailed},
        {Archive("D-open"), "INSERT", Notification::kSaveDomainFailed},
        {Unarchive("D-closed"), "INSERT", Notification::kSaveDomainFailed},
        {Delete("D-closed"), "DELETE", Notification::kDeleteDomainRecordFailed},
        {Delete("D-failed"), "DELETE", Notification::kDeleteDomainRecordFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op.name);
        // The rows go in before the trigger is set, because seeding inserts and deletes domains
        // itself and would be refused as well.
        SeedDomains();
        RefuseOn("domain", c.event);
        const uint32_t id = ++nextId_;
        c.op.call(*task_, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, c.op.failure);
        EXPECT_EQ(result.notification().code, c.code);
        EXPECT_EQ(Domains(), kSeeded);
        // The trigger's name ends in the refused statement, for example refuse_domain_INSERT. It
        // has to go before the next round, or seeding would fail.
        Sql(std::string("DROP TRIGGER refuse_domain_") + c.event);
    }
    // A local failure after the server has accepted is reported by the signal alone, whereas a
    // refusal by the server is logged as well.
    EXPECT_TRUE(log_->withMessage(QStringLiteral("operation failure")).empty());
}

}  // namespace
