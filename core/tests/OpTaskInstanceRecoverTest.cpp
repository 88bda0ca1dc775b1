/*
 * Runs RecoverInstance against a scripted server, disk and kernel and checks the emitted result,
 * the database rows and the recorded calls. The classifier's answer about the mount point picks
 * the path: the instance's own mapping is inspected and adopted, another source is a conflict, and
 * a free mount point leads to a new mount. The mounting path takes the key from the row or fetches
 * it from the detail endpoint, mounts, creates a kernel domain and saves the row, undoing the
 * earlier steps if a later one fails. Table tests clear the instance and binding rows before
 * seeding, and take their snapshot after seeding so that it shows just what the recovery changed.
 */
#include "InstanceOpFixture.h"

#include "LogCapture.h"
#include "ops/instance/InstanceMountPoint.h"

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
using cdrc::testsupport::InspectionAnswer;
using storage::InstanceStoragePhase;
using namespace std::chrono_literals;

namespace {

// Used both to script the reply and to look up recorded requests, so a check that nothing was sent
// watches the same endpoint.
const QString kDetail = QStringLiteral("/api/instance/detail");

// Keeps the classifier's answer in members, so a test can change it after the task has started;
// the callback reads them on each call.
class OpTaskInstanceRecoverTest : public InstanceOpFixture {
protected:
    void SetUp() override {
        InstanceOpFixture::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // code below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        key_ = ModelKeys().at(0);
        // The forwarded key is bound to the user id and domain, so key_ decrypts only while the
        // context holds this user.
        context_.user_id = kUser;
        // The executor's platform answers every classification as the test
        // last set it and records it.
        platform_.mount_point_classifier = [this](const std::string& mountPoint, const std::string& mapperPath,
                                                  std::string* found) {
            classified_.push_back(mountPoint + " " + mapperPath);
            // The source is written just for an occupied mount point; for the other answers the
            // caller's string is left as it was.
            if (mountUse_ == MountPointUse::kOccupied) *found = mountSource_;
            return mountUse_;
        };
        // Comes last so that the task starts with the user id and the classifier already in place.
        StartTask();
    }

    // Every later classification is answered with `use` (and `source`).
    void SetMountPointClassifier(MountPointUse use, std::string source = {}) {
        mountUse_ = use;
        // Leaving out the source clears one set by an earlier call.
        mountSource_ = std::move(source);
    }
    // I-1, running, volume ready, with the given extra text.
    void SeedRunning(const std::string& extra, bool withBinding = true) {
        db::Instance row = Row("I-1", 3, "v-1");
        row.extra = extra;
        Put(row);
        // Without a binding the row still names volume v-1. Tests use that to add a binding in
        // another phase, or to see recovery create one.
        if (withBinding) Bind("I-1", "p-1", "v-1", "ready");
    }
    std::string StoredKeyExtra() const { return R"({"forwarded_skey":")" + key_.text.toStdString() + R"("})"; }
    // Each call takes a fresh id and asks for the result under that id, so a test can recover
    // several times without mixing up the outcomes.
    Emission Recover(const QString& code = QStringLiteral("I-1")) {
        const uint32_t id = ++nextId_;
        task_->RecoverInstance(code, id);
        return OnlyResult(id);
    }

    // The text member is the encrypted form that the server sends and the row stores; plainHex is
    // what the provisioner must receive after decryption.
    ForwardedKey key_;
    // One entry per classification, the mount point and the mapper path joined by a space.
    std::vector<std::string> classified_;
    // Free by default, so a test that sets nothing takes the mounting path.
    MountPointUse mountUse_ = MountPointUse::kFree;
    std::string mountSource_;
};

// Each case must fail with its own code before the mount point is classified, and must leave the
// database as seeded.
TEST_F(OpTaskInstanceRecoverTest, RefusalsBeforeTheMountPointTouchNothing) {
    struct Case {
        const char* what;
        std::function<void()> seed;
        QString code;
        Notification::NotificationCode expected;
        // Compared only when the expected code is kInvalidInstanceVolumePhase; the other cases
        // leave it empty.
        const char* phase;
    };
    const Case cases[] = {
        {"blank code", [] {}, QStringLiteral("  "), Notification::kRecoverInstanceEmptyInstanceCode, ""},
        {"unknown instance", [] {}, QStringLiteral("I-9"), Notification::kInstanceNotFound, ""},
        {"authorised, not running",
         [&] {
             // The volume and its ready binding are in order here, so the status is the one thing
             // left to refuse.
             Put(Row("I-1", 1, "v-1"));
             Bind("I-1", "p-1", "v-1", "ready");
         },
         QStringLiteral("I-1"), Notification::kRecoverInstanceNotRunning, ""},
        {"interrupted first start",
         [&] {
             // Seeded without the ready binding, so the one added next is the instance's only
             // binding and its phase decides the outcome.
             SeedRunning("", false);
             Bind("I-1", "p-1", "v-1", "luks_format_pending");
         },
         QStringLiteral("I-1"), Notification::kInvalidInstanceVolumePhase, "luks_format_pending"},
        {"inner filesystem pending",
         [&] {
             SeedRunning("", false);
             Bind("I-1", "p-1", "v-1", "inner_fs_pending");
         },
         QStringLiteral("I-1"), Notification::kInvalidInstanceVolumePhase, "inner_fs_pending"},
        {"never bound",
         [&] {
             // Neither the row nor the binding names a volume, so a running status alone does not
             // make the instance recoverable.
             Put(Row("I-1", 3, ""));
             Bind("I-1", "p-1", "", "prebind_ready");
         },
         QStringLiteral("I-1"), Notification::kInvalidInstanceVolumePhase, "prebind_ready"},
        {"being reclaimed",
         [&] {
             SeedRunning("", false);
             Bind("I-1", "p-1", "v-1", "reclaim_pending");
         },
         QStringLiteral("I-1"), Notification::kInvalidInstanceVolumePhase, "reclaim_pending"},
        // Such a code would name a mapper device and a mount point.
        {"code outside the naming rule", [&] { Put(Row("I/../1", 3, "v-1")); }, QStringLiteral("I/../1"),
         Notification::kStorageInvalidInstanceCode, ""},
        {"domain gone",
         [&] {
             SeedRunning("");
             // The loop does not restore the domain table, so the domain stays gone for whatever
             // follows. This case has to remain last.
             Sql("DELETE FROM domain");
         },
         QStringLiteral("I-1"), Notification::kDomainNotFound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sql("DELETE FROM instance");
        Sql("DELETE FROM instance_volume_binding");
        c.seed();
        // Taken after seeding, so the comparison below covers the recovery alone.
        const std::vector<std::string> before = Snapshot();
        const Emission result = Recover(c.code);
        EXPECT_EQ(result.signal, "InstanceRecoverFailed");
        // The signal carries the trimmed code: two blanks come back as an empty string.
        EXPECT_EQ(result.args.value(1).toString(), c.code.trimmed());
        EXPECT_EQ(result.notification().code, c.expected);
        if (c.expected == Notification::kInvalidInstanceVolumePhase) {
            EXPECT_EQ(result.notification().params.value(QStringLiteral("phase")).toString(), c.phase);
        }
        EXPECT_EQ(Snapshot(), before);
    }
    // These records are not cleared between cases, so one stray call in any case fails the check.
    EXPECT_TRUE(classified_.empty());
    EXPECT_TRUE(disk_.Calls().empty());
    // Requests go out through the event loop; spinning it gives a late one time to arrive before
    // the test claims that there was none.
    testsupport::SpinEventLoop(50ms);
    EXPECT_TRUE(server_.RequestsTo(kDetail).isEmpty());
}

// Adoption reports the kernel id already stored in the row and creates no new domain, so it must
// not log a recovery or a whitelist replay either.
TEST_F(OpTaskInstanceRecoverTest, OwnMappingStillMountedIsAdoptedAsItIs) {
    SetMountPointClassifier(MountPointUse::kOwnMapping);
    struct Case {
        const char* what;
        std::string extra;
        bool withBinding;
        // The id is accepted as a JSON number (17) or as a string ("9" gives 9), and a row without
        // one reports 0.
        int reported;
    };
    const Case cases[] = {
        {"binding, stored kernel id", R"({"sarnix_domain_id":17})", true, 17},
        {"binding, no kernel id", "", true, 0},
        {"no binding", R"({"sarnix_domain_id":"9"})", false, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sql("DELETE FROM instance");
        Sql("DELETE FROM instance_volume_binding");
        SeedRunning(c.extra, c.withBinding);
        const std::vector<std::string> rowsBefore = Snapshot();
        // The lists are compared whole below, so calls left from the previous case would break the
        // match.
        disk_.ClearRecords();
        classified_.clear();
        LogCapture log(dir_.filePath(QStringLiteral("own.log")));

        const Emission result = Recover(QStringLiteral(" I-1 "));
        ASSERT_EQ(result.signal, "InstanceRecovered") << result.notification().DefaultText().toStdString();
        EXPECT_EQ(result.args.value(1).toString(), QStringLiteral("I-1"));
        EXPECT_EQ(result.args.value(2).toInt(), c.reported);
        // The blanks around the code are gone before the paths are built: " I-1 " gives /mnt/I-1
        // and /dev/mapper/qv-I-1.
        EXPECT_EQ(classified_, std::vector<std::string>{"/mnt/I-1 /dev/mapper/qv-I-1"});
        // The inspection is the single disk call, with no mount, and it asks for v-1 even where
        // there is no binding to read it from.
        EXPECT_EQ(disk_.Calls(), (std::vector<DiskCall>{{DiskOp::kInspectInstanceVolume, {"I-1", "v-1", "true"}}}));
        EXPECT_TRUE(KernelCreated().empty());
        EXPECT_TRUE(log.withMessage(QStringLiteral("instance recovered")).empty());
        EXPECT_TRUE(log.withMessage(QStringLiteral("recover: replaying whitelist to kernel")).empty());
        // In the case seeded without a binding, the recovery itself has to create this one.
        const auto binding = BindingOf("I-1");
        ASSERT_TRUE(binding);
        EXPECT_EQ(binding->phase, "ready");
        EXPECT_EQ(binding->volume_id, "v-1");
        if (c.withBinding) {
            // An instance that already has its ready binding is adopted without any change to the
            // database.
            EXPECT_EQ(Snapshot(), rowsBefore);
        } else {
            EXPECT_EQ(binding->prebind_uuid, "");
        }
    }
    testsupport::SpinEventLoop(50ms);
    EXPECT_TRUE(server_.RequestsTo(kDetail).isEmpty());
}

// Three recoveries share one row that has no binding: the inspection fails, then the binding
// cannot be written, then the mount point belongs to another source.
TEST_F(OpTaskInstanceRecoverTest, OwnMappingFailuresAndAnOccupiedMountPoint) {
    SeedRunning("", false);
    SetMountPointClassifier(MountPointUse::kOwnMapping);
    disk_.inspections.push_back(
        InspectionAnswer{false, {}, Notification(Notification::kStoragePlatformUnsupported, Notification::kError)});
    EXPECT_EQ(Recover().notification().code, Notification::kStoragePlatformUnsupported);
    // A failed inspection proves nothing about the volume, so no binding may be recorded from it.
    EXPECT_FALSE(BindingOf("I-1"));

    // Now the inspection succeeds and the write is what fails. The error must name the phase that
    // was not recorded and the device that the inspection found.
    RefuseOn("instance_volume_binding", "INSERT");
    disk_.inspections.push_back(InspectionAnswer{true, {"v-1", "/dev/vdc", "qv-I-1", "", true}, {}});
    const Notification unrecorded = Recover().notification();
    EXPECT_EQ(unrecorded.code, Notification::kStoragePhasePersistenceFailed);
    EXPECT_EQ(unrecorded.params.value(QStringLiteral("phase")).toString(), QStringLiteral("ready"));
    EXPECT_EQ(unrecorded.params.value(QStringLiteral("device")).toString(), QStringLiteral("/dev/vdc"));

    SetMountPointClassifier(MountPointUse::kOccupied, "/dev/sdz9");
    // Drops the two inspections above, so the empty list at the end shows that a conflict is
    // refused without touching the disk.
    disk_.ClearRecords();
    const Notification occupied = Recover().notification();
    EXPECT_EQ(occupied.code, Notification::kRecoverInstanceMountConflict);
    EXPECT_EQ(occupied.params.value(QStringLiteral("mount_point")).toString(), QStringLiteral("/mnt/I-1"));
    EXPECT_EQ(occupied.params.value(QStringLiteral("source")).toString(), QStringLiteral("/dev/sdz9"));
    EXPECT_TRUE(disk_.Calls().empty());
}

TEST_F(OpTaskInstanceRecoverTest, StoredKeyMountsAgainWithoutAskingTheServerAndReplaysTheWhitelist) {
    // The row holds the encrypted key and an old kernel id of 5, which the new domain's id must
    // replace.
    SeedRunning(R"({"forwarded_skey":")" + key_.text.toStdString() + R"(","sarnix_domain_id":5})");
    db::Audit apply;
    apply.apply_code = "A-1";
    apply.apply_type = 1;
    apply.instance_code = "I-1";
    apply.domain_code = kDomain;
    apply.status = 1;
    ASSERT_TRUE(SaveAudit(db(), apply));
    // The volume identity in this result is empty while the partition is set, so the checks below
    // can tell a kept value from an updated one.
    disk_.mountResult = storage::MountedInstanceVolume{"/mnt/I-1", "qv-I-1", "/dev/vdb7", "", true, true};
    NextKernelDomain(31);

    LogCapture log(dir_.filePath(QStringLiteral("stored.log")));
    const Emission result = Recover();
    ASSERT_EQ(result.signal, "InstanceRecovered") << result.notification().DefaultText().toStdString();
    EXPECT_EQ(result.args.value(2).toInt(), 31);
    ASSERT_EQ(disk_.MountRequests().size(), 1u);
    // The row's text was decrypted on the way: the request carries the plain hex, while the row
    // goes on holding the encrypted form.
    EXPECT_EQ(QString::fromStdString(disk_.MountRequests()[0].domain_private_key_hex), key_.plainHex);
    EXPECT_EQ(disk_.MountRequests()[0].phase, InstanceStoragePhase::kReady);
    const auto row = Stored("I-1");
    ASSERT_TRUE(row);
    // The text is compared exactly, so the order of the keys counts. Only the id changes, from 5
    // to 31.
    EXPECT_EQ(row->extra, R"({"forwarded_skey":")" + key_.text.toStdString() + R"(","sarnix_domain_id":31})");
    EXPECT_EQ(row->volumn_id, "v-1");  // an empty mount result keeps the row's values
    EXPECT_EQ(row->disk_partition, "/dev/vdb7");
    EXPECT_EQ(row->status, 3u);

    const auto replay = log.withMessage(QStringLiteral("recover: replaying whitelist to kernel"));
    // Asserted rather than expected, because the next line indexes the first record.
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_EQ(replay[0].field(QStringLiteral("sarnix_domain_id")), QStringLiteral("31"));
    const auto recovered = log.withMessage(QStringLiteral("instance recovered"));
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].field(QStringLiteral("operation")), QStringLiteral("RecoverInstance"));
    EXPECT_EQ(recovered[0].field(QStringLiteral("sarnix_domain_id")), QStringLiteral("31"));
    EXPECT_TRUE(server_.RequestsTo(kDetail).isEmpty());
    // The decrypted key must not show up in any log field; the search ignores case because hex
    // digits can be written either way.
    for (const auto& record : log.records()) {
        for (const auto& field : record.fields) {
            EXPECT_FALSE(field.second.toString().contains(key_.plainHex, Qt::CaseInsensitive));
        }
    }

    // Kernel id 0: the stored id stays, 0 is reported and nothing is replayed.
    log.clear();
    NextKernelDomain(0);
    const Emission zero = Recover();
    ASSERT_EQ(zero.signal, "InstanceRecovered");
    EXPECT_EQ(zero.args.value(2).toInt(), 0);
    // The first recovery left 31 in the row, and that value must survive a kernel id of 0.
    EXPECT_EQ(Stored("I-1")->extra, row->extra);
    EXPECT_TRUE(log.withMessage(QStringLiteral("recover: replaying whitelist to kernel")).empty());
}

// A row without a key makes recovery ask the server, and the fetched key is merged into the stored
// extra text.
TEST_F(OpTaskInstanceRecoverTest, MissingKeyIsFetchedAndStored) {
    SeedRunning(R"({"sarnix_domain_id":5})");
    // The reply's key starts with a blank that the stored text below does not have, so it is
    // trimmed before it is saved.
    server_.Route(
        "POST", kDetail,
        EnvelopeReply(QJsonObject{{QStringLiteral("encryptedDomainPriKey"), QStringLiteral(" ") + key_.text}}));
    NextKernelDomain(8);
    const Emission result = Recover();
    ASSERT_EQ(result.signal, "InstanceRecovered") << result.notification().DefaultText().toStdString();
    EXPECT_EQ(result.args.value(2).toInt(), 8);
    EXPECT_EQ(server_.RequestsTo(kDetail).value(0).json, Json(R"({"instanceCode":"I-1"})"));
    // The key is added beside the existing entry, whose id moves from 5 to 8.
    EXPECT_EQ(Stored("I-1")->extra, R"({"forwarded_skey":")" + key_.text.toStdString() + R"(","sarnix_domain_id":8})");
    EXPECT_EQ(QString::fromStdString(disk_.MountRequests().at(0).domain_private_key_hex), key_.plainHex);
}

TEST_F(OpTaskInstanceRecoverTest, FetchAndMountFailures) {
    const Notification kernelError(Notification::kSarnixPlatformUnsupported, Notification::kError);
    // The order matters: a mapping cannot be closed while its filesystem is still mounted.
    const std::vector<DiskCall> undo = {{DiskOp::kUnmountInstanceVolume, {"/mnt/I-1"}},
                                        {DiskOp::kCloseInstanceMapping, {"qv-I-1"}}};
    struct Case {
        const char* what;
        bool storedKey;
        std::function<void()> script;
        Notification::NotificationCode code;
        std::vector<DiskCall> undo;
        // Kernel ids that must be removed. Only the failed save comes after a domain was created,
        // so it alone expects the queued id 44.
        std::vector<int32_t> removed;
        // Expected "operation failure" records: one when the server refuses the detail request,
        // none for the local, disk and kernel errors.
        size_t failureRecords;
    };
    const Case cases[] = {
        {"detail refused",
         false,
         [&] {
             server_.Route("POST", kDetail, EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("x")));
         },
         Notification::kFailedResultCode,
         {},
         {},
         1},
        {"detail without key",
         false,
         [&] { server_.Route("POST", kDetail, EnvelopeReply(QJsonObject{})); },
         Notification::kStartInstanceMissingForwardedKey,
         {},
         {},
         0},
        {"stored key for someone else", true, [] {}, Notification::kStartInstanceDecryptKeyFailed, {}, {}, 0},
        {"mount fails",
         true,
         [&] {
             disk_.Fail(DiskOp::kMountInstanceVolume,
                        Notification(Notification::kStoragePlatformUnsupported, Notification::kError));
         },
         Notification::kStoragePlatformUnsupported,
         {},
         {},
         0},
        {"kernel domain fails",
         true,
         [&] { FailNextKernelDomain(kernelError); },
         Notification::kSarnixPlatformUnsupported,
         undo,
         {},
         0},
        {"recovered state not saved",
         true,
         [&] { RefuseOn("instance", "INSERT"); },
         Notification::kSaveInstanceFailed,
         undo,
         {44},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sql("DELETE FROM instance");
        Sql("DELETE FROM instance_volume_binding");
        // A refusal trigger left in place would block the inserts that seed the next case.
        Sql("DROP TRIGGER IF EXISTS refuse_instance_INSERT");
        // Matched by the case's text, so renaming that case without changing this line would give
        // it the right key and the expected failure would not come.
        const bool wrongKey = std::string(c.what) == "stored key for someone else";
        const QString text = wrongKey ? ModelKeys().at(1).text : key_.text;
        // Without a stored key the extra text is an empty object, which sends the recovery to the
        // detail endpoint.
        SeedRunning(c.storedKey ? R"({"forwarded_skey":")" + text.toStdString() + R"("})" : std::string("{}"));
        disk_.ClearRecords();
        kernel_.ClearCalls();
        // Queued before the script runs, so a script can still make the domain creation fail
        // instead.
        NextKernelDomain(44);
        c.script();
        const std::vector<std::string> before = Snapshot();
        LogCapture log(dir_.filePath(QStringLiteral("fail.log")));

        const Emission result = Recover();
        EXPECT_EQ(result.signal, "InstanceRecoverFailed");
        EXPECT_EQ(result.notification().code, c.code);
        std::vector<DiskCall> calls = disk_.Calls();
        // Cases that fail on the key have no disk calls at all. In the others the first call is
        // the mount, and what remains after removing it is the undo.
        if (!calls.empty()) {
            EXPECT_EQ(calls.front().op, DiskOp::kMountInstanceVolume);
            calls.erase(calls.begin());
        }
        EXPECT_EQ(calls, c.undo);
        EXPECT_EQ(KernelRemoved(), c.removed);
        // Even the failure at the final save leaves the rows as seeded, so the recovery can be
        // tried again.
        EXPECT_EQ(Snapshot(), before);
        const auto failures = log.withMessage(QStringLiteral("operation failure"));
        ASSERT_EQ(failures.size(), c.failureRecords);
        if (!failures.empty()) {
            EXPECT_EQ(failures[0].field(QStringLiteral("instance_code")), QStringLiteral("I-1"));
            EXPECT_EQ(failures[0].field(QStringLiteral("phase")), QStringLiteral("detail"));
        }
    }
}

}  // namespace
