/*
 * Drives the audit approval submitter through the steps an approval takes: a refresh asks the
 * files endpoint for an apply's entries, merges the reply into the stored audit row, then pushes
 * approved entries to the kernel whitelist and marks them in that row. Some tests run the whole
 * path against a routed HTTP reply, others enter at the submission step with a hand-made expiry
 * map. Results are read from the recorded kernel calls, the row's JSON, its id and the captured
 * log. Rows must be stored before the submitter is called, and kernel or log records are cleared
 * between rounds where counts start over.
 */
#include "ops/audit/AuditApprovalSubmitter.h"

#include "ApprovalFixture.h"
#include "ops/formats/ArgvWhitelist.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace {

using cdrc::AuditApprovalScope;
using cdrc::AuditApprovalSubmitter;
using cdrc::coretest::ApprovalFixture;
using cdrc::coretest::HashOf;
using cdrc::coretest::kFilesPath;
using cdrc::coretest::kServerNowMs;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::SarnixAnswer;
using cdrc::testsupport::SarnixCall;
using cdrc::testsupport::SarnixOp;
using cdrc::testsupport::WaitUntil;
using Options = AuditApprovalSubmitter::SubmitOptions;
using namespace std::chrono_literals;

class AuditApprovalSubmitterTest : public ApprovalFixture {
protected:
    // Built on first use and then kept for the whole test, because the in-flight bookkeeping lives
    // in the object. A second instance would know nothing of requests the first one started.
    AuditApprovalSubmitter& Submitter() {
        if (!submitter_) submitter_ = std::make_unique<AuditApprovalSubmitter>(db(), &settings_, context_);
        return *submitter_;
    }

    // Refreshes the scope and waits until its request has finished.
    void Refresh(const AuditApprovalScope& scope, const Options& options = {}) {
        // A refresh counts as finished only when the scope has left the in-flight set and no
        // replay is pending, so a test may read the row and the kernel calls right after this
        // helper. A timeout here ends just the helper: ASSERT_TRUE returns from this function, and
        // the test body goes on.
        Submitter().RefreshScope(scope, options);
        ASSERT_TRUE(WaitUntil([&] { return !Submitter().IsInFlight(scope) && Submitter().PendingReplays() == 0; }));
    }
    // Enters at the submission step without any request. The expiry map stands in for what a
    // refresh would have learned: file code to deadline in server milliseconds, where 0 means no
    // limit and a missing code means the file was not refreshed. The server time is optional, so
    // that a missing clock can be tested as well.
    void Submit(const AuditApprovalScope& scope, const QHash<QString, long long>& expireMap,
                const Options& options = {}, std::optional<long long> serverTime = kServerNowMs) {
        Submitter().SubmitApprovedForScope(scope, serverTime, expireMap, options);
    }

    // Holds a pointer to the inherited settings. As a member of the derived class it is destroyed
    // before the base fixture's members, so that pointer stays valid for the submitter's whole
    // life.
    std::unique_ptr<AuditApprovalSubmitter> submitter_;
};

// Type 1 is a whitelist apply and type 2 an export apply. Blanks in the texts are kept as given,
// which several tests rely on to check how padded or blank codes are handled.
AuditApprovalScope Scope(int type, const char* apply, const char* domain = "dom", const char* instance = "ins-1") {
    return AuditApprovalScope{type, QString::fromLatin1(apply), QString::fromLatin1(domain),
                              QString::fromLatin1(instance)};
}

// ---------------------------------------------------------------------------
// Which stored applies still need a refresh

TEST_F(AuditApprovalSubmitterTest, StoredApplyNeedsProcessingWhileAnEntryIsPendingOrUnpushed) {
    // For type 1 a single entry decides: the one with is_master, else the first. In "wl-rejected"
    // the first entry has status 2, so the pending and approved ones after it change nothing; in
    // "wl-master-second" the pushed second entry outweighs the pending first one. For type 2 one
    // open entry is enough. A mark counts as pushed when it is 1 or "1", but not when it is true
    // or 2. Missing or unreadable data asks for a refresh, an empty array does not.
    const struct {
        const char* code;
        int type;
        const char* filePaths;
        bool expected;
    } cases[] = {
        {"not-stored", 2, nullptr, true},
        {"not-json", 2, "[{", true},
        {"not-array", 1, "{\"status\":1}", true},
        {"wl-empty", 1, "[]", false},
        {"wl-pending", 1, R"([{"status":0}])", true},
        {"wl-approved", 1, R"([{"status":1}])", true},
        {"wl-pushed", 1, R"([{"status":1,"kernel_submitted":1}])", false},
        {"wl-pushed-text", 1, R"([{"status":1,"kernel_submitted":"1"}])", false},
        {"wl-marked-true", 1, R"([{"status":1,"kernel_submitted":true}])", true},
        {"wl-rejected", 1, R"([{"status":2},{"status":0},{"status":1}])", false},
        {"wl-master-second", 1, R"([{"status":0},{"status":1,"is_master":1,"kernel_submitted":1}])", false},
        {"wl-no-master", 1, R"([{"status":1,"kernel_submitted":1},{"status":0}])", false},
        {"wl-is-approved", 1, R"([{"is_approved":1}])", true},
        {"wl-bad-status", 1, R"([{"status":"yes","is_approved":2}])", false},
        {"ex-one-pending", 2, R"([{"status":2},{"status":0},{"status":2}])", true},
        {"ex-all-rejected", 2, R"([{"status":2},{"status":3}])", false},
        {"ex-all-pushed", 2, R"([{"status":1,"kernel_submitted":1},{"status":2}])", false},
        {"ex-one-unpushed", 2, R"([{"status":1,"kernel_submitted":1},{"status":1,"kernel_submitted":2}])", true},
        {"ex-negative", 2, R"([{"status":-4}])", true},  // reads as pending
        {"ex-empty", 2, "[]", false},
    };
    // A null filePaths stores no row at all, which is how "not-stored" differs from the cases
    // whose stored text cannot be used.
    for (const auto& c : cases) {
        if (c.filePaths) StoreApply(c.code, c.type, "ins-1", "dom", c.filePaths);
    }
    // Queried only after all rows exist, so a lookup that mixed up apply codes would return
    // another case's answer.
    for (const auto& c : cases) {
        EXPECT_EQ(Submitter().ScopeNeedsProcessing(Scope(c.type, c.code)), c.expected) << c.code;
    }
}

// ---------------------------------------------------------------------------
// ProcessScopes and the in-flight bookkeeping

TEST_F(AuditApprovalSubmitterTest, EachApplyIsRefreshedOncePerDeliveryAndInvalidScopesAreIgnored) {
    server_.Route("POST", kFilesPath, EnvelopeReply(QJsonArray(), 200, kServerNowMs));
    StoreApply("ap-done", 2, "ins-1", "dom", R"([{"status":1,"kernel_submitted":1}])");
    // Nine scopes, three requests. The second "ap-1" of type 2 is dropped although its domain and
    // instance differ, while "ap-1" of type 1 gets its own request: an apply is identified by type
    // and code. Types 3 and 0 and the blank domain are ignored, and "ap-done" has nothing left to
    // do.
    Submitter().ProcessScopes({Scope(2, "ap-1"), Scope(2, "ap-1", "dom-other", "ins-other"), Scope(1, "ap-1"),
                               Scope(3, "ap-2"), Scope(0, "ap-3"), Scope(1, "ap-4", "  "), Scope(2, "ap-done"),
                               Scope(2, "ap-done"), Scope(2, " ap-5 ", " dom ")});
    ASSERT_TRUE(server_.WaitForRequests(3));
    // The lookup uses the same padded code as the delivery, since the code is not trimmed on its
    // way into the request.
    ASSERT_TRUE(WaitUntil([&] { return !Submitter().IsInFlight(Scope(2, " ap-5 ")); }));
    cdrc::testsupport::SpinEventLoop(100ms);  // a stray fourth request would arrive meanwhile

    QStringList bodies;
    for (const auto& request : server_.RequestsTo(kFilesPath)) {
        // Fatal, because the next lines dereference the optional JSON body.
        ASSERT_TRUE(request.json.has_value());
        EXPECT_EQ(request.Header("token"), QByteArray("token-1"));
        bodies.append(QString::fromUtf8(QJsonDocument(*request.json).toJson(QJsonDocument::Compact)));
    }
    // Requests may arrive in any order, so the bodies are sorted before comparing; the padded code
    // comes first because a blank sorts before a letter. The two "ap-1" bodies are equal because
    // the apply type is not part of the request.
    bodies.sort();
    EXPECT_EQ(bodies, (QStringList{R"({"applyCode":" ap-5 ","pageNo":1,"pageSize":-1})",
                                   R"({"applyCode":"ap-1","pageNo":1,"pageSize":-1})",
                                   R"({"applyCode":"ap-1","pageNo":1,"pageSize":-1})"}));
    EXPECT_EQ(server_.RequestCount(), 3);
}

// Covers both ends of the in-flight rule: a waiting apply blocks further requests for itself, and
// a request that runs out of time must release its apply, or no later delivery could refresh it.
TEST_F(AuditApprovalSubmitterTest, AnApplyInFlightIsSkippedAndASilentServerReleasesItAfterTheTimeOut) {
    // "ap-1" is never answered; "ap-2" only once the test lets it be.
    auto answerAp2 = std::make_shared<std::atomic<bool>>(false);
    // Shared and atomic because the route's handler holds its own copies of both pointers and
    // lives in the fixture's server, which outlasts the locals of this test.
    auto answered = std::make_shared<std::atomic<int>>(0);
    server_.Route("POST", kFilesPath, [answerAp2, answered](const cdrc::testsupport::HttpRequestRecord& request) {
        // A request without a JSON body gives an empty code and so falls through to the silent
        // reply.
        const QString apply = request.json ? request.json->value(QStringLiteral("applyCode")).toString() : QString();
        if (apply == QStringLiteral("ap-2") && answerAp2->load()) {
            ++*answered;
            return EnvelopeReply(QJsonArray(), 200, kServerNowMs);
        }
        return FakeReply::Silent();
    });

    // A limit no loaded machine reaches while the apply is looked at in flight.
    Submitter().SetRefreshTimeoutMs(120000);
    const AuditApprovalScope waiting = Scope(2, "ap-1");
    Submitter().ProcessScopes({waiting});
    ASSERT_TRUE(server_.WaitForRequests(1));
    EXPECT_TRUE(Submitter().IsInFlight(waiting));
    // Neither the same scope nor the same apply under another domain may send a second request
    // while the first one waits.
    Submitter().ProcessScopes({waiting, Scope(2, "ap-1", "dom-2")});
    EXPECT_TRUE(Submitter().IsInFlight(waiting));
    cdrc::testsupport::SpinEventLoop(100ms);  // a stray second request would arrive meanwhile
    EXPECT_EQ(server_.RequestsTo(kFilesPath).size(), 1);

    // A short limit: the silent request gives up (whether or not a loaded
    // machine got it to the server first); the apply is free again and the
    // next delivery refreshes it.
    Submitter().SetRefreshTimeoutMs(300);
    const AuditApprovalScope scope = Scope(2, "ap-2");
    // Nothing answers this request, so the scope can only leave the in-flight set through the 300
    // ms limit.
    Submitter().ProcessScopes({scope});
    ASSERT_TRUE(WaitUntil([&] { return !Submitter().IsInFlight(scope); }));
    // The answer is allowed before the limit is raised and the next delivery made, so the second
    // request for "ap-2" meets a route that replies, with ample time to do so.
    answerAp2->store(true);
    Submitter().SetRefreshTimeoutMs(120000);
    Submitter().ProcessScopes({scope});
    // Checked without running the event loop in between: the scope must be in flight as soon as
    // ProcessScopes returns, otherwise the wait below could succeed before the request had even
    // begun.
    EXPECT_TRUE(Submitter().IsInFlight(scope));
    ASSERT_TRUE(WaitUntil([&] { return !Submitter().IsInFlight(scope); }));
    // At least one rather than exactly one: the request that timed out may reach the handler late,
    // after the flag was set, and then be answered and counted too.
    EXPECT_GE(answered->load(), 1) << "the refresh ended without its answer";
    // The limit belongs to the request it was started with. "ap-1" began under 120000 ms, so the
    // 300 ms set later did not end it.
    EXPECT_TRUE(Submitter().IsInFlight(waiting)) << "the first apply is still waiting for its answer";
}

// ---------------------------------------------------------------------------
// The refresh: merge, then submission

TEST_F(AuditApprovalSubmitterTest, RefreshMergesTheFilesReplyUnderTheScopesIdentity) {
    const QString h1 = HashOf("a.txt"), h2 = HashOf("b.txt"), h3 = HashOf("c.txt");
    // Kept as its own object because the expected result contains it unchanged: the reply's entry
    // for "f2" is refused as a whole over its textual fileSize, so not even its valid hash or
    // approval gets in.
    const QJsonObject storedB{{"file_code", "f2"}, {"file_path", "/data/b.txt"}, {"file_name", "b.txt"}, {"status", 0}};
    StoreApply("ap-1", 2, "ins-1",
               QJsonArray{QJsonObject{{"file_code", "f1"},
                                      {"file_path", "/data/a.txt"},
                                      {"file_name", "a.txt"},
                                      {"status", 0},
                                      {"is_approved", 0},
                                      {"argv_spec", QJsonObject{{"x", 1}}}},
                          storedB});
    const QString sign1 = Sign(h1);
    // Each identity field of the first entry contradicts the scope, to show that the row's
    // identity comes from the scope and not from the reply. The code " f1 " has to be trimmed to
    // find the stored "f1".
    const QJsonArray data{
        QJsonObject{{"applyCode", "server-code"},
                    {"applyType", 1},
                    {"domainCode", "server-dom"},
                    {"instanceCode", "server-ins"},
                    {"authUserId", "server-user"},
                    {"fileCode", " f1 "},
                    {"fileName", "a-renamed.txt"},
                    {"fileHash", h1},
                    {"fileSize", 12},
                    {"isApproved", 1},
                    {"approveSign", sign1},
                    {"expireTime", static_cast<double>(kServerNowMs + 59500)}},
        QJsonObject{{"fileCode", "f2"}, {"fileHash", h2}, {"isApproved", 1}, {"fileSize", "twelve"}},  // refused
        QJsonValue("not an object"),
        QJsonObject{{"fileCode", "f3"}, {"fileName", "c.txt"}, {"fileHash", h3}, {"isApproved", 0}},
    };
    server_.Route("POST", kFilesPath, EnvelopeReply(data, 200, kServerNowMs));

    Refresh(Scope(2, "ap-1", "dom", "ins-1"));

    const std::vector<cdrc::db::Audit> rows = Rows("ap-1");
    // Fatal, since the checks below index the first row. One row also means the merge replaced the
    // stored apply instead of adding a second one beside it.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].apply_type, 2u);
    EXPECT_EQ(rows[0].domain_code, "dom");
    EXPECT_EQ(rows[0].instance_code, "ins-1");
    // The applicant stays as stored; the reply's "server-user" does not replace it.
    EXPECT_EQ(rows[0].applicant, "user-1");
    EXPECT_EQ(CountRows("audit", "apply_code = 'server-code'"), 0);
    // Stored entries keep their place and new ones follow. What the reply does not name survives
    // the merge, here file_path and argv_spec of "f1"; the path matters because the push needs it.
    // An approval is written to both status and is_approved. The kernel_submitted mark comes from
    // the submission that follows the merge.
    const QJsonArray expected{
        QJsonObject{{"file_code", "f1"},
                    {"file_path", "/data/a.txt"},
                    {"file_name", "a-renamed.txt"},
                    {"file_hash", h1},
                    {"file_size", 12},
                    {"status", 1},
                    {"is_approved", 1},
                    {"approve_sign", sign1},
                    {"expire_time", static_cast<double>(kServerNowMs + 59500)},
                    {"argv_spec", QJsonObject{{"x", 1}}},
                    {"kernel_submitted", 1}},
        storedB,
        QJsonObject{{"file_code", "f3"}, {"file_name", "c.txt"}, {"file_hash", h3}, {"status", 0}, {"is_approved", 0}},
    };
    EXPECT_EQ(Files("ap-1"), expected);

    // The merged approval was pushed with the lifetime of the reply.
    const auto pushes = kernel_.Calls(SarnixOp::kAddFileWhitelist);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].path, "/data/a.txt");
    EXPECT_EQ(pushes[0].hash, h1.toStdString());
    // The deadline lies 59500 ms after the server time of the reply, which becomes 60 seconds and
    // not 59.
    EXPECT_EQ(pushes[0].ttlSeconds, 60u);
    // Counts calls of every kind: "f2" is still pending after its refused update and "f3" is not
    // approved, so neither reaches the kernel.
    EXPECT_EQ(kernel_.Calls().size(), 1u);
}

TEST_F(AuditApprovalSubmitterTest, AScopeWithoutInstanceCodeKeepsTheKnownOne) {
    const QString h1 = HashOf("a.txt");
    StoreApply("ap-1", 2, "ins-1", QJsonArray{QJsonObject{{"file_code", "f1"}, {"file_path", "/data/a.txt"}}});
    server_.Route(
        "POST", kFilesPath,
        EnvelopeReply(
            QJsonArray{QJsonObject{{"fileCode", "f1"}, {"fileHash", h1}, {"isApproved", 1}, {"approveSign", Sign(h1)}}},
            200, kServerNowMs));
    // The instance code is a single blank, which counts as missing. Writing it over the stored
    // "ins-1" would lose the link to the instance.
    Refresh(Scope(2, "ap-1", "dom", " "));
    const std::vector<cdrc::db::Audit> rows = Rows("ap-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].instance_code, "ins-1");
    // The signature arrived only with the reply, so finding it here shows that the merge was saved
    // even though the scope named no instance.
    EXPECT_EQ(Files("ap-1").at(0).toObject().value("approve_sign").toString(), Sign(h1));
    EXPECT_EQ(Files("ap-1").at(0).toObject().value("kernel_submitted"), QJsonValue(1));
    EXPECT_EQ(kernel_.CallCount(SarnixOp::kAddFileWhitelist), 1);
}

TEST_F(AuditApprovalSubmitterTest, ARefusedMergeLeavesTheRowAndStillSubmitsWhatIsStored) {
    const QString h1 = HashOf("a.txt");
    const QJsonArray stored{Approved("f1", "/data/a.txt", h1)};
    StoreApply("ap-1", 2, "ins-1", stored);
    // Had the merge been saved, this reply would have turned the entry into a rejected one with
    // another hash. Its expireTime of 0 is still used: it tells the submission that "f1" was
    // refreshed and has no limit, without which the stored approval would not be pushed.
    server_.Route(
        "POST", kFilesPath,
        EnvelopeReply(QJsonArray{QJsonObject{
                          {"fileCode", "f1"}, {"fileHash", HashOf("other")}, {"isApproved", 2}, {"expireTime", 0}}},
                      200, kServerNowMs));
    // Saving gives the row a new id, so both inserting and deleting are refused to keep the old
    // row in place. The refusals stay active during the submission and make its save fail too.
    RefuseOn("audit", "INSERT");
    RefuseOn("audit", "DELETE");

    Refresh(Scope(2, "ap-1"));
    EXPECT_EQ(Files("ap-1"), stored);
    // The stored approval was pushed, but its mark could not be saved.
    EXPECT_EQ(kernel_.CallCount(SarnixOp::kAddFileWhitelist), 1);
    const auto warnings = log_.withMessage("audit approval submit: save failed");
    // One warning with this text, for the mark. The merge that failed before it does not log under
    // the same message.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("apply_code"), "ap-1");
    EXPECT_EQ(warnings[0].field("reason"), "Save audit record failed.");
}

TEST_F(AuditApprovalSubmitterTest, RepliesWithoutAFileArrayOrWithoutLocalPathsPushNothing) {
    StoreApply("ap-1", 2, "ins-1", QJsonArray{Approved("f1", "/data/a.txt", HashOf("a"))});
    const QJsonArray stored = Files("ap-1");
    // The id serves as a write detector in these tests: a save changes it, so an equal id shows
    // that the row was not written, even with the same contents.
    const uint64_t storedId = RowId("ap-1");
    // The data is a lone object where an array is expected. Nothing is merged from it, and the
    // approval already stored for "f1" is not pushed on this occasion either.
    server_.Enqueue("POST", kFilesPath,
                    EnvelopeReply(QJsonObject{{"fileCode", "f1"}, {"isApproved", 2}}, 200, kServerNowMs));
    Refresh(Scope(2, "ap-1"));
    EXPECT_EQ(Files("ap-1"), stored);
    EXPECT_EQ(RowId("ap-1"), storedId);

    // An apply not made here: the reply is stored, but it names no paths.
    const QString h = HashOf("b");
    server_.Enqueue(
        "POST", kFilesPath,
        EnvelopeReply(
            QJsonArray{QJsonObject{{"fileCode", "f9"}, {"fileHash", h}, {"isApproved", 1}, {"approveSign", Sign(h)}}},
            200, kServerNowMs));
    Refresh(Scope(2, "ap-new"));
    // The refresh creates the row for an apply that had none. Its entry is approved and validly
    // signed, but without a path there is nothing to push and therefore nothing to mark.
    EXPECT_EQ(Files("ap-new").size(), 1);
    EXPECT_FALSE(Files("ap-new").at(0).toObject().contains("kernel_submitted"));

    // A refused request merges nothing.
    server_.Enqueue("POST", kFilesPath, EnvelopeReply(QJsonArray{QJsonObject{{"fileCode", "f1"}}}, 500));
    Refresh(Scope(2, "ap-1"));
    EXPECT_EQ(Files("ap-1"), stored);
    // Covers all three refreshes at once, since the calls were not cleared in between.
    EXPECT_TRUE(kernel_.Calls().empty());
}

// ---------------------------------------------------------------------------
// Export applies

TEST_F(AuditApprovalSubmitterTest, ExportSubmissionPushesOnlyApprovedValidlySignedLiveEntries) {
    // The index ties everything together: h[n] belongs to entry "en" at path "/x/n", so the hash
    // of a push can be checked from its path alone.
    const QString h[] = {HashOf("0"), HashOf("1"), HashOf("2"), HashOf("3"), HashOf("4"),  HashOf("5"),
                         HashOf("6"), HashOf("7"), HashOf("8"), HashOf("9"), HashOf("10"), HashOf("11")};
    // Without a status the entry's approval rests on is_approved alone.
    QJsonObject byIsApproved = Entry("e10", "/x/10", h[10], 0, Sign(h[10]));
    byIsApproved.remove("status");
    byIsApproved.insert("is_approved", 1);
    QJsonObject markedTrue = Approved("e11", "/x/11", h[11]);
    markedTrue.insert("kernel_submitted", true);
    QJsonObject alreadyPushed = Approved("e7", "/x/7", h[7]);
    alreadyPushed.insert("kernel_submitted", 1);
    const QJsonArray files{
        Approved("e0", "/x/0", h[0]),                              // pushed, no limit
        Entry("e1", "/x/1", h[1], 0, Sign(h[1])),                  // pending
        Entry("e2", "/x/2", h[2], 2, Sign(h[2])),                  // rejected
        Entry("e3", "/x/3", h[3], 1, SignWith(otherKeys_, h[3])),  // another key
        Entry("e4", "/x/4", h[4], 1, QString()),                   // no signature
        Approved("e5", "/x/5", h[5]),                              // expired: marked only
        Approved("e6", "/x/6", h[6]),                              // limited
        alreadyPushed,                                             // skipped
        Approved("e8", QString(), h[8]),                           // no path: silent
        Approved("e9", "/x/9", h[9]),                              // not in the refresh
        byIsApproved,                                              // pushed
        markedTrue,                                                // a boolean mark does not count
    };
    StoreApply("ap-1", 2, "ins-1", files);
    // Deadlines are absolute. "e5" has 999 ms left, less than one second, and is treated as
    // expired; "e6" has 90000 ms and gets 90 seconds. Both 0 and -1 mean no limit. "e9" is left
    // out on purpose, because a file whose lifetime is unknown must not be pushed as unlimited.
    const QHash<QString, long long> expireMap{{"e0", 0},
                                              {"e1", 0},
                                              {"e2", 0},
                                              {"e3", 0},
                                              {"e4", 0},
                                              {"e5", kServerNowMs + 999},
                                              {"e6", kServerNowMs + 90000},
                                              {"e7", 0},
                                              {"e8", 0},
                                              {"e10", 0},
                                              {"e11", -1}};
    const uint64_t before = RowId("ap-1");
    Submit(Scope(2, "ap-1"), expireMap);

    std::map<std::string, uint32_t> pushed;
    for (const SarnixCall& call : kernel_.Calls(SarnixOp::kAddFileWhitelist)) {
        // The emplace fails if the path is already there, so a file pushed twice is reported
        // instead of being hidden by the map.
        EXPECT_TRUE(pushed.emplace(call.path, call.ttlSeconds).second) << call.path;
        // Cuts off "/x/" and uses the remaining number as the index: "/x/10" leads to h[10].
        EXPECT_EQ(call.hash, h[std::stoi(call.path.substr(3))].toStdString());
    }
    EXPECT_EQ(pushed, (std::map<std::string, uint32_t>{{"/x/0", 0}, {"/x/6", 90}, {"/x/10", 0}, {"/x/11", 0}}));
    EXPECT_EQ(kernel_.Calls().size(), 4u);

    const QJsonArray saved = Files("ap-1");
    EXPECT_NE(RowId("ap-1"), before);
    QStringList marked;
    for (const QJsonValue& v : saved) {
        // Compares with the number 1, so the true that "e11" started with would not pass; it must
        // have been replaced by a proper mark.
        if (v.toObject().value("kernel_submitted") == QJsonValue(1))
            marked.append(v.toObject().value("file_code").toString());
    }
    // "e5" is marked though it was not pushed, which keeps an expired entry from coming up again
    // with each delivery. "e7" brought its mark along. The refused "e3", "e4" and "e9" stay
    // unmarked and so remain open.
    EXPECT_EQ(marked, (QStringList{"e0", "e5", "e6", "e7", "e10", "e11"}));

    const auto rejected = log_.withMessage("export approval signature rejected");
    // Only approved entries get their signature checked: "e3" and "e4" warn, in file order, while
    // the pending "e1" and the rejected "e2" pass without a message.
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_EQ(rejected[0].field("reason"), "signature verification failed");
    EXPECT_EQ(rejected[1].field("reason"), "missing signature");
    EXPECT_EQ(rejected[0].field("apply_code"), "ap-1");
    EXPECT_EQ(log_.withMessage("whitelist entry expired; not submitted").size(), 1u);
    EXPECT_EQ(log_.withMessage("whitelist entry expired; not submitted")[0].field("file_path"), "/x/5");
    const auto notRefreshed = log_.withMessage("whitelist TTL: file not in refresh; refusing to submit");
    ASSERT_EQ(notRefreshed.size(), 1u);
    EXPECT_EQ(notRefreshed[0].field("file_path"), "/x/9");
    EXPECT_EQ(log_.withMessage("export file submitted to kernel").size(), 4u);

    // Nothing new: nothing pushed again and the row is not written.
    kernel_.ClearCalls();
    const uint64_t after = RowId("ap-1");
    // The open entries are refused a second time, but since no mark changes, the row must not be
    // rewritten.
    Submit(Scope(2, "ap-1"), expireMap);
    EXPECT_EQ(RowId("ap-1"), after);
    EXPECT_EQ(Files("ap-1"), saved);
    EXPECT_TRUE(kernel_.Calls().empty());
}

TEST_F(AuditApprovalSubmitterTest, ExportEntriesWhosePushFailsStayUnmarked) {
    const QString h1 = HashOf("1"), h2 = HashOf("2"), h3 = HashOf("3");
    StoreApply("ap-1", 2, "ins-1",
               QJsonArray{Approved("e1", "/x/1", h1), Approved("e2", "/x/2", h2), Approved("e3", "/x/3", h3)});
    // Two answers for three pushes: the third falls back to the default answer, which succeeds.
    // This places the failure in the middle, where it shows whether the entries after it are still
    // handled.
    kernel_.Enqueue(SarnixOp::kAddFileWhitelist, SarnixAnswer::Ok());
    kernel_.Enqueue(SarnixOp::kAddFileWhitelist, SarnixAnswer::Fail());
    const QHash<QString, long long> expireMap{{"e1", 0}, {"e2", 0}, {"e3", 0}};
    Submit(Scope(2, "ap-1"), expireMap);

    EXPECT_EQ(kernel_.CallCount(SarnixOp::kAddFileWhitelist), 3);
    const QJsonArray saved = Files("ap-1");
    // The marks of "e1" and "e3" are saved despite the failure between them. Losing them would
    // push both files again on the next delivery.
    EXPECT_EQ(saved.at(0).toObject().value("kernel_submitted"), QJsonValue(1));
    EXPECT_FALSE(saved.at(1).toObject().contains("kernel_submitted"));
    EXPECT_EQ(saved.at(2).toObject().value("kernel_submitted"), QJsonValue(1));
    const auto failures = log_.withMessage("AddFileWhitelist failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field("reason"), SarnixAnswer::ScriptedFailure().DefaultText());

    // The next delivery tries the failed one again, and only that one; with
    // every push failing nothing is saved.
    kernel_.ClearCalls();
    kernel_.SetDefault(SarnixOp::kAddFileWhitelist, SarnixAnswer::Fail());
    const uint64_t id = RowId("ap-1");
    Submit(Scope(2, "ap-1"), expireMap);
    ASSERT_EQ(kernel_.Calls().size(), 1u);
    EXPECT_EQ(kernel_.Calls()[0].path, "/x/2");
    // No push succeeded, so there is no new mark and no reason to write the row.
    EXPECT_EQ(RowId("ap-1"), id);

    // Resubmitting pushes every approved entry again; marks stay.
    kernel_.SetDefault(SarnixOp::kAddFileWhitelist, SarnixAnswer::Ok());
    kernel_.ClearCalls();
    // The first option resubmits entries that already carry the mark. The second is a kernel
    // domain id, where 0 means none is given.
    Submit(Scope(2, "ap-1"), expireMap, Options{true, 0, false});
    EXPECT_EQ(kernel_.CallCount(SarnixOp::kAddFileWhitelist), 3);
    for (const QJsonValue& v : Files("ap-1")) EXPECT_EQ(v.toObject().value("kernel_submitted"), QJsonValue(1));
}

TEST_F(AuditApprovalSubmitterTest, LifetimeRefusalsLeaveEntriesForALaterDelivery) {
    const QString h = HashOf("1");
    StoreApply("ap-1", 2, "ins-1", QJsonArray{Approved("e1", "/x/1", h)});
    const uint64_t id = RowId("ap-1");
    // A deadline can only be turned into a lifetime by subtracting the server time. Without that
    // time the entry is refused, and unlike an expired one it gets no mark, so a later delivery
    // can still push it.
    Submit(Scope(2, "ap-1"), {{"e1", kServerNowMs + 5000}}, {}, std::nullopt);
    const auto noClock = log_.withMessage("whitelist TTL: no server time; refusing to submit");
    ASSERT_EQ(noClock.size(), 1u);
    EXPECT_EQ(noClock[0].field("apply_code"), "ap-1");
    EXPECT_EQ(noClock[0].field("file_path"), "/x/1");
    EXPECT_TRUE(kernel_.Calls().empty());
    EXPECT_EQ(RowId("ap-1"), id);

    // Without a limit the missing clock does not matter.
    Submit(Scope(2, "ap-1"), {{"e1", 0}}, {}, std::nullopt);
    EXPECT_EQ(kernel_.CallCount(SarnixOp::kAddFileWhitelist), 1);
}

TEST_F(AuditApprovalSubmitterTest, NothingIsSubmittedWithoutTheDomainsPublicKey) {
    cdrc::db::Domain keyless;
    keyless.domain_code = "dom-keyless";
    keyless.name = "No key";
    // Blanks only, which must count as an empty key.
    keyless.public_key = "  ";
    ASSERT_TRUE(cdrc::db::SaveDomain(db(), keyless));
    StoreApply("ap-1", 2, "ins-1", "dom-keyless", cdrc::coretest::Compact({Approved("e1", "/x/1", HashOf("1"))}));
    // No domain is stored under "dom-gone", which separates a missing domain from one without a
    // key.
    StoreApply("ap-2", 2, "ins-1", "dom-gone", cdrc::coretest::Compact({Approved("e1", "/x/1", HashOf("1"))}));

    // The padded code still finds the stored domain: the warning is about its key, not about a
    // missing domain. The log field shows the code as the scope gave it, with the blank.
    Submit(Scope(2, "ap-1", " dom-keyless"), {{"e1", 0}});
    Submit(Scope(2, "ap-2", "dom-gone "), {{"e1", 0}});
    const auto keyWarnings = log_.withMessage("audit approval submit: empty domain public key");
    ASSERT_EQ(keyWarnings.size(), 1u);
    EXPECT_EQ(keyWarnings[0].field("domain_code"), " dom-keyless");
    const auto domainWarnings = log_.withMessage("audit approval submit: domain not found");
    ASSERT_EQ(domainWarnings.size(), 1u);
    EXPECT_EQ(domainWarnings[0].field("domain_code"), "dom-gone ");
    EXPECT_TRUE(kernel_.Calls().empty());
}

// ---------------------------------------------------------------------------
// Whitelist applies

TEST_F(AuditApprovalSubmitterTest, WhitelistMasterIsPushedUnderTheInstancesKernelDomain) {
    // The kernel domain id is read from the instance's stored JSON. The second instance exists but
    // lacks the id, the third case name used below, "ins-gone", is not stored at all.
    StoreInstance("ins-1", R"({"sarnix_domain_id":9})");
    StoreInstance("ins-noid", R"({"other":1})");
    const QString prog = HashOf("prog"), lib = HashOf("lib");
    QJsonObject masterSecond = Approved("m", "/bin/tool", prog);
    masterSecond.insert("is_master", 1);
    QJsonObject pushedMaster = Approved("m", "/bin/tool", prog);
    pushedMaster.insert("kernel_submitted", 1);
    const QJsonObject pendingMaster = Entry("m", "/bin/tool", prog, 0, Sign(prog));
    const QJsonObject rejectedMaster = Entry("m", "/bin/tool", prog, 2, Sign(prog));
    const QJsonObject foreignMaster = Entry("m", "/bin/tool", prog, 1, SignWith(otherKeys_, prog));
    const QJsonObject unsignedMaster = Entry("m", "/bin/tool", prog, 1, QString());
    // Approved and signed like a master, yet it must not be pushed: a whitelist apply sends one
    // process entry, for its master.
    const QJsonObject libEntry = Approved("l", "/lib/x.so", lib);

    const struct {
        const char* code;
        const char* instance;
        QJsonArray files;
        // Positional values: resubmit first, then a kernel domain id. "option-id" passes 5 and
        // overrides the instance's 9, and "option-id-no-instance" shows that it also works where
        // the instance has none. With 0 the instance's id is used.
        Options options;
        // "limited" leaves 1500 ms, pushed as 2 seconds; the deadline of "expired" passed 1 ms
        // ago; "not-refreshed" names a different file only, so the master's own lifetime is
        // unknown.
        QHash<QString, long long> expireMap;
        int domainPushed;  // 0: nothing pushed
        uint32_t ttl;
        const char* log;  // the one warning or notice expected, or none
        bool marked;      // the master carries the mark afterwards
    } cases[] = {
        {"plain",
         "ins-1",
         {Approved("m", "/bin/tool", prog), libEntry},
         {},
         {{"m", 0}},
         9,
         0,
         "whitelist submitted to kernel",
         true},
        {"limited",
         "ins-1",
         {Approved("m", "/bin/tool", prog)},
         {},
         {{"m", kServerNowMs + 1500}},
         9,
         2,
         "whitelist submitted to kernel",
         true},
        {"master-second",
         "ins-1",
         {libEntry, masterSecond},
         {},
         {{"m", 0}},
         9,
         0,
         "whitelist submitted to kernel",
         true},
        {"option-id",
         "ins-1",
         {Approved("m", "/bin/tool", prog)},
         {false, 5, false},
         {{"m", 0}},
         5,
         0,
         "whitelist submitted to kernel",
         true},
        {"option-id-no-instance",
         "ins-noid",
         {Approved("m", "/bin/tool", prog)},
         {false, 5, false},
         {{"m", 0}},
         5,
         0,
         "whitelist submitted to kernel",
         true},
        {"resubmit",
         "ins-1",
         {pushedMaster},
         {true, 0, false},
         {{"m", 0}},
         9,
         0,
         "whitelist submitted to kernel",
         true},
        {"already-pushed", "ins-1", {pushedMaster}, {}, {{"m", 0}}, 0, 0, nullptr, true},
        {"pending", "ins-1", {pendingMaster, libEntry}, {}, {{"m", 0}}, 0, 0, nullptr, false},
        {"rejected", "ins-1", {rejectedMaster, libEntry}, {}, {{"m", 0}}, 0, 0, nullptr, false},
        {"foreign-key", "ins-1", {foreignMaster}, {}, {{"m", 0}}, 0, 0, "whitelist approval signature rejected", false},
        {"unsigned", "ins-1", {unsignedMaster}, {}, {{"m", 0}}, 0, 0, "whitelist approval signature rejected", false},
        {"no-kernel-id", "ins-noid", {Approved("m", "/bin/tool", prog)}, {}, {{"m", 0}}, 0, 0, nullptr, false},
        {"no-instance", "ins-gone", {Approved("m", "/bin/tool", prog)}, {}, {{"m", 0}}, 0, 0, nullptr, false},
        {"expired",
         "ins-1",
         {Approved("m", "/bin/tool", prog)},
         {},
         {{"m", kServerNowMs - 1}},
         0,
         0,
         "whitelist entry expired; not submitted",
         true},
        {"not-refreshed",
         "ins-1",
         {Approved("m", "/bin/tool", prog)},
         {},
         {{"other", 0}},
         0,
         0,
         "whitelist TTL: file not in refresh; refusing to submit",
         false},
        {"no-path", "ins-1", {Approved("m", QString(), prog)}, {}, {{"m", 0}}, 0, 0, nullptr, false},
    };
    // Other messages are left out of the comparison, so a case without an expected log says only
    // that none of these five appeared.
    const QStringList noticeTexts{"whitelist submitted to kernel", "whitelist approval signature rejected",
                                  "whitelist entry expired; not submitted",
                                  "whitelist TTL: file not in refresh; refusing to submit", "AddProcWhitelist failed"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        StoreApply(c.code, 1, c.instance, c.files);
        // Kernel calls and log are shared by all cases and cleared for each, so the counts below
        // belong to one submission.
        kernel_.ClearCalls();
        log_.clear();
        // The scope's instance code is one that is not stored. A push under domain 9 therefore
        // shows that the instance is taken from the stored row.
        Submit(Scope(1, c.code, "dom", "ignored"), c.expireMap, c.options);

        const auto calls = kernel_.Calls();
        if (c.domainPushed == 0) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].op, SarnixOp::kAddProcWhitelist);
            EXPECT_EQ(calls[0].domainId, c.domainPushed);
            EXPECT_EQ(calls[0].path, "/bin/tool");
            EXPECT_EQ(calls[0].hash, prog.toStdString());
            EXPECT_EQ(calls[0].ttlSeconds, c.ttl);
        }
        QStringList notices;
        for (const auto& r : log_.records()) {
            if (noticeTexts.contains(r.message)) notices.append(r.message);
        }
        EXPECT_EQ(notices, c.log ? QStringList{c.log} : QStringList{});
        bool marked = false;
        for (const QJsonValue& v : Files(c.code)) {
            // Looks the master up by its code instead of its position, because "master-second"
            // stores it after the library. Any mark counts here, whatever its value.
            if (v.toObject().value("file_code") == QJsonValue("m")) marked = v.toObject().contains("kernel_submitted");
        }
        EXPECT_EQ(marked, c.marked);
    }
    log_.clear();
    StoreApply("ttl-fields", 1, "ins-1", QJsonArray{Approved("m", "/bin/tool", prog)});
    Submit(Scope(1, "ttl-fields"), {{"m", kServerNowMs + 7000}});
    const auto info = log_.withMessage("whitelist submitted to kernel");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("apply_code"), "ttl-fields");
    // The structured fields describe the push that was made: the instance's domain id, 7000 ms as
    // 7 seconds, and an empty command line because this master has no argv specification.
    EXPECT_EQ(info[0].field("sarnix_domain_id"), "9");
    EXPECT_EQ(info[0].field("cmdline"), "");
    EXPECT_EQ(info[0].field("ttl_seconds"), "7");
}

TEST_F(AuditApprovalSubmitterTest, AFailedWhitelistPushLeavesTheMasterUnmarked) {
    StoreInstance("ins-1", R"({"sarnix_domain_id":9})");
    const QString prog = HashOf("prog");
    StoreApply("ap-1", 1, "ins-1", QJsonArray{Approved("m", "/bin/tool", prog)});
    // Scripts a particular failure, so that the logged reason can be traced back to the kernel
    // client's own notification text.
    kernel_.SetDefault(SarnixOp::kAddProcWhitelist, SarnixAnswer::Fail(cdrc::Notification::kSarnixPlatformUnsupported));
    const uint64_t id = RowId("ap-1");
    Submit(Scope(1, "ap-1"), {{"m", 0}});
    const auto failures = log_.withMessage("AddProcWhitelist failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(
        failures[0].field("reason"),
        cdrc::Notification(cdrc::Notification::kSarnixPlatformUnsupported, cdrc::Notification::kError).DefaultText());
    // With no mark and no write the master stays open, and the next delivery can try the push
    // again.
    EXPECT_EQ(RowId("ap-1"), id);
    EXPECT_FALSE(Files("ap-1").at(0).toObject().contains("kernel_submitted"));
}

// A whitelist apply with a command line: the master, the command line's hash
// and the hash of the file its argument names, each an approved entry.
class CommandLineWhitelistTest : public AuditApprovalSubmitterTest {
protected:
    // The base setup runs first, since storing the instance and placing a file in the work
    // directory depend on it. The argument file has to exist on disk because the submitter hashes
    // it again at submission.
    void SetUp() override {
        AuditApprovalSubmitterTest::SetUp();
        StoreInstance("ins-1", R"({"sarnix_domain_id":9})");
        argFile_ = workDir_.filePath("input.cfg");
        QFile file(argFile_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("mode=fast\n");
        // Closing flushes the content, so that a later read for hashing sees the whole file.
        file.close();
        argFileHash_ = HashOf("mode=fast\n");
        spec_.argv = QStringList{"/bin/tool", "--config", argFile_};
        spec_.match_mode = 1;
        // Position 2 of argv, counted from 0 with the program itself, is the path of the argument
        // file.
        spec_.arg_file_indexes = {2};
        // The hash takes in the program path, the specification and the hash of each argument
        // file, so a change to any of them calls for a new approval.
        specHash_ = cdrc::instance_apply::ArgvSpecHash("/bin/tool", spec_, {{2, argFileHash_}});
    }

    // The specification and its hash are stored with the master, but they do not approve
    // themselves: separate entries must carry the same hashes with valid approvals.
    QJsonObject Master() const {
        QJsonObject master = Approved("m", "/bin/tool", prog_);
        master.insert("is_master", 1);
        cdrc::instance_apply::WriteArgvSpecJson(&master, spec_, specHash_);
        return master;
    }

    // Hash of a plain text, not of a real program. That is enough because the push passes on the
    // hash stored in the master's entry.
    const QString prog_ = HashOf("prog");
    QString argFile_;
    QString argFileHash_;
    cdrc::ArgvWhitelistSpec spec_;
    QString specHash_;
};

TEST_F(CommandLineWhitelistTest, PushedOnlyWhenTheCommandLineAndItsFilesAreApproved) {
    const QString display = cdrc::FormatArgvWhitelistDisplay(spec_);
    const struct {
        const char* code;
        // These entries have no path and are not pushed. They only vouch for a hash: "s" for the
        // command line, "f" for the argument file. Each hash needs an approved, validly signed
        // entry with exactly the same text; the upper-case form in "spec-upper-case" does not
        // match.
        QJsonArray others;  // entries beside the master
        const char* log;
        const char* field;  // the warning's field beside apply_code
        // A null value stands for the display form of the command line, which is computed at run
        // time and cannot be written into the table.
        const char* value;
    } cases[] = {
        {"approved",
         {Approved("s", "", specHash_), Approved("f", "", argFileHash_)},
         "whitelist submitted to kernel",
         "cmdline",
         nullptr},
        // The hash search goes on past an entry that fails, to one that passes.
        {"approved-later",
         {Entry("s0", "", specHash_, 0, Sign(specHash_)), Approved("s", "", specHash_),
          Entry("f0", "", argFileHash_, 1, SignWith(otherKeys_, argFileHash_)), Approved("f", "", argFileHash_)},
         "whitelist submitted to kernel",
         "cmdline",
         nullptr},
        {"no-spec-entry", {Approved("f", "", argFileHash_)}, "whitelist command line not approved", "cmdline", nullptr},
        {"spec-pending",
         {Entry("s", "", specHash_, 0, Sign(specHash_)), Approved("f", "", argFileHash_)},
         "whitelist command line not approved",
         "cmdline",
         nullptr},
        {"spec-foreign-key",
         {Entry("s", "", specHash_, 1, SignWith(otherKeys_, specHash_)), Approved("f", "", argFileHash_)},
         "whitelist command line not approved",
         "cmdline",
         nullptr},
        {"spec-unsigned",
         {Entry("s", "", specHash_, 1, QString()), Approved("f", "", argFileHash_)},
         "whitelist command line not approved",
         "cmdline",
         nullptr},
        {"spec-upper-case",
         {Approved("s", "", specHash_.toUpper()), Approved("f", "", argFileHash_)},
         "whitelist command line not approved",
         "cmdline",
         nullptr},
        {"no-file-entry", {Approved("s", "", specHash_)}, "whitelist argv file not approved", "argv_index", "2"},
        {"file-rejected",
         {Approved("s", "", specHash_), Entry("f", "", argFileHash_, 2, Sign(argFileHash_))},
         "whitelist argv file not approved",
         "argv_index",
         "2"},
    };
    const QStringList noticeTexts{"whitelist submitted to kernel", "whitelist command line not approved",
                                  "whitelist argv file not approved", "whitelist argv file hash failed"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        QJsonArray files{Master()};
        for (const QJsonValue& v : c.others) files.append(v);
        StoreApply(c.code, 1, "ins-1", files);
        // Only the master has a lifetime here. The entries that vouch for hashes need none, or the
        // approved cases would be refused.
        QHash<QString, long long> expireMap{{"m", 0}};
        kernel_.ClearCalls();
        log_.clear();
        Submit(Scope(1, c.code), expireMap);

        QList<cdrc::coretest::LogRecord> notices;
        for (const auto& r : log_.records()) {
            if (noticeTexts.contains(r.message)) notices.append(r);
        }
        // Exactly one, because the first check that fails ends the submission: a command line that
        // is not approved brings no second message about its files. Fatal, since the first element
        // is read next.
        ASSERT_EQ(notices.size(), 1);
        EXPECT_EQ(notices[0].message, c.log);
        EXPECT_EQ(notices[0].field("apply_code"), c.code);
        EXPECT_EQ(notices[0].field(c.field), c.value ? QString(c.value) : display);
        const bool pushed = QString(c.log) == "whitelist submitted to kernel";
        const auto calls = kernel_.Calls();
        if (!pushed) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].op, SarnixOp::kAddProcWhitelistArgv);
        EXPECT_EQ(calls[0].domainId, 9);
        EXPECT_EQ(calls[0].path, "/bin/tool");
        EXPECT_EQ(calls[0].hash, prog_.toStdString());
        EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/bin/tool", "--config", argFile_.toStdString()}));
        EXPECT_EQ(calls[0].matchMode, 1);
        // Keyed by argument position, so the kernel receives the approved hash together with the
        // argument it applies to.
        EXPECT_EQ(calls[0].argFileHashes, (std::map<int32_t, std::string>{{2, argFileHash_.toStdString()}}));
        // The master was stored first, so index 0 is the entry that must carry the mark.
        EXPECT_EQ(Files(c.code).at(0).toObject().value("kernel_submitted"), QJsonValue(1));
    }
}

TEST_F(CommandLineWhitelistTest, AnArgumentFileThatChangedOrVanishedIsNotPushed) {
    StoreApply("ap-1", 1, "ins-1", QJsonArray{Master(), Approved("s", "", specHash_), Approved("f", "", argFileHash_)});
    // Changed: its hash, and with it the command line's, no longer matches.
    QFile file(argFile_);
    // Opening for writing truncates the old content. The new text has the same length as
    // "mode=fast\n", so only hashing the content can reveal the change.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("mode=slow\n");
    file.close();
    Submit(Scope(1, "ap-1"), {{"m", 0}});
    // The current file gives a different command line hash, for which no entry exists. The
    // submission stops there, before it looks for an approval of the file itself.
    EXPECT_EQ(log_.withMessage("whitelist command line not approved").size(), 1u);

    ASSERT_TRUE(QFile::remove(argFile_));
    // The refusal above left the master unmarked, so this second delivery handles it again. Now
    // the file cannot be read at all, which is reported as a hash failure with a reason instead of
    // a missing approval.
    Submit(Scope(1, "ap-1"), {{"m", 0}});
    const auto failures = log_.withMessage("whitelist argv file hash failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_FALSE(failures[0].field("reason").isEmpty());
    EXPECT_TRUE(kernel_.Calls().empty());
}

}  // namespace
