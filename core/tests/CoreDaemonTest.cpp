/*
 * Runs the sync daemon against a local fake HTTP server and a temporary database, and checks what
 * it requests, stores and reports. The daemon is created, driven and deleted on the engine's
 * thread: OnEngine posts a function there and waits for it, while the test thread polls counters
 * and the server's request log. The daemon's signals land in Events, which both threads share. The
 * database is opened and the engine started before a daemon is made, and they are torn down only
 * after it is deleted.
 */
#include "api/sync/CoreDaemon.h"
#include "cdrc/Context.h"
#include "cdrc/DomainDb.h"
#include "cdrc/Logger.h"
#include "db/Database.h"
#include "db/UserConfig.h"
#include "ops/audit/AuditApprovalSubmitter.h"
#include "runtime/ExecutionEngine.h"

#include <cdrc/testsupport/FakeHttpServer.h>
#include <cdrc/testsupport/TestSupport.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <utility>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

using namespace cdrc;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::WaitUntil;
using namespace std::chrono_literals;

namespace {

// The tests pick a path by its index: 0 domains, 1 instances, 2 applies, 3 messages. One full pass
// sends one request to each, which is where the expected request counts of 4 and 8 come from.
const QString kPaths[] = {QStringLiteral("/api/domain/syncChanges"), QStringLiteral("/api/instance/syncChanges"),
                          QStringLiteral("/api/instanceApply/syncChanges"), QStringLiteral("/api/message/list")};

// What the daemon reported, in order, from the engine thread.
struct Events {
    // Guards `codes`, which the engine thread appends to while the test thread reads it.
    // `finished` is atomic instead, so that a wait can poll it without taking the lock.
    std::mutex mutex;
    std::vector<int> codes;  // error codes; -1 for SyncFinished
    std::atomic<int> finished{0};

    void Error(int code) {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
    }
    // The -1 is appended before the counter goes up, so a test that has seen `finished` reach 1 is
    // sure to find the -1 in its snapshot.
    void Finished() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            codes.push_back(-1);
        }
        ++finished;
    }
    // Lets one test watch two daemons in turn. It is called after the first daemon is deleted and
    // before the second is made, so no report of either falls between.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        codes.clear();
        finished = 0;
    }
    // Returns a copy, so the caller can compare it at leisure while the engine thread goes on
    // appending.
    std::vector<int> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }
};

class CoreDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_.server_url = server_.BaseUrl();
        context_.user_id = QStringLiteral("user-1");
        context_.access_token = QStringLiteral("token-1");
        context_.domain_db_path = dir_.filePath(QStringLiteral("user/domain.db"));
        context_.credential = QStringLiteral("daemon-test-key");
        domainDb_ = std::make_unique<db::DomainDb>(context_.domain_db_path, context_.credential);
        ASSERT_TRUE(domainDb_->Initialize());
        engine_.Start();
    }
    void TearDown() override {
        // The daemon was made on the engine thread, so it is deleted there, while the engine can
        // still run a task. The database goes last because the daemon was given a raw pointer to
        // it.
        if (daemon_ != nullptr) {
            OnEngine([this] { delete daemon_; });
            daemon_ = nullptr;
        }
        engine_.Stop();
        domainDb_.reset();
    }

    // Runs the function on the engine thread and waits for it.
    void OnEngine(const std::function<void()>& function) {
        // The task uses `function` and `done` by reference, which is why the helper waits for the
        // flag before it returns. Its assertions end only this helper, not the test that called
        // it.
        std::atomic<bool> done{false};
        ASSERT_NE(engine_.SubmitImmediateTask([&] {
            function();
            done = true;
        }),
                  0u);
        ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    }

    // `configure` runs after construction and before Start, so an interval or a submitter factory
    // set there is in place when the daemon starts. The daemon is made but not started, which lets
    // a test call it in that state.
    void MakeDaemon(const Context& context, const std::function<void(CoreDaemon*)>& configure = {}) {
        OnEngine([&] {
            daemon_ = new CoreDaemon(&engine_, context, domainDb_.get());
            if (configure) configure(daemon_);
            // The daemon is also the receiver of both connections, so the handlers run on its own
            // thread and the connections end with it. No handler can reach `events_` after the
            // daemon is deleted.
            QObject::connect(daemon_, &ActiveNotify::ErrorOccurred, daemon_,
                             [this](const Notification& n) { events_.Error(n.code); });
            QObject::connect(daemon_, &CoreDaemon::SyncFinished, daemon_, [this] { events_.Finished(); });
        });
    }
    void StartDaemon(const std::function<void(CoreDaemon*)>& configure = {}) {
        MakeDaemon(context_, configure);
        OnEngine([&] { daemon_->Start(); });
    }

    // Gives the same reply to the four sync paths only. A test that needs another reply for one of
    // them sets that route afterwards.
    void RouteAll(cdrc::testsupport::FakeReply reply) {
        for (const QString& path : kPaths) server_.Route("POST", path, reply);
    }

    // Returns -1 when the query fails, so that a failure cannot pass for an empty table, which
    // gives 0.
    int64_t Count(const char* table) {
        auto rows = domainDb_->Database()->query(std::string("SELECT COUNT(*) FROM ") + table);
        return rows && rows->size() == 1 ? (*rows)[0][0].toInt64() : -1;
    }

    // Members are destroyed in reverse order, so the folder outlives the database file in it.
    cdrc::testsupport::TempDir dir_;
    cdrc::testsupport::FakeHttpServer server_;
    Context context_;
    std::unique_ptr<db::DomainDb> domainDb_;
    ExecutionEngine engine_;
    // Owned by the fixture but deleted only by a task on the engine thread. A test that deletes it
    // early sets it to null, or TearDown would delete it a second time.
    CoreDaemon* daemon_ = nullptr;
    Events events_;
};

// Each reply holds one item, so one pass must leave one row in each table; the `visible_user` row
// comes from the list nested in the domain. The timestamp 1715000000 in the replies is what the
// last check looks for in the settings.
TEST_F(CoreDaemonTest, OnePassPullsAllFourKindsIntoTheDatabase) {
    server_.Route("POST", kPaths[0],
                  EnvelopeReply(QJsonDocument::fromJson(R"([
        {"domainCode": "dom-1", "domainName": "Finance", "domainPubKey": "04aa", "domainStatus": 1,
         "visibleUsers": [{"authUserId": "u-1"}]}])")
                                    .array(),
                                200, 1715000000));
    server_.Route("POST", kPaths[1],
                  EnvelopeReply(QJsonDocument::fromJson(R"([
        {"instanceCode": "ins-1", "domainCode": "dom-1", "instanceName": "Box", "instanceStatus": 1}])")
                                    .array(),
                                200, 1715000000));
    server_.Route("POST", kPaths[2],
                  EnvelopeReply(QJsonDocument::fromJson(R"([
        {"applyCode": "ap-1", "applyType": 2, "domainCode": "dom-1", "instanceCode": "ins-1", "authUserId": "u-1",
         "fileList": [{"fileCode": "f-1"}]}])")
                                    .array(),
                                200, 1715000000));
    server_.Route("POST", kPaths[3],
                  EnvelopeReply(QJsonDocument::fromJson(R"([
        {"messageCode": "m-1", "message": "Export approved", "isRead": 0, "createTime": "2024-05-06 07:08:09",
         "extInfo": {"event": "MSG_EXPORT_FILE", "applyCode": "ap-1", "domainCode": "dom-1"}}])")
                                    .array(),
                                200, 1715000000));
    StartDaemon();
    EXPECT_EQ(server_.RequestCount(), 0);  // starting pulls nothing
    OnEngine([&] { daemon_->SyncNow(); });
    ASSERT_TRUE(WaitUntil([&] { return events_.finished.load() == 1; }));
    // A lone -1 means that no updater reported an error before the pass ended.
    EXPECT_EQ(events_.Snapshot(), std::vector<int>{-1});
    // Beside the four pulls, the approval submitter may already be fetching
    // the files of the apply the message names.
    EXPECT_EQ(server_.RequestCount() - server_.RequestsTo(QStringLiteral("/api/instanceApply/files")).size(), 4);
    for (const QString& path : kPaths) EXPECT_EQ(server_.RequestsTo(path).size(), 1) << path.toStdString();
    EXPECT_EQ(Count("domain"), 1);
    EXPECT_EQ(Count("visible_user"), 1);
    EXPECT_EQ(Count("instance"), 1);
    EXPECT_EQ(Count("audit"), 1);
    EXPECT_EQ(Count("message"), 1);
    // The test reads the setting through a UserConfig of its own on the same database. The key is
    // the request path followed by `_last_sync_timestamp`, and the value is the reply's timestamp
    // as text.
    UserConfig settings(context_, domainDb_->Database());
    EXPECT_EQ(settings.GetUserConfig(QStringLiteral("/api/message/list_last_sync_timestamp")),
              QStringLiteral("1715000000"));
}

TEST_F(CoreDaemonTest, RequestsDuringARunningPassAreAnsweredByItsOneSyncFinished) {
    // The delay keeps all four requests unanswered while the calls below are made, so the later
    // calls meet a pass that is still running.
    RouteAll(EnvelopeReply(QJsonArray(), 200, 1715000000).WithDelay(300ms));
    StartDaemon();
    // A background pass is running when the on-demand one is asked for,
    // and the on-demand one is asked for twice.
    OnEngine([&] {
        // The first call sets four updaters going. The two SyncNow calls find the same four still
        // busy, so the pending count stays at 4 instead of growing to 12.
        daemon_->UpdateData();
        daemon_->SyncNow();
        daemon_->SyncNow();
        EXPECT_EQ(daemon_->PendingCount(), 4);
    });
    // Waits for at least one report, so that a surplus one does not make the wait time out; the
    // exact count is checked after the flush.
    ASSERT_TRUE(WaitUntil([&] { return events_.finished.load() >= 1; }));
    // Every request has been answered; flush the engine queue once more.
    OnEngine([&] { EXPECT_EQ(daemon_->PendingCount(), 0); });
    EXPECT_EQ(events_.finished.load(), 1);
    EXPECT_EQ(server_.RequestCount(), 4);  // busy updaters dropped the later requests

    // A later call starts a pass of its own.
    OnEngine([&] { daemon_->SyncNow(); });
    ASSERT_TRUE(WaitUntil([&] { return events_.finished.load() == 2; }));
    EXPECT_EQ(server_.RequestCount(), 8);
}

TEST_F(CoreDaemonTest, FailingUpdatersStillEndThePass) {
    // A copy with no server address makes each updater fail before it sends anything, so the
    // result can be checked without waiting.
    Context noServer = context_;
    noServer.server_url.clear();
    MakeDaemon(noServer);
    OnEngine([&] {
        daemon_->Start();
        daemon_->SyncNow();
        // Nothing can be sent: the whole pass is over before SyncNow returns.
        EXPECT_EQ(daemon_->PendingCount(), 0);
    });
    // Each of the four updaters reports code 3, and the end of the pass comes after the last of
    // them.
    EXPECT_EQ(events_.Snapshot(), (std::vector<int>{3, 3, 3, 3, -1}));

    // The server answers with failures: one error per updater, then the end.
    OnEngine([&] { delete daemon_; });
    daemon_ = nullptr;
    events_.Reset();
    // The 500 is inside the envelope while the reply itself goes out with 200, so the failure has
    // to be found in the body.
    RouteAll(cdrc::testsupport::FakeReply::Json(cdrc::testsupport::Envelope(QJsonArray(), 500), 200));
    StartDaemon();
    OnEngine([&] { daemon_->SyncNow(); });
    ASSERT_TRUE(WaitUntil([&] { return events_.finished.load() == 1; }));
    const auto codes = events_.Snapshot();
    ASSERT_EQ(codes.size(), 5u);
    EXPECT_EQ(codes.back(), -1);
    // The bound leaves out the last entry, the -1 already checked. Only the sign of the other four
    // is tested, not their exact codes.
    for (size_t i = 0; i + 1 < codes.size(); ++i) EXPECT_GT(codes[i], 0);
}

TEST_F(CoreDaemonTest, StopDuringAPassIsCleanAndAnswersLaterRequestsAtOnce) {
    // The server takes the requests and never answers, so the pass is certain to be still open
    // when Stop is called. Waiting for four requests makes sure that every updater is in flight.
    RouteAll(cdrc::testsupport::FakeReply::Silent());
    StartDaemon();
    OnEngine([&] { daemon_->SyncNow(); });
    ASSERT_TRUE(server_.WaitForRequests(4));
    OnEngine([&] {
        daemon_->Stop();
        EXPECT_EQ(daemon_->UpdaterCount(), 0);
        EXPECT_EQ(daemon_->PendingCount(), 0);
    });
    // An empty task flushes the engine queue, so a report that Stop might have queued would have
    // arrived before the check. A pass broken off by Stop sends no SyncFinished.
    OnEngine([] {});
    EXPECT_EQ(events_.finished.load(), 0);

    // With no updaters left there is nothing to wait for, and SyncFinished is emitted within the
    // call. That is why the count is checked without a WaitUntil.
    OnEngine([&] { daemon_->SyncNow(); });
    EXPECT_EQ(events_.finished.load(), 1);

    // The daemon can start again after a stop.
    OnEngine([&] {
        daemon_->Start();
        EXPECT_EQ(daemon_->UpdaterCount(), 4);
    });
}

TEST_F(CoreDaemonTest, StartTwiceIsOnlyLoggedAndSyncNowBeforeStartAnswersAtOnce) {
    // The sink can be called on the engine thread while `warnings` belongs to the test thread.
    std::mutex mutex;
    QStringList warnings;
    cdrc::detail::SetLoggerFilePath(dir_.filePath(QStringLiteral("core.log")));
    cdrc::detail::SetLoggerSink(
        [&](cdrc::detail::LogSeverity severity, const QString& message, const cdrc::detail::LogFields&) {
            if (severity == cdrc::detail::LogSeverity::kWarn) {
                std::lock_guard<std::mutex> lock(mutex);
                warnings.append(message);
            }
        });
    MakeDaemon(context_);
    OnEngine([&] { daemon_->SyncNow(); });
    EXPECT_EQ(events_.finished.load(), 1);
    OnEngine([&] {
        daemon_->Start();
        daemon_->Start();
        EXPECT_EQ(daemon_->UpdaterCount(), 4);
    });
    // The sink refers to local variables of this test, so it is removed before they go out of
    // scope. Once it is gone the list is read without the lock. The single entry also shows that
    // SyncNow before Start logs no warning.
    cdrc::detail::SetLoggerSink({});
    cdrc::detail::SetLoggerFilePath(QString());
    EXPECT_EQ(warnings, QStringList{QStringLiteral("core_daemon Start called twice, ignoring")});
    EXPECT_EQ(server_.RequestCount(), 0);
}

// The background timer runs every pass at the daemon's interval, and Stop
// ends it.
TEST_F(CoreDaemonTest, BackgroundPassesRunAtTheIntervalUntilStop) {
    RouteAll(EnvelopeReply(QJsonArray(), 200, 1715000000));
    // The interval is changed in the configure hook, before Start. At 50 ms the two passes awaited
    // below come quickly, where the default would take 10 seconds for each.
    StartDaemon([](CoreDaemon* daemon) {
        EXPECT_EQ(daemon->SyncIntervalMs(), 10000) << "the default interval";
        daemon->SetSyncIntervalMs(50);
    });
    // Two passes without SyncNow; they are background passes, so no SyncFinished.
    ASSERT_TRUE(WaitUntil([&] { return server_.RequestCount() >= 8; }));
    // Eight requests in total could still hide a path that was pulled less often than the others,
    // so each path is checked for its own two.
    for (const QString& path : kPaths) EXPECT_GE(server_.RequestsTo(path).size(), 2) << path.toStdString();
    OnEngine([&] { daemon_->Stop(); });
    EXPECT_EQ(events_.finished.load(), 0);
    // Requests already on their way when it stopped may still arrive (late
    // on a loaded machine): wait until a whole second passes without one;
    // after that, twenty intervals pass without a new one.
    OnEngine([] {});
    int afterStop = server_.RequestCount();
    ASSERT_TRUE(WaitUntil([&] {
        cdrc::testsupport::SpinEventLoop(1s);
        const int now = server_.RequestCount();
        // `std::exchange` stores the new count and returns the old one, so this holds only when a
        // whole second brought no request. With 9 before and 10 now it is false and 10 is kept; if
        // the next second still gives 10, the wait ends.
        return std::exchange(afterStop, now) == now;
    }));
    cdrc::testsupport::SpinEventLoop(1s);
    EXPECT_EQ(server_.RequestCount(), afterStop);
}

TEST_F(CoreDaemonTest, AuditResultsInMessagesGoToTheApprovalSubmitter) {
    RouteAll(EnvelopeReply(QJsonArray(), 200, 1715000000));
    // Set after RouteAll so that this reply takes the place of the empty one for messages. Only
    // the first message names an event and an apply; the second has no `extInfo` and must not lead
    // to a request for files.
    server_.Route("POST", kPaths[3],
                  EnvelopeReply(QJsonDocument::fromJson(R"([
        {"messageCode": "m-1", "message": "Export approved", "isRead": 0, "createTime": "2024-05-06 07:08:09",
         "extInfo": {"event": "MSG_EXPORT_FILE", "applyCode": "ap-1", "domainCode": "dom-1", "instanceCode": "ins-1"}},
        {"messageCode": "m-2", "message": "Hello", "isRead": 0, "createTime": "2024-05-06 07:08:10"}])")
                                    .array(),
                                200, 1715000000));
    const QString filesPath = QStringLiteral("/api/instanceApply/files");
    server_.Route("POST", filesPath,
                  EnvelopeReply(QJsonArray{QJsonObject{{"fileCode", "f-1"}, {"fileName", "a.txt"}, {"isApproved", 0}}},
                                200, 1715000000000));
    db::Database* expectedDatabase = domainDb_->Database();
    // Counted on the engine thread, where the factory runs, and read on the test thread.
    std::atomic<int> made{0};
    StartDaemon([&](CoreDaemon* daemon) {
        // The factory checks what the daemon hands over and then builds a real submitter, so the
        // rest of the test follows the ordinary path.
        daemon->SetSubmitterFactory([&](db::Database* database, UserConfigInterface* settings, const Context& context) {
            EXPECT_EQ(database, expectedDatabase);
            EXPECT_NE(settings, nullptr);
            EXPECT_EQ(context.user_id, context_.user_id);
            ++made;
            return std::make_unique<AuditApprovalSubmitter>(database, settings, context);
        });
    });
    // The submitter exists once Start has returned, before any sync is asked for.
    EXPECT_EQ(made.load(), 1);
    OnEngine([&] { daemon_->SyncNow(); });
    ASSERT_TRUE(WaitUntil([&] { return events_.finished.load() == 1; }));

    // The submitter asked for the apply's files and stored them under the
    // scope the message named.
    ASSERT_TRUE(WaitUntil([&] {
        auto rows = domainDb_->Database()->query(
            "SELECT apply_type, domain_code, instance_code FROM audit WHERE apply_code = 'ap-1'");
        return rows && rows->size() == 1 && (*rows)[0][0].toInt64() == 2 && (*rows)[0][1].bytes() == "dom-1" &&
               (*rows)[0][2].bytes() == "ins-1";
    }));
    // The apply list came back empty and the files reply carries no type or scope, so the values
    // in the row above can only come from the message. One request in all shows that the second
    // message caused none.
    const auto requests = server_.RequestsTo(filesPath);
    ASSERT_EQ(requests.size(), 1);
    ASSERT_TRUE(requests[0].json.has_value());
    EXPECT_EQ(requests[0].json->value("applyCode").toString(), QStringLiteral("ap-1"));
}

}  // namespace
