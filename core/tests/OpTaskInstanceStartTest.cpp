/*
 * Runs StartInstance against a scripted server, disk and kernel. A start fetches the forwarded key
 * from the detail endpoint, decrypts it, mounts the volume, creates the kernel domain, reports to
 * the run endpoint and finally saves the row as running. The tests break this chain at each stage
 * and check that later stages are not reached and that the mount and domain already opened are
 * taken back. A first start also reserves a volume identity before the mount, and that reservation
 * survives a failure so that a retry uses the same volume.
 */
#include "InstanceOpFixture.h"

#include "LogCapture.h"
#include "ops/instance/InstanceVolumePreparation.h"

#include <QFile>
#include <QJsonArray>

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::optest::Emission;
using cdrc::optest::ForwardedKey;
using cdrc::optest::InstanceOpFixture;
using cdrc::optest::Json;
using cdrc::optest::kUser;
using cdrc::optest::ModelKeys;
using cdrc::testsupport::DiskCall;
using cdrc::testsupport::DiskOp;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using storage::InstanceStoragePhase;
using namespace std::chrono_literals;

namespace {

// Asked first, for the encrypted key; a failure here must leave the disk untouched.
const QString kDetail = QStringLiteral("/api/instance/detail");
// Called after the mount and the kernel domain exist, so a refusal has to undo both.
const QString kRun = QStringLiteral("/api/instance/run");
// Offers two starting points, a first start whose binding has no volume yet and an instance whose
// volume is ready, since the two hand different phases to the provisioner.
class OpTaskInstanceStartTest : public InstanceOpFixture {
protected:
    void SetUp() override {
        InstanceOpFixture::SetUp();
        // Leaves before using a fixture whose own setup failed; a fatal assertion there does not
        // stop this function.
        if (HasFatalFailure()) return;
        key_ = ModelKeys().at(0);
        // The key can be decrypted only with the user id followed by the domain code. Checking
        // this here makes a changed constant fail in setup, not as a puzzling decryption error
        // later.
        ASSERT_EQ(key_.seed, kUser + QString::fromLatin1(kDomain));
        // 64 hex digits, that is a key of 32 bytes.
        ASSERT_EQ(key_.plainHex.size(), 64);
        context_.user_id = kUser;
        // The member is read when an identity is drawn, so a test can change it after the task has
        // started.
        platform_.volume_id_generator = [this] { return nextVolumeId_; };
        StartTask();
    }

    // I-1, approved, on its disk's prebind binding (a first start).
    void SeedFirstStart() {
        db::Instance row = Row("I-1", 1, "");
        // An entry that the start knows nothing about, there to show that saving merges into the
        // extra text and does not replace it.
        row.extra = R"({"zeta":"kept"})";
        Put(row);
        // No volume identity yet: the start has to draw one and record it here.
        Bind("I-1", "p-1", "", "prebind_ready");
    }
    // I-1 started before: its volume is ready.
    void SeedReady() {
        Put(Row("I-1", 1, "v-1"));
        Bind("I-1", "p-1", "v-1", "ready");
    }
    // Takes the encrypted text exactly as given, so tests can pass blanks, a cut key or another
    // user's key.
    void RouteKey(const QString& text) {
        server_.Route("POST", kDetail, EnvelopeReply(QJsonObject{{QStringLiteral("encryptedDomainPriKey"), text}}));
    }
    // A new id for each call keeps the result of a retry apart from that of the first attempt.
    Emission Start(const QString& code = QStringLiteral("I-1")) {
        const uint32_t id = ++nextId_;
        task_->StartInstance(code, id);
        return OnlyResult(id);
    }

    ForwardedKey key_;
    // What the executor's platform hands out as a new volume identity.
    std::string nextVolumeId_ = "0a0b0c0d-0000-4000-8000-00000000000f";
};

// A code the server gave that breaks the local naming rule is kept, but it
// cannot name a mapping or a mount point: the start stops before the
// provisioner, as recovery does.
TEST_F(OpTaskInstanceStartTest, CodeOutsideTheNamingRuleNeverReachesTheProvisioner) {
    // The blank in the code is what breaks the naming rule.
    Put(Row("I 1", 1, ""));
    Bind("I 1", "p-1", "", "prebind_ready");
    // The key, the run reply and the mount result are all scripted to succeed, so nothing but the
    // name check can stop this start.
    RouteKey(key_.text);
    server_.Route("POST", kRun, EnvelopeReply(QJsonValue::Null));
    disk_.mountResult = storage::MountedInstanceVolume{
        "/mnt/I 1", "qv-I 1", "/dev/vdb1", "0a0b0c0d-0000-4000-8000-00000000000f", true, true};
    const Emission result = Start(QStringLiteral("I 1"));
    EXPECT_EQ(result.signal, "InstanceStartFailed");
    EXPECT_EQ(result.notification().code, Notification::kStorageInvalidInstanceCode);
    EXPECT_EQ(result.notification().params.value(QStringLiteral("instance_code")).toString(), QStringLiteral("I 1"));
    EXPECT_TRUE(disk_.MountRequests().empty());
    EXPECT_TRUE(KernelCreated().empty());
    EXPECT_TRUE(server_.RequestsTo(kRun).isEmpty());
    // The row keeps its status, since the refusal comes before anything is saved as running.
    EXPECT_EQ(Stored("I 1")->status, 1u);
}

// The full first start: it follows the key from the reply to the provisioner and the new volume
// identity into the request, the row and the binding.
TEST_F(OpTaskInstanceStartTest, StartMountsWithTheForwardedKeyAndRecordsTheRunningInstance) {
    SeedFirstStart();
    // Remembered to show that the save updates the existing row and does not put a new one in its
    // place.
    const uint64_t rowId = Stored("I-1")->id;
    // Blanks and a line break around the key must be trimmed; the stored text below has neither.
    RouteKey(QStringLiteral("  ") + key_.text + QStringLiteral("\n"));
    server_.Route("POST", kRun, EnvelopeReply(QJsonValue::Null));
    // The fake provisioner reports these phases while it mounts, as a first start moves from
    // luks_format_pending through inner_fs_pending to ready.
    disk_.persistDuringMount = {InstanceStoragePhase::kInnerFsPending, InstanceStoragePhase::kReady};
    disk_.mountResult = storage::MountedInstanceVolume{
        "/mnt/I-1", "qv-I-1", "/dev/vdb1", "0a0b0c0d-0000-4000-8000-00000000000f", true, true};
    NextKernelDomain(41);

    LogCapture log(dir_.filePath(QStringLiteral("start.log")));
    const Emission result = Start(QStringLiteral(" I-1 "));
    ASSERT_EQ(result.signal, "InstanceStarted") << result.notification().DefaultText().toStdString();
    EXPECT_EQ(result.args.value(1).toString(), QStringLiteral("I-1"));

    // The provisioner got the key the model forwarded, and the prepared volume.
    ASSERT_EQ(disk_.MountRequests().size(), 1u);
    const storage::MountInstanceVolumeRequest& request = disk_.MountRequests()[0];
    EXPECT_EQ(QString::fromStdString(request.domain_private_key_hex), key_.plainHex);
    EXPECT_EQ(request.instance_code, "I-1");
    EXPECT_EQ(request.prebind_uuid, "p-1");
    EXPECT_EQ(request.volume_id, "0a0b0c0d-0000-4000-8000-00000000000f");
    // The identity was reserved and this phase chosen before the mount, although the binding was
    // seeded as prebind_ready.
    EXPECT_EQ(request.phase, InstanceStoragePhase::kLuksFormatPending);
    // Both phase reports made during the mount were saved.
    EXPECT_EQ(disk_.persistResults, (std::vector<bool>{true, true}));
    ASSERT_EQ(KernelCreated().size(), 1u);
    EXPECT_EQ(KernelCreated()[0].mount_point, "/mnt/I-1");
    EXPECT_TRUE(KernelRemoved().empty());
    // A successful start must not run any of the undo steps.
    EXPECT_TRUE(disk_.CallsOf(DiskOp::kUnmountInstanceVolume).empty());

    EXPECT_EQ(server_.RequestsTo(kDetail).value(0).json, Json(R"({"instanceCode":"I-1"})"));
    EXPECT_EQ(server_.RequestsTo(kRun).value(0).json, Json(R"({"instanceCode":"I-1"})"));

    const auto row = Stored("I-1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, rowId);
    EXPECT_EQ(row->status, 3u);
    EXPECT_EQ(row->sync_status, 2u);
    // Exact text, so the key order counts: the new key and id are added and the unrelated zeta
    // entry is still there.
    EXPECT_EQ(row->extra,
              R"({"forwarded_skey":")" + key_.text.toStdString() + R"(","sarnix_domain_id":41,"zeta":"kept"})");
    EXPECT_EQ(row->volumn_id, "0a0b0c0d-0000-4000-8000-00000000000f");
    EXPECT_EQ(row->disk_partition, "/dev/vdb1");
    // Columns that a start has no reason to change keep their seeded values.
    EXPECT_EQ(row->name, "instance I-1");
    EXPECT_EQ(row->acl, "[]");
    const auto binding = BindingOf("I-1");
    ASSERT_TRUE(binding);
    // The last phase saved during the mount is the one that stays.
    EXPECT_EQ(binding->phase, "ready");
    EXPECT_EQ(binding->volume_id, "0a0b0c0d-0000-4000-8000-00000000000f");

    // The decrypted key reached the provisioner and nothing else: no log
    // record, no log file line, no stored text, no signal.
    const QString plain = key_.plainHex;
    for (const auto& record : log.records()) {
        EXPECT_FALSE(record.message.contains(plain, Qt::CaseInsensitive));
        for (const auto& field : record.fields) {
            EXPECT_FALSE(field.second.toString().contains(plain, Qt::CaseInsensitive)) << field.first.toStdString();
        }
    }
    // Without records the loop above would pass without having checked anything.
    EXPECT_FALSE(log.records().empty());
    // The written file is searched as well as the captured records, because the formatted line
    // could hold text that no single field shows.
    QFile file(dir_.filePath(QStringLiteral("start.log")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray logText = file.readAll();
    // Shows that the file really has this start's output, so that the absence of the key below
    // means something.
    EXPECT_TRUE(logText.contains("StartInstance"));
    EXPECT_FALSE(logText.toLower().contains(plain.toLatin1()));
    // The encrypted text may be stored, the decrypted one may not, in any row of the snapshot.
    for (const std::string& line : Snapshot()) EXPECT_EQ(line.find(plain.toStdString()), std::string::npos) << line;
    for (const QVariant& arg : result.args) EXPECT_FALSE(arg.toString().contains(plain, Qt::CaseInsensitive));
}

// A kernel id of 0 is not stored: the extra text gets the key and no sarnix_domain_id entry. The
// start itself still succeeds.
TEST_F(OpTaskInstanceStartTest, KernelDomainIdZeroStoresOnlyTheKey) {
    SeedReady();
    RouteKey(key_.text);
    server_.Route("POST", kRun, EnvelopeReply(QJsonValue::Null));
    NextKernelDomain(0);
    ASSERT_EQ(Start().signal, "InstanceStarted");
    EXPECT_EQ(Stored("I-1")->extra, R"({"forwarded_skey":")" + key_.text.toStdString() + R"("})");
    // An instance whose volume was prepared earlier goes to the provisioner as ready, so it is not
    // treated as a new volume.
    EXPECT_EQ(disk_.MountRequests().at(0).phase, InstanceStoragePhase::kReady);
}

// A missing or blank key and a key that cannot be decrypted have different codes, and neither may
// reach the disk or the run endpoint.
TEST_F(OpTaskInstanceStartTest, KeyProblemsFailBeforeAnythingIsMounted) {
    struct Case {
        const char* what;
        std::function<void()> script;
        Notification::NotificationCode code;
    };
    const Case cases[] = {
        {"no key in the reply", [&] { server_.Route("POST", kDetail, EnvelopeReply(QJsonObject{})); },
         Notification::kStartInstanceMissingForwardedKey},
        {"blank key", [&] { RouteKey(QStringLiteral("  ")); }, Notification::kStartInstanceMissingForwardedKey},
        {"no data object", [&] { server_.Route("POST", kDetail, EnvelopeReply(QJsonArray())); },
         Notification::kStartInstanceMissingForwardedKey},
        {"key forwarded to someone else", [&] { RouteKey(ModelKeys().at(1).text); },
         Notification::kStartInstanceDecryptKeyFailed},
        {"damaged key", [&] { RouteKey(key_.text.left(40)); }, Notification::kStartInstanceDecryptKeyFailed},
    };
    // Seeded once for all cases, which works because a failed key check changes no row.
    SeedFirstStart();
    const std::vector<std::string> before = Snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.script();
        const Emission result = Start();
        EXPECT_EQ(result.signal, "InstanceStartFailed");
        EXPECT_EQ(result.notification().code, c.code);
        // A decryption failure must also tell the user why, so the reason may not be empty.
        if (c.code == Notification::kStartInstanceDecryptKeyFailed) {
            EXPECT_FALSE(result.notification().params.value(QStringLiteral("reason")).toString().isEmpty());
        }
    }
    EXPECT_TRUE(disk_.Calls().empty());
    EXPECT_TRUE(server_.RequestsTo(kRun).isEmpty());
    // The binding is still prebind_ready with no volume, so the key is checked before an identity
    // is reserved.
    EXPECT_EQ(Snapshot(), before);
}

// Problems that can be found from the input, the row and the context must be reported without
// asking the server for a key.
TEST_F(OpTaskInstanceStartTest, InputAndRowProblemsFailBeforeAnyRequest) {
    SeedReady();
    Put(Row("I-NODOMAIN", 1, "v-2"));
    // The row is first stored with a valid domain and then pointed at one that does not exist.
    Sql("UPDATE instance SET domain_code = 'D-gone' WHERE instance_code = 'I-NODOMAIN'");
    struct Case {
        QString code;
        Notification::NotificationCode expected;
    };
    for (const Case& c : {Case{QStringLiteral(" \t"), Notification::kStartInstanceEmptyInstanceCode},
                          Case{QStringLiteral("I-9"), Notification::kInstanceNotFound},
                          Case{QStringLiteral("I-NODOMAIN"), Notification::kDomainNotFound}}) {
        const Emission result = Start(c.code);
        EXPECT_EQ(result.signal, "InstanceStartFailed");
        // The code is reported trimmed, so a blank and a tab come back as an empty string.
        EXPECT_EQ(result.args.value(1).toString(), c.code.trimmed());
        EXPECT_EQ(result.notification().code, c.expected);
    }
    // Without a user id there is no seed to decrypt with.
    task_->Shutdown();
    // Changed while the task is stopped, so that the new one starts with it. An id of blanks
    // counts as missing.
    context_.user_id = QStringLiteral("  ");
    StartTask();
    EXPECT_EQ(Start().notification().code, Notification::kStartInstanceMissingDomain);
    // Gives a request still waiting in the event loop time to arrive before the list is checked.
    testsupport::SpinEventLoop(50ms);
    EXPECT_TRUE(server_.RequestsTo(kDetail).isEmpty());
}

// Each case fails one stage later than the one before or in another way at the same stage, and the
// undo must match what was open by then.
TEST_F(OpTaskInstanceStartTest, FailuresAfterTheMountUndoExactlyWhatWasOpened) {
    const Notification mountError(Notification::kStoragePlatformUnsupported, Notification::kError);
    const Notification kernelError(Notification::kSarnixPlatformUnsupported, Notification::kError);
    // Unmount first, then close the mapping, which would still be in use the other way round.
    const std::vector<DiskCall> undoMount = {{DiskOp::kUnmountInstanceVolume, {"/mnt/I-1"}},
                                             {DiskOp::kCloseInstanceMapping, {"qv-I-1"}}};
    struct Case {
        const char* what;
        std::function<void()> script;
        Notification::NotificationCode code;
        std::vector<DiskCall> undo;
        // The domain is removed only if it was created: a failed creation leaves nothing to
        // remove, while later failures must remove id 23.
        std::vector<int32_t> removed;
        // True from the first case that gets past the kernel domain; a start that fails earlier
        // must not tell the server that the instance runs.
        bool runSent;
        // Server failures leave one "operation failure" record; disk, kernel and database failures
        // leave none of that kind.
        size_t failureRecords;
    };
    const Case cases[] = {
        {"mount fails",
         [&] { disk_.Fail(DiskOp::kMountInstanceVolume, mountError); },
         Notification::kStoragePlatformUnsupported,
         {},
         {},
         false,
         0},
        {"kernel domain fails",
         [&] { FailNextKernelDomain(kernelError); },
         Notification::kSarnixPlatformUnsupported,
         undoMount,
         {},
         false,
         0},
        {"run refused",
         [&] { server_.Route("POST", kRun, EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("no"))); },
         Notification::kFailedResultCode,
         undoMount,
         {23},
         true,
         1},
        {"run transport error",
         [&] { server_.Route("POST", kRun, FakeReply::Raw("down", 503)); },
         Notification::kHttpResponseError,
         undoMount,
         {23},
         true,
         1},
        {"running state not saved",
         [&] { RefuseOn("instance", "INSERT", "NEW.status = 3"); },
         Notification::kSaveInstanceFailed,
         undoMount,
         {23},
         true,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sql("DELETE FROM instance");
        Sql("DELETE FROM instance_volume_binding");
        // Must go before the seeding; the trigger of an earlier case would otherwise still be in
        // force.
        Sql("DROP TRIGGER IF EXISTS refuse_instance_INSERT");
        SeedReady();
        RouteKey(key_.text);
        // Restores the good reply, since an earlier case may have routed a refusal to the same
        // path.
        server_.Route("POST", kRun, EnvelopeReply(QJsonValue::Null));
        server_.ClearRequests();
        disk_.ClearRecords();
        kernel_.ClearCalls();
        NextKernelDomain(23);
        // Runs after the defaults above so that it can override the one stage that the case is
        // about.
        c.script();
        const std::vector<std::string> before = Snapshot();

        LogCapture log(dir_.filePath(QStringLiteral("failure.log")));
        const Emission result = Start();
        EXPECT_EQ(result.signal, "InstanceStartFailed");
        EXPECT_EQ(result.notification().code, c.code);
        std::vector<DiskCall> calls = disk_.Calls();
        // Asserted because the next line reads the first element, which an empty list does not
        // have.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().op, DiskOp::kMountInstanceVolume);
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.undo);
        EXPECT_EQ(KernelRemoved(), c.removed);
        EXPECT_EQ(server_.RequestsTo(kRun).size(), c.runSent ? 1 : 0);
        // Holds even where the server had accepted the run and the local save failed: the row is
        // not left as running.
        EXPECT_EQ(Snapshot(), before);
        const auto failures = log.withMessage(QStringLiteral("operation failure"));
        ASSERT_EQ(failures.size(), c.failureRecords);
        if (!failures.empty()) {
            EXPECT_EQ(failures[0].field(QStringLiteral("instance_code")), QStringLiteral("I-1"));
            // The run request is logged without a phase, which tells it apart from a failed detail
            // request.
            EXPECT_EQ(failures[0].field(QStringLiteral("phase")), QString());
        }
    }
}

// The counterpart to the run failures above: a refused detail request is logged with the phase
// "detail" and stops the start before any disk call.
TEST_F(OpTaskInstanceStartTest, FailedDetailRequestIsLoggedWithItsPhase) {
    SeedReady();
    server_.Route("POST", kDetail, EnvelopeReply(QJsonValue::Null, 404, std::nullopt, QStringLiteral("gone")));
    LogCapture log(dir_.filePath(QStringLiteral("detail.log")));
    const Emission result = Start();
    EXPECT_EQ(result.notification().code, Notification::kFailedResultCode);
    const auto failures = log.withMessage(QStringLiteral("operation failure"));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field(QStringLiteral("operation")), QStringLiteral("StartInstance"));
    EXPECT_EQ(failures[0].field(QStringLiteral("phase")), QStringLiteral("detail"));
    EXPECT_TRUE(disk_.Calls().empty());
}

// The mount may have begun to write to the disk when it fails, so the identity and the phase stay
// recorded; a new identity on the retry would no longer match that volume.
TEST_F(OpTaskInstanceStartTest, FirstStartThatFailsAtTheMountKeepsTheReservedIdentity) {
    SeedFirstStart();
    RouteKey(key_.text);
    // Makes one mount fail; the retry below mounts without the failure being cleared.
    disk_.Fail(DiskOp::kMountInstanceVolume,
               Notification(Notification::kStoragePlatformUnsupported, Notification::kError));
    EXPECT_EQ(Start().notification().code, Notification::kStoragePlatformUnsupported);
    // The identity is kept while the status stays at 1, so the instance can be started again.
    EXPECT_EQ(Stored("I-1")->volumn_id, "0a0b0c0d-0000-4000-8000-00000000000f");
    EXPECT_EQ(Stored("I-1")->status, 1u);
    EXPECT_EQ(BindingOf("I-1")->phase, "luks_format_pending");

    // The retry hands the same identity and phase to the provisioner.
    nextVolumeId_ = "must-not-be-drawn";
    server_.Route("POST", kRun, EnvelopeReply(QJsonValue::Null));
    ASSERT_EQ(Start().signal, "InstanceStarted");
    // The records are not cleared between the attempts, so index 1 is the retry.
    ASSERT_EQ(disk_.MountRequests().size(), 2u);
    // If the retry drew a new identity, the changed generator value would show up here.
    EXPECT_EQ(disk_.MountRequests()[1].volume_id, "0a0b0c0d-0000-4000-8000-00000000000f");
    EXPECT_EQ(disk_.MountRequests()[1].phase, InstanceStoragePhase::kLuksFormatPending);
}

}  // namespace
