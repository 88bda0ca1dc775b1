/*
 * Tests of replaying stored, approved whitelist entries to the kernel, for a whole instance and
 * for a single apply. A test stores applies in the database, gives the fake server its answers and
 * starts a replay. The submitter then asks the server about each apply, pushes what it confirms to
 * the fake kernel and marks the pushed entry in the stored list. Submitters made by the free
 * functions are children of the fixture's parent object and disappear when their work ends. The
 * tests therefore wait for that before reading the final kernel calls and marks.
 */
#include "ops/audit/WhitelistReplay.h"

#include "ApprovalFixture.h"
#include "ops/audit/AuditApprovalSubmitter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using cdrc::AuditApprovalScope;
using cdrc::AuditApprovalSubmitter;
using cdrc::coretest::HashOf;
using cdrc::coretest::kFilesPath;
using cdrc::coretest::kServerNowMs;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::SarnixAnswer;
using cdrc::testsupport::SarnixOp;
using cdrc::testsupport::WaitUntil;

class WhitelistReplayTest : public cdrc::coretest::ApprovalFixture {
protected:
    void SetUp() override {
        ApprovalFixture::SetUp();
        // Replays below pass domain 7 or 4, so a kernel call carrying 3 would show that the stored
        // id was used instead of the argument.
        StoreInstance("INS1", R"({"sarnix_domain_id":3})");
    }

    // The free functions return no submitter, so the tests find it through its parent. This works
    // only while every replay is given parent_.
    int Submitters() { return parent_.findChildren<AuditApprovalSubmitter*>().size(); }
    bool AllSubmittersGone() {
        return WaitUntil([&] { return Submitters() == 0; });
    }

    // The server answers with the file items given for the (trimmed) apply
    // code, and with a failure for other applies; it notes the stored file
    // list of the apply as it was when the request arrived.
    void ServeApplies(const QHash<QString, QJsonArray>& replies) {
        // The replies are captured by value because callers pass temporaries, which are gone by
        // the time a request arrives.
        server_.Route("POST", kFilesPath, [this, replies](const HttpRequestRecord& request) {
            const QString code = request.json ? request.json->value("applyCode").toString().trimmed() : QString();
            {
                std::lock_guard<std::mutex> lock(seenMutex_);
                // What the database held when the request arrived.
                const auto rows = db()->getAllObjects<cdrc::db::Audit>(
                    cdrc::db::kAuditTable, cdrc::db::Select(cdrc::db::Col("apply_code") == code.toStdString()));
                // A later request for the same apply overwrites the snapshot. A failed query and a
                // missing row both leave an empty string.
                seenAtRequest_[code] = rows && !rows->empty() ? rows->front().file_paths : std::string();
            }
            if (!replies.contains(code)) return EnvelopeReply(QJsonValue(), 500);
            return EnvelopeReply(replies.value(code), 200, kServerNowMs);
        });
    }
    // A code that was never asked for gives an empty string. The lock also covers the insertion
    // that operator[] makes for such a code.
    std::string SeenAtRequest(const QString& code) {
        std::lock_guard<std::mutex> lock(seenMutex_);
        return seenAtRequest_[code];
    }
    // The item carries no path, so a pushed path can only come from the list already stored for
    // the apply.
    QJsonObject ServerItem(const char* code, const QString& hash) const {
        return QJsonObject{{"fileCode", code}, {"fileHash", hash}, {"isApproved", 1}, {"approveSign", Sign(hash)}};
    }
    // The entry is taken by value, so the caller's object stays unmarked. Other mark values let a
    // test check which of them count as a mark.
    QJsonObject Marked(QJsonObject entry, const QJsonValue& mark = 1) const {
        entry.insert("kernel_submitted", mark);
        return entry;
    }

    QObject parent_;
    // Guards seenAtRequest_, which the server's handler writes and the test reads.
    std::mutex seenMutex_;
    QHash<QString, std::string> seenAtRequest_;
};

// Of the seven stored applies three qualify: ap-1, ap-2 and ap-3. One failed refresh must not keep
// the other two from being pushed.
TEST_F(WhitelistReplayTest, InstanceReplayPushesEveryApplyAgainUnderTheNewKernelDomain) {
    const QString prog = HashOf("prog"), out = HashOf("out"), other = HashOf("other");
    StoreApply("ap-1", 1, "INS1", QJsonArray{Marked(Approved("m", "/bin/tool", prog))});
    // A padded domain still qualifies, whereas the all-blank one of ap-4 does not.
    StoreApply("ap-2", 2, "INS1", " dom ", cdrc::coretest::Compact({Marked(Approved("e", "/data/out.txt", out))}));
    StoreApply("ap-3", 2, "INS1", QJsonArray{Approved("e", "/data/other.txt", other)});  // its refresh fails
    StoreApply("ap-t3", 3, "INS1", QJsonArray{Approved("e", "/data/x", other)});         // neither replayed nor counted
    StoreApply("ap-4", 1, "INS1", "  ", "[]");                                           // no domain
    StoreApply(" ", 1, "INS1", "dom", "[]");                                             // no apply code
    StoreApply("ap-5", 1, "OTHER", QJsonArray{Approved("m", "/bin/other", prog)});       // another instance
    ServeApplies({{"ap-1", {ServerItem("m", prog)}}, {"ap-2", {ServerItem("e", out)}}});

    // The instance code is padded on purpose: the log fields below and the applies found show that
    // it is trimmed first.
    cdrc::ReapplyInstanceWhitelistToKernel(db(), &settings_, context_, " INS1 ", 7, &parent_);
    const auto started = log_.withMessage("recover: replaying whitelist to kernel");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field("instance_code"), "INS1");
    EXPECT_EQ(started[0].field("sarnix_domain_id"), "7");
    EXPECT_EQ(started[0].field("applies"), "3");
    // One submitter serves all three applies. It is still there because the answers have not been
    // handled yet.
    EXPECT_EQ(Submitters(), 1);

    ASSERT_TRUE(AllSubmittersGone());
    const auto done = log_.withMessage("recover: whitelist replay done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("instance_code"), "INS1");
    QStringList asked;
    for (const auto& request : server_.RequestsTo(kFilesPath))
        asked.append(request.json->value("applyCode").toString());
    // Sorted so that the check does not depend on the order in which the requests arrive.
    asked.sort();
    EXPECT_EQ(asked, (QStringList{"ap-1", "ap-2", "ap-3"}));

    // Both pushed again although marked, the whitelist under the new domain.
    const auto procs = kernel_.Calls(SarnixOp::kAddProcWhitelist);
    ASSERT_EQ(procs.size(), 1u);
    EXPECT_EQ(procs[0].domainId, 7);
    EXPECT_EQ(procs[0].path, "/bin/tool");
    const auto exports = kernel_.Calls(SarnixOp::kAddFileWhitelist);
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0].path, "/data/out.txt");
    // One program and one export make two calls in all, so ap-3, whose refresh failed, pushed
    // nothing.
    EXPECT_EQ(kernel_.Calls().size(), 2u);
    EXPECT_EQ(Files("ap-1").at(0).toObject().value("kernel_submitted"), QJsonValue(1));
    EXPECT_EQ(Files("ap-2").at(0).toObject().value("kernel_submitted"), QJsonValue(1));
    EXPECT_FALSE(Files("ap-3").at(0).toObject().contains("kernel_submitted"));
}

// Uses a submitter directly, to check the counting behind ReplayFinished when requests fail inside
// the very call that starts them.
TEST_F(WhitelistReplayTest, ReplayFinishedComesOnceAfterTheLastRequestEvenWhenAllFailAtOnce) {
    StoreApply("ap-1", 1, "INS1", "dom", "[]");
    StoreApply("ap-2", 2, "INS1", "dom", "[]");
    StoreApply("ap-3", 2, "INS1", "dom", "[]");
    cdrc::Context noServer = context_;
    noServer.server_url.clear();  // every request fails before it is sent
    AuditApprovalSubmitter submitter(db(), &settings_, noServer);
    int finished = 0;
    QObject::connect(&submitter, &AuditApprovalSubmitter::ReplayFinished, [&] { ++finished; });

    // All three requests have failed before this returns. Were the pending count to touch zero
    // between them, the signal would come up to three times instead of once.
    EXPECT_EQ(submitter.ReplayInstance("INS1", 7), 3);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(submitter.PendingReplays(), 0);
    // A failed request must also release its scope, or a later submission of the same apply would
    // look as if it were still running.
    EXPECT_FALSE(submitter.IsInFlight(AuditApprovalScope{1, "ap-1", "dom", "INS1"}));

    // ReplayScope counts its own request; StartReplayScope relies on the caller.
    submitter.ReplayScope(AuditApprovalScope{2, "ap-2", "dom", "INS1"}, 7);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(submitter.PendingReplays(), 0);

    // Zero and negative domain ids, a blank code and an instance without applies each start
    // nothing.
    const struct {
        const char* code;
        int id;
    } nothing[] = {{"INS1", 0}, {"INS1", -1}, {"  ", 7}, {"NONE", 7}};
    for (const auto& c : nothing) EXPECT_EQ(submitter.ReplayInstance(c.code, c.id), 0) << c.code << c.id;
    // No signal comes when ReplayInstance returns 0, so a caller that waits for ReplayFinished
    // must check the return value first.
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(AuditApprovalSubmitter(nullptr, &settings_, noServer).ReplayInstance("INS1", 7), 0);
}

TEST_F(WhitelistReplayTest, InstanceReplayDoesNothingWithoutWork) {
    // Invalid arguments: not even a submitter.
    StoreApply("ap-1", 1, "INS2", QJsonArray{Approved("m", "/bin/tool", HashOf("p"))});
    // Each row spoils exactly one argument. INS2 has an apply that could be replayed, so the
    // argument alone explains why nothing starts.
    const struct {
        bool database, settings;
        const char* code;
        int id;
    } invalid[] = {{false, true, "INS2", 7},
                   {true, false, "INS2", 7},
                   {true, true, "  ", 7},
                   {true, true, "INS2", 0},
                   {true, true, "INS2", -3}};
    for (const auto& c : invalid) {
        cdrc::ReapplyInstanceWhitelistToKernel(c.database ? db() : nullptr, c.settings ? &settings_ : nullptr, context_,
                                               c.code, c.id, &parent_);
        // Checked without waiting: a submitter that was made and then removed later would still be
        // counted here.
        EXPECT_EQ(Submitters(), 0) << c.code << c.id;
    }

    // Nothing to replay: the submitter goes at once.
    StoreApply("ap-3", 3, "INS1", QJsonArray{Approved("m", "/bin/tool", HashOf("p"))});
    StoreApply("ap-4", 1, "INS1", " ", "[]");
    cdrc::ReapplyInstanceWhitelistToKernel(db(), &settings_, context_, "INS1", 7, &parent_);
    cdrc::ReapplyInstanceWhitelistToKernel(db(), &settings_, context_, "NONE", 7, &parent_);
    ASSERT_TRUE(AllSubmittersGone());
    EXPECT_EQ(server_.RequestCount(), 0);
    // Even the starting message is left out when no apply qualifies.
    EXPECT_TRUE(log_.records().empty()) << LoggedMessages().join(", ").toStdString();
    EXPECT_TRUE(kernel_.Calls().empty());
}

// Follows one apply through the order that matters: clear the marks, save, ask the server, push,
// mark again.
TEST_F(WhitelistReplayTest, ApplyReplayClearsTheMarksBeforeItsRefreshAndSetsThemAgainOnSuccess) {
    StoreInstance("INS1", R"({"sarnix_domain_id":3})");
    const QString prog = HashOf("prog"), lib = HashOf("lib");
    QJsonObject master = Marked(Approved("m", "/bin/tool", prog));
    master.insert("is_master", 1);
    // Four kinds of mark, in order: true, the number 1, the number 2 and the text "1". Only the
    // master entry, at index 1, has a path.
    StoreApply("ap-1", 1, "INS1",
               QJsonArray{Marked(Approved("l", "", lib), true), master, Marked(Approved("x", "", lib), 2),
                          Marked(Approved("y", "", lib), "1")});
    ServeApplies({{"ap-1", {ServerItem("m", prog)}}});

    // The padded code must still find the row stored as "ap-1".
    const AuditApprovalScope scope{1, " ap-1 ", "dom", "INS1"};
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, scope, 4, &parent_);
    EXPECT_EQ(Submitters(), 1);
    ASSERT_TRUE(AllSubmittersGone());

    // Only integer marks were taken off before the server was asked.
    const QJsonArray seen = QJsonDocument::fromJson(QByteArray::fromStdString(SeenAtRequest("ap-1"))).array();
    ASSERT_EQ(seen.size(), 4);
    // The number 1 and the text "1" are cleared, while true and 2 stay as they were.
    EXPECT_EQ(seen.at(0).toObject().value("kernel_submitted"), QJsonValue(true));
    EXPECT_FALSE(seen.at(1).toObject().contains("kernel_submitted"));
    EXPECT_EQ(seen.at(2).toObject().value("kernel_submitted"), QJsonValue(2));
    EXPECT_FALSE(seen.at(3).toObject().contains("kernel_submitted"));

    const auto calls = kernel_.Calls();
    // The server's reply names only "m", so the other three entries cause no call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, SarnixOp::kAddProcWhitelist);
    EXPECT_EQ(calls[0].domainId, 4);
    EXPECT_EQ(Files("ap-1").at(1).toObject().value("kernel_submitted"), QJsonValue(1));
    EXPECT_TRUE(log_.withMessage("clear kernel_submitted: save failed").empty());
}

// Because the old mark is cleared before the push, a failed push leaves the entry unmarked.
// Otherwise the mark would claim an entry that the kernel had refused.
TEST_F(WhitelistReplayTest, ApplyReplayWhosePushFailsLeavesNoMark) {
    const QString prog = HashOf("prog");
    StoreApply("ap-1", 1, "INS1", QJsonArray{Marked(Approved("m", "/bin/tool", prog))});
    ServeApplies({{"ap-1", {ServerItem("m", prog)}}});
    kernel_.SetDefault(SarnixOp::kAddProcWhitelist, SarnixAnswer::Fail());
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, AuditApprovalScope{1, "ap-1", "dom", "INS1"}, 4,
                                        &parent_);
    ASSERT_TRUE(AllSubmittersGone());
    // A single call: the replay does not try again by itself.
    EXPECT_EQ(kernel_.CallCount(SarnixOp::kAddProcWhitelist), 1);
    EXPECT_EQ(log_.withMessage("AddProcWhitelist failed").size(), 1u);
    EXPECT_FALSE(Files("ap-1").at(0).toObject().contains("kernel_submitted"));
}

// With no row there are no marks to clear, and that must not stop the refresh, which then creates
// the row.
TEST_F(WhitelistReplayTest, ApplyReplayOfAnApplyNotStoredStillRefreshesIt) {
    const QString prog = HashOf("prog");
    ServeApplies({{"ap-9", {ServerItem("m", prog)}}});
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, AuditApprovalScope{1, "ap-9", "dom", "INS1"}, 4,
                                        &parent_);
    ASSERT_TRUE(AllSubmittersGone());
    EXPECT_EQ(server_.RequestsTo(kFilesPath).size(), 1);
    // Stored as the server sent it: no path, so nothing to push.
    EXPECT_EQ(Files("ap-9").size(), 1);
    EXPECT_TRUE(kernel_.Calls().empty());
}

TEST_F(WhitelistReplayTest, ApplyReplayWarnsWhenTheSaveFailsAndGoesOn) {
    StoreApply("ap-1", 1, "INS1", "dom", "[{\"kernel_submitted\":1}]");
    // With both statements refused the save fails but the old row stays readable, as the check of
    // the stored list below shows.
    RefuseOn("audit", "INSERT");
    RefuseOn("audit", "DELETE");
    // No apply has an answer, so the refresh fails too. The test only needs the request to be
    // made.
    ServeApplies({});
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, AuditApprovalScope{1, "ap-1 ", "dom", ""}, 4,
                                        &parent_);
    // Read before any waiting, so the clearing and its warning happen inside the call itself.
    const auto warnings = log_.withMessage("clear kernel_submitted: save failed");
    ASSERT_EQ(warnings.size(), 1u);
    // The log carries the code as the caller gave it, with its trailing space.
    EXPECT_EQ(warnings[0].field("apply_code"), "ap-1 ");
    EXPECT_EQ(warnings[0].field("reason"), "Save audit record failed.");
    EXPECT_EQ(Files("ap-1"), (QJsonArray{QJsonObject{{"kernel_submitted", 1}}}));
    ASSERT_TRUE(AllSubmittersGone());
    EXPECT_EQ(server_.RequestsTo(kFilesPath).size(), 1);
}

TEST_F(WhitelistReplayTest, ApplyReplayDoesNothingForInvalidArguments) {
    StoreApply("ap-1", 1, "INS1", "dom", "[{\"kernel_submitted\":1}]");
    // The empty instance code is not what stops these calls: the test above sends its request with
    // one too.
    const AuditApprovalScope good{1, "ap-1", "dom", ""};
    cdrc::ReapplyApplyWhitelistToKernel(nullptr, &settings_, context_, good, 4, &parent_);
    cdrc::ReapplyApplyWhitelistToKernel(db(), nullptr, context_, good, 4, &parent_);
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, good, 0, &parent_);
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, AuditApprovalScope{1, " ", "dom", ""}, 4, &parent_);
    cdrc::ReapplyApplyWhitelistToKernel(db(), &settings_, context_, AuditApprovalScope{1, "ap-1", " ", ""}, 4,
                                        &parent_);
    EXPECT_EQ(Submitters(), 0);
    // The arguments are checked before the marks are cleared. A mark taken off with no push to
    // follow would be lost for nothing.
    EXPECT_EQ(Files("ap-1"), (QJsonArray{QJsonObject{{"kernel_submitted", 1}}}));
    // A request that should not exist cannot be waited for, so a wrongly sent one is given 50 ms
    // to arrive.
    cdrc::testsupport::SpinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(server_.RequestCount(), 0);
}

}  // namespace
