#include "OpTaskFixture.h"

#include "LogCapture.h"
#include "api/HttpApi.h"
#include "runtime/ExecutionEngine.h"

#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::optest::Emission;
using cdrc::optest::OpTaskFixture;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::WaitUntil;
using namespace std::chrono_literals;

namespace {

// The executor's own signals in index order: name, then the parameters as
// "type name" pairs.
TEST(OpTaskSignalsTest, FortyFourSignalsInIndexOrderWithTheirParameters) {
    const std::map<std::string, std::pair<QByteArray, QByteArray>> p = {
        {"id", {"uint32_t", "operation_id"}},    {"dc", {"QString", "domain_code"}},
        {"uid", {"QString", "user_id"}},         {"ic", {"QString", "instance_code"}},
        {"fp", {"QString", "file_path"}},        {"fc", {"QString", "file_code"}},
        {"ac", {"QString", "audit_code"}},       {"mc", {"QString", "message_code"}},
        {"n", {"Notification", "notification"}}, {"sd", {"int", "sarnix_domain_id"}},
        {"pb", {"uint64_t", "processed_bytes"}}, {"tb", {"uint64_t", "total_bytes"}},
    };
    const std::vector<std::pair<const char*, std::vector<std::string>>> expected = {
        {"DataSynced", {"id"}},
        {"DomainCreated", {"id", "dc"}},
        {"DomainCreateFailed", {"id", "n"}},
        {"DomainUpdated", {"id", "dc"}},
        {"DomainUpdateFailed", {"id", "dc", "n"}},
        {"CloseDomainSuccess", {"id", "dc"}},
        {"CloseDomainFailed", {"id", "dc", "n"}},
        {"ArchiveDomainSuccess", {"id", "dc"}},
        {"ArchiveDomainFailed", {"id", "dc", "n"}},
        {"UnarchiveDomainSuccess", {"id", "dc"}},
        {"UnarchiveDomainFailed", {"id", "dc", "n"}},
        {"DeleteDomainSuccess", {"id", "dc"}},
        {"DeleteDomainFailed", {"id", "dc", "n"}},
        {"AddUserToDomainSuccess", {"id", "dc", "uid"}},
        {"AddUserToDomainFailed", {"id", "dc", "uid", "n"}},
        {"RemoveUserFromDomainSuccess", {"id", "dc", "uid"}},
        {"RemoveUserFromDomainFailed", {"id", "dc", "uid", "n"}},
        {"InstanceCreated", {"id", "ic"}},
        {"InstanceCreateFailed", {"id", "ic", "n"}},
        {"InstanceStarted", {"id", "ic"}},
        {"InstanceStartFailed", {"id", "ic", "n"}},
        {"InstanceRecovered", {"id", "ic", "sd"}},
        {"InstanceRecoverFailed", {"id", "ic", "n"}},
        {"InstanceDeleted", {"id", "ic"}},
        {"InstanceDeleteFailed", {"id", "ic", "n"}},
        {"AddWhitelistToInstanceSuccess", {"id", "ic", "fp"}},
        {"AddWhitelistToInstanceFailed", {"id", "ic", "fp", "n"}},
        {"RemoveWhitelistFromInstanceSuccess", {"id", "ic", "fc"}},
        {"RemoveWhitelistFromInstanceFailed", {"id", "ic", "fc", "n"}},
        {"ImportFileToInstanceSuccess", {"id", "ic", "fp"}},
        {"ImportFileToInstanceFailed", {"id", "ic", "fp", "n"}},
        {"ImportFileToInstanceProgress", {"id", "ic", "fp", "pb", "tb"}},
        {"ExportFileFromInstanceSuccess", {"id", "ic", "fp"}},
        {"ExportFileFromInstanceFailed", {"id", "ic", "fp", "n"}},
        {"AuditRequestSuccess", {"id", "ac", "fc"}},
        {"AuditRequestFailed", {"id", "ac", "fc", "n"}},
        {"AuditInstanceRequestSuccess", {"id", "ic"}},
        {"AuditInstanceRequestFailed", {"id", "ic", "n"}},
        {"MessageRead", {"id", "mc"}},
        {"MessageReadFailed", {"id", "mc", "n"}},
        {"AllMessagesRead", {"id"}},
        {"AllMessagesReadFailed", {"id", "n"}},
        {"MessageDeleted", {"id", "mc"}},
        {"MessageDeleteFailed", {"id", "mc", "n"}},
    };
    ASSERT_EQ(expected.size(), 44u);

    const QMetaObject& meta = OpTask::staticMetaObject;
    // No slots or invokables: the methods of the class are its signals.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 44);
    for (int index = 0; index < 44; ++index) {
        const QMetaMethod method = meta.method(meta.methodOffset() + index);
        const auto& [name, params] = expected[static_cast<size_t>(index)];
        SCOPED_TRACE(name);
        EXPECT_EQ(method.name(), QByteArray(name)) << "index " << index;
        EXPECT_EQ(method.methodType(), QMetaMethod::Signal);
        EXPECT_EQ(method.access(), QMetaMethod::Public);
        ASSERT_EQ(method.parameterCount(), static_cast<int>(params.size()));
        for (int i = 0; i < method.parameterCount(); ++i) {
            const auto& [type, paramName] = p.at(params[static_cast<size_t>(i)]);
            EXPECT_EQ(method.parameterTypeName(i), type) << "parameter " << i;
            EXPECT_EQ(method.parameterNames().value(i), paramName) << "parameter " << i;
            // Known to the meta-type system, so that queued delivery can copy it.
            EXPECT_TRUE(method.parameterMetaType(i).isValid()) << "parameter " << i;
        }
    }
    EXPECT_EQ(QMetaType::fromName("Notification"), QMetaType::fromType<Notification>());
}

// Immediately answered SyncData in each state without a sync driver.
TEST_F(OpTaskFixture, SyncDataWithoutSyncDriverIsAnsweredInsideTheCall) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool initializeError;
    };
    const Case cases[] = {
        {"before Initialize", [this] { MakeTask(); }, false},
        {"after Shutdown",
         [this] {
             StartTask();
             task_->Shutdown();
         },
         false},
        {"after a failed Initialize of a given database",
         [this] {
             // A database whose folder cannot be made: a file stands in its place.
             testsupport::WriteFile(dir_.filePath(QStringLiteral("blocked")), "x");
             domainDb_ = std::make_unique<db::DomainDb>(dir_.filePath(QStringLiteral("blocked/domain.db")),
                                                        QStringLiteral("k"));
             MakeTask();
             task_->Initialize();
         },
         true},
        {"after a failed Initialize of an own database",
         [this] {
             testsupport::WriteFile(dir_.filePath(QStringLiteral("blocked-own")), "x");
             context_.domain_db_path = dir_.filePath(QStringLiteral("blocked-own/domain.db"));
             MakeTask(true);
             task_->Initialize();
         },
         true},
    };
    uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const int requestsBefore = server_.RequestCount();
        task_->SyncData(++id);
        const auto answered = signals_->Of("DataSynced");
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(answered[0].id(), id);
        EXPECT_EQ(task_->Settings(), nullptr);
        if (c.initializeError) {
            bool saw71 = false;
            for (const QVariantList& args : *errors_) {
                saw71 = saw71 || args.value(0).value<Notification>().code == Notification::kDbNotInitialized;
            }
            EXPECT_TRUE(saw71);
            // Initialize stopped before the reclaim pass.
            EXPECT_EQ(task_->ReclaimPassCount(), 0u);
        }
        testsupport::SpinEventLoop(50ms);
        EXPECT_EQ(server_.RequestCount(), requestsBefore);
        task_.reset();
    }
}

TEST_F(OpTaskFixture, SyncDataDuringOnePassIsAnsweredInArrivalOrderAndReportsAreRelayed) {
    // One of the four sync end-points fails: its report reaches the executor's
    // own ErrorOccurred, and the pass still ends.
    server_.Route("POST", QStringLiteral("/api/message/list"), FakeReply::Raw("down", 503));
    StartTask();
    EXPECT_EQ(task_->ReclaimPassCount(), 1u);  // the first pass ran inside Initialize
    EXPECT_EQ(server_.RequestCount(), 0);      // starting pulls nothing
    task_->SyncData(5);
    task_->SyncData(6);
    EXPECT_TRUE(signals_->Of("DataSynced").empty());
    ASSERT_TRUE(WaitUntil([&] { return signals_->Of("DataSynced").size() == 2; }));
    const auto answered = signals_->Of("DataSynced");
    EXPECT_EQ(answered[0].id(), 5u);
    EXPECT_EQ(answered[1].id(), 6u);
    EXPECT_EQ(server_.RequestCount(), 4);  // one pass for both
    ASSERT_EQ(errors_->size(), 1);
    EXPECT_EQ(errors_->at(0).value(0).value<Notification>().code, Notification::kHttpResponseError);

    task_->SyncData(7);
    ASSERT_TRUE(WaitUntil([&] { return signals_->Of("DataSynced").size() == 3; }));
    EXPECT_EQ(signals_->Of("DataSynced")[2].id(), 7u);
    EXPECT_EQ(server_.RequestCount(), 8);
}

TEST_F(OpTaskFixture, AuditResultsInSyncedMessagesReachTheExecutorsApprovalSubmitter) {
    // The sync driver only knows the submitter the executor makes for it: an
    // approval announced in a message makes that submitter fetch the apply.
    server_.Route("POST", QStringLiteral("/api/message/list"),
                  EnvelopeReply(QJsonDocument::fromJson(R"([
        {"messageCode": "m-1", "message": "Export approved", "isRead": 0, "createTime": "2024-05-06 07:08:09",
         "extInfo": {"event": "MSG_EXPORT_FILE", "applyCode": "ap-1", "domainCode": "dom-1", "instanceCode": "ins-1"}}])")
                                    .array(),
                                200, 1715000000));
    const QString filesPath = QStringLiteral("/api/instanceApply/files");
    server_.Route("POST", filesPath, EnvelopeReply(QJsonArray(), 200, 1715000000000));
    StartTask();
    task_->SyncData(3);
    ASSERT_TRUE(WaitUntil([&] { return !server_.RequestsTo(filesPath).empty(); }));
    const auto requests = server_.RequestsTo(filesPath);
    ASSERT_EQ(requests.size(), 1);
    ASSERT_TRUE(requests[0].json.has_value());
    EXPECT_EQ(requests[0].json->value("applyCode").toString(), QStringLiteral("ap-1"));
}

TEST_F(OpTaskFixture, ShutdownDropsQueuedIdsAndCanBeRepeated) {
    MakeTask();
    task_->Shutdown();  // before any Initialize: nothing to release
    EXPECT_EQ(task_->DomainDatabase(), domainDb_.get());

    for (const QString& path : {QStringLiteral("/api/domain/syncChanges"), QStringLiteral("/api/message/list")}) {
        server_.Route("POST", path, EnvelopeReply(QJsonArray(), 200, 1700000000).WithDelay(200ms));
    }
    task_->Initialize();
    task_->SyncData(9);
    // The pass is under way (two of its replies are still delayed) when the
    // executor shuts down.
    ASSERT_TRUE(server_.WaitForRequests(4));
    EXPECT_TRUE(signals_->Of("DataSynced").empty());
    task_->Shutdown();
    task_->Shutdown();
    EXPECT_EQ(task_->Settings(), nullptr);
    // The given database stays open and in use by its owner.
    EXPECT_EQ(task_->DomainDatabase(), domainDb_.get());
    EXPECT_NE(db(), nullptr);
    for (int i = 0; i < 4; ++i) server_.WaitForReplyEnd(i);
    testsupport::SpinEventLoop(50ms);
    EXPECT_TRUE(signals_->Of("DataSynced").empty());

    // Initialize may run again after Shutdown.
    task_->Initialize();
    EXPECT_NE(task_->Settings(), nullptr);
    task_->SyncData(10);
    ASSERT_TRUE(WaitUntil([&] { return signals_->Of("DataSynced").size() == 1; }));
    EXPECT_EQ(signals_->Of("DataSynced")[0].id(), 10u);
    task_->Shutdown();
}

TEST_F(OpTaskFixture, OwnDomainDatabaseIsOpenedAndReleasedWithTheLifecycle) {
    context_.domain_db_path = dir_.filePath(QStringLiteral("own/domain.db"));
    MakeTask(true);
    EXPECT_EQ(task_->DomainDatabase(), nullptr);
    task_->Initialize();
    db::DomainDb* own = task_->DomainDatabase();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->parent(), task_.get());
    ASSERT_NE(task_->Database(), nullptr);
    EXPECT_TRUE(task_->Database()->execute("INSERT INTO message (id, message_code) VALUES (1, 'm')"));
    EXPECT_TRUE(QFileInfo::exists(context_.domain_db_path));

    // A second Initialize without Shutdown leaves the running state alone.
    task_->Initialize();
    EXPECT_EQ(task_->DomainDatabase(), own);
    EXPECT_EQ(task_->ReclaimPassCount(), 1u);

    QSignalSpy destroyed(own, &QObject::destroyed);
    task_->Shutdown();
    EXPECT_EQ(destroyed.size(), 1);
    EXPECT_EQ(task_->DomainDatabase(), nullptr);
    EXPECT_EQ(task_->Database(), nullptr);

    task_->Initialize();
    ASSERT_NE(task_->Database(), nullptr);
    auto rows = task_->Database()->query("SELECT COUNT(*) FROM message");
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ((*rows)[0][0].toInt64(), 1);  // the same file, opened again with the credential
    EXPECT_EQ(task_->ReclaimPassCount(), 2u);
    task_->Shutdown();
}

// The request step without a settings object fails with 71 and sends
// nothing; with one, every request object goes once its reply is in, and
// the log holds the submitted record and one failure record per failed
// request.
TEST_F(OpTaskFixture, RequestStepNeedsTheSettingsObjectAndRequestsAreReleased) {
    LogCapture log(dir_.filePath(QStringLiteral("core.log")));
    MakeTask();
    task_->ReadMessage(QStringLiteral(" m-1 "), 1);
    Emission before = OnlyResult(1);
    EXPECT_EQ(before.signal, "MessageReadFailed");
    EXPECT_EQ(before.args.value(1).toString(), QStringLiteral("m-1"));
    EXPECT_EQ(before.notification().code, Notification::kDbNotInitialized);

    task_->Initialize();
    task_->Shutdown();
    task_->ReadAllMessages(2);
    EXPECT_EQ(OnlyResult(2).notification().code, Notification::kDbNotInitialized);
    testsupport::SpinEventLoop(50ms);
    EXPECT_EQ(server_.RequestCount(), 0);

    task_->Initialize();
    server_.Route("POST", QStringLiteral("/api/message/update"), EnvelopeReply(QJsonValue::Null));
    server_.Route("POST", QStringLiteral("/api/message/readAll"), EnvelopeReply(QJsonValue::Null, 500));
    task_->ReadMessage(QStringLiteral("m-1"), 3);
    task_->ReadAllMessages(4);
    EXPECT_EQ(OnlyResult(3).signal, "MessageRead");
    EXPECT_EQ(OnlyResult(4).notification().code, Notification::kFailedResultCodeUnknownReason);
    EXPECT_TRUE(WaitUntil([&] { return task_->findChildren<HttpApi*>().isEmpty(); }));
    EXPECT_EQ(signals_->Total(), 4u);

    const auto submitted = log.withMessage(QStringLiteral("operation submitted"));
    ASSERT_EQ(submitted.size(), 4u);
    ASSERT_EQ(submitted[0].fields.size(), 3);
    EXPECT_EQ(submitted[0].fields[0].first, QStringLiteral("operation"));
    EXPECT_EQ(submitted[0].fields[1].first, QStringLiteral("operation_id"));
    EXPECT_EQ(submitted[0].fields[2].first, QStringLiteral("message_code"));
    EXPECT_EQ(submitted[0].field(QStringLiteral("message_code")), QStringLiteral("m-1"));
    EXPECT_EQ(submitted[1].fields.size(), 2);  // ReadAllMessages has no key field

    const auto failures = log.withMessage(QStringLiteral("operation failure"));
    ASSERT_EQ(failures.size(), 3u);  // 71 twice, then the refused request
    QStringList names;
    for (const auto& field : failures[0].fields) names << field.first;
    EXPECT_EQ(names, (QStringList{"operation", "operation_id", "message_code", "code", "text"}));
    EXPECT_EQ(failures[0].field(QStringLiteral("operation")), QStringLiteral("ReadMessage"));
    EXPECT_EQ(failures[0].field(QStringLiteral("code")).toInt(), Notification::kDbNotInitialized);
    EXPECT_EQ(failures[2].field(QStringLiteral("operation")), QStringLiteral("ReadAllMessages"));
    EXPECT_EQ(failures[2].field(QStringLiteral("operation_id")), QStringLiteral("4"));
    EXPECT_EQ(failures[2].field(QStringLiteral("result_code")), QStringLiteral("500"));
    task_->Shutdown();
}

// The executor as the façade runs it: moved to the engine thread, every call
// posted there, signals delivered queued to the caller's thread.
class OpTaskEngineTest : public OpTaskFixture {
protected:
    void SetUp() override {
        OpTaskFixture::SetUp();
        // The engine thread gets Qt's plain event dispatcher, which runs a
        // timer that fell due during a task in the same pass, before events
        // posted by that task (such as the engine's queued timer stop); the
        // GLib one usually hides that window.
        const QByteArray previous = qgetenv("QT_NO_GLIB");
        qputenv("QT_NO_GLIB", "1");
        engine_.Start();
        OnEngine([] {});
        if (previous.isNull()) {
            qunsetenv("QT_NO_GLIB");
        } else {
            qputenv("QT_NO_GLIB", previous);
        }
    }
    void TearDown() override {
        if (task_) OnEngine([&] { task_.reset(); });
        engine_.Stop();
        OpTaskFixture::TearDown();
    }

    void OnEngine(const std::function<void()>& function) {
        std::promise<void> done;
        ASSERT_NE(engine_.SubmitImmediateTask([&] {
            function();
            done.set_value();
        }),
                  0u);
        done.get_future().wait();
    }
    uint64_t Passes() {
        uint64_t passes = 0;
        OnEngine([&] { passes = task_->ReclaimPassCount(); });
        return passes;
    }
    // Waits until a fresh engine timer of the same interval has ticked
    // `ticks` times: by then a timer that still ran would have ticked too.
    void WaitForTicksOfAWitness(int intervalMs, int ticks) {
        auto witness = std::make_shared<std::atomic<int>>(0);
        const uint32_t id = engine_.StartTimer(intervalMs, [witness] { ++*witness; });
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(WaitUntil([&] { return witness->load() >= ticks; }));
        engine_.StopTimer(id);
    }
    void MakeEngineTask(int reclaimIntervalMs) {
        task_ = std::make_unique<OpTask>(&engine_, context_, domainDb_.get());
        task_->SetReclaimIntervalMs(reclaimIntervalMs);
        task_->moveToThread(engine_.Thread());
    }

    ExecutionEngine engine_;
};

TEST_F(OpTaskEngineTest, ReclaimTimerRepeatsThePassUntilShutdown) {
    MakeEngineTask(20);
    OnEngine([&] {
        task_->Initialize();
        EXPECT_EQ(task_->ReclaimPassCount(), 1u);  // inside Initialize, before it returns
    });
    ASSERT_TRUE(WaitUntil([&] { return Passes() >= 4; }));
    uint64_t atShutdown = 0;
    OnEngine([&] {
        task_->Shutdown();
        atShutdown = task_->ReclaimPassCount();
        // Stay busy past the next tick: the timer is due before the engine
        // gets to the queued stop.
        std::this_thread::sleep_for(100ms);
    });
    WaitForTicksOfAWitness(20, 10);
    EXPECT_EQ(Passes(), atShutdown);

    // A new Initialize starts one new timer; the stopped one stays silent.
    // Counted on the engine right after Initialize: a tick of the new timer
    // may come before any later look.
    uint64_t restarted = 0;
    OnEngine([&] {
        task_->Initialize();
        restarted = task_->ReclaimPassCount();
    });
    EXPECT_EQ(restarted, atShutdown + 1);
    ASSERT_TRUE(WaitUntil([&] { return Passes() >= restarted + 3; }));
    OnEngine([&] { task_->Shutdown(); });
}

TEST_F(OpTaskEngineTest, ReclaimTickAfterTheExecutorIsGoneDoesNothing) {
    MakeEngineTask(10);
    OnEngine([&] { task_->Initialize(); });
    ASSERT_TRUE(WaitUntil([&] { return Passes() >= 3; }));
    // Deleted without Shutdown, as the destructor allows: its timer keeps
    // ticking on the engine and must not reach the gone object (the sanitizer
    // build reports any access).
    OnEngine([&] { task_.reset(); });
    WaitForTicksOfAWitness(10, 10);
    OnEngine([] {});
}

TEST_F(OpTaskEngineTest, OperationsRunOnTheEngineAndAnswerAcrossThreads) {
    server_.Route("POST", QStringLiteral("/api/message/readAll"), EnvelopeReply(QJsonValue::Null));
    MakeEngineTask(OpTask::kReclaimIntervalMs);
    QObject receiver;                               // on the test's thread
    std::vector<std::pair<uint32_t, int>> results;  // id, notification code (-1: success)
    QObject::connect(task_.get(), &OpTask::AllMessagesRead, &receiver,
                     [&](uint32_t id) { results.emplace_back(id, -1); });
    QObject::connect(task_.get(), &OpTask::MessageReadFailed, &receiver,
                     [&](uint32_t id, const QString&, const Notification& n) { results.emplace_back(id, n.code); });
    QObject::connect(task_.get(), &OpTask::DataSynced, &receiver, [&](uint32_t id) { results.emplace_back(id, -2); });
    OnEngine([&] { task_->Initialize(); });
    OnEngine([&] {
        task_->ReadMessage(QStringLiteral("  "), 21);
        task_->ReadAllMessages(22);
        task_->SyncData(23);
    });
    ASSERT_TRUE(WaitUntil([&] { return results.size() == 3; }));
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::pair<uint32_t, int>>{
                           {21, Notification::kReadMessageEmptyMessageCode}, {22, -1}, {23, -2}}));
    OnEngine([&] { task_->Shutdown(); });
}

}  // namespace
