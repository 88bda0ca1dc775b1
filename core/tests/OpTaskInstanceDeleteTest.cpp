/*
 * Exercises the deletion of an instance and the reclaim of its volume. A failed temporary instance
 * is removed locally; other deletions ask the server first, then in one transaction remove the row
 * and mark a binding that has a volume as reclaim_pending. After that the kernel domain is removed
 * and the volume reclaimed, and a failure in either step is logged without undoing the deletion.
 * Bindings left in reclaim_pending are retried by a background pass with a growing delay. The
 * fixture's clock, scripted disk answers and log capture are what the tests steer and read.
 */
#include "InstanceOpFixture.h"

#include "LogCapture.h"
#include "ops/instance/InstanceVolumeReclaim.h"
#include "ops/instance/VolumeReclaimBackoff.h"

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::coretest::LogRecord;
using cdrc::optest::Emission;
using cdrc::optest::InstanceOpFixture;
using cdrc::optest::Json;
using cdrc::testsupport::DiskOp;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::InspectionAnswer;
using cdrc::testsupport::SarnixAnswer;
using cdrc::testsupport::SarnixOp;

namespace {

const QString kDelete = QStringLiteral("/api/instance/delete");

Notification Err(Notification::NotificationCode code, std::initializer_list<Notification::Param> params = {}) {
    return Notification(code, Notification::kError, params);
}
const Notification kUnsupported = Err(Notification::kStoragePlatformUnsupported);

// Describes volume v-1 on /dev/vdc. The mapping name fills the third field just while the mapping
// is active, whereas the fourth holds the name in both states.
storage::InstanceVolumeState Mapped(const std::string& code, bool active) {
    return {"v-1", "/dev/vdc", active ? "qv-" + code : "", "qv-" + code, active};
}

// Adds a clock that the tests move by hand, a log capture that lives as long as the fixture, and a
// server that accepts deletions unless a test routes something else.
class OpTaskInstanceDeleteTest : public InstanceOpFixture {
protected:
    void SetUp() override {
        InstanceOpFixture::SetUp();
        if (HasFatalFailure()) return;
        // The clock has to be in the platform before StartTask, so that the task measures its
        // retry delays against now_ and a test can skip half an hour without waiting.
        platform_.clock_ms = [this] { return now_; };
        log_ = std::make_unique<LogCapture>(dir_.filePath(QStringLiteral("delete.log")));
        StartTask();
        server_.Route("POST", kDelete, EnvelopeReply(QJsonValue::Null));
    }
    void TearDown() override {
        // The base is torn down first, so the capture is still in place for anything logged on the
        // way out.
        InstanceOpFixture::TearDown();
        log_.reset();
    }

    Emission Delete(const QString& code) {
        const uint32_t id = ++nextId_;
        task_->DeleteInstance(code, id);
        return OnlyResult(id);
    }
    // Lists the operations in the order the fake disk received them. The order matters: a device
    // must be unmounted and closed before it is reset.
    std::vector<DiskOp> DiskOps() const {
        std::vector<DiskOp> out;
        for (const auto& call : disk_.Calls()) out.push_back(call.op);
        return out;
    }
    // "operation failure" records of one phase.
    std::vector<LogRecord> Failures(const char* phase) const {
        std::vector<LogRecord> out;
        for (const LogRecord& r : log_->withMessage(QStringLiteral("operation failure"))) {
            if (r.field(QStringLiteral("phase")) == QLatin1String(phase)) out.push_back(r);
        }
        return out;
    }

    // Milliseconds. It moves when a test adds to it and at no other time, which makes the exact
    // due time of a retry testable.
    int64_t now_ = 1'000'000;
    std::unique_ptr<LogCapture> log_;
};

// ---------------------------------------------------------------------------
// Which deletions stay local.

TEST_F(OpTaskInstanceDeleteTest, OnlyAFailedTemporaryInstanceIsDeletedWithoutTheServer) {
    // Two conditions must hold together for a local deletion: the exact prefix TMP_ and
    // sync_status 3. Each of the other three cases breaks just one of them and must go through the
    // server.
    struct Case {
        const char* code;
        uint32_t syncStatus;
        bool viaServer;
    } cases[] = {
        {"TMP_I0f1e2d3c", 3, false},
        {"TMP_I0f1e2d3d", 1, true},  // not failed: the server knows it
        {"tmp_I0f1e2d3e", 3, true},  // the prefix is case-sensitive
        {"I-7", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        db::Instance row = Row(c.code, 1, "");
        row.sync_status = c.syncStatus;
        Put(row);
        Bind(c.code, "p-" + std::string(c.code), "", "prebind_ready");
        // Requests add up across the cases, so the count is taken before the deletion and compared
        // as a difference.
        const int before = server_.RequestsTo(kDelete).size();

        const Emission result = Delete(QStringLiteral("  ") + QString::fromLatin1(c.code) + QStringLiteral(" "));
        EXPECT_EQ(result.signal, "InstanceDeleted");
        EXPECT_EQ(result.args.value(1).toString(), QString::fromLatin1(c.code));
        EXPECT_FALSE(Stored(c.code));
        EXPECT_FALSE(BindingOf(c.code)) << "a binding that names no volume goes with the row";
        const auto sent = server_.RequestsTo(kDelete);
        ASSERT_EQ(sent.size(), before + (c.viaServer ? 1 : 0));
        if (c.viaServer) {
            EXPECT_EQ(sent.last().json, QJsonObject({{QStringLiteral("instanceCode"), QString::fromLatin1(c.code)}}));
        }
    }
    EXPECT_TRUE(disk_.Calls().empty());
    // These rows carry no kernel domain id and their bindings name no volume, so a deletion has
    // nothing to do on the disk or in the kernel, whichever way it went.
    EXPECT_EQ(kernel_.CallCount(SarnixOp::kRemoveKernelDomain), 0);
}

TEST_F(OpTaskInstanceDeleteTest, LocalDeletionKeepsAQuarantinedBindingForTheBackgroundPass) {
    // The row is a failed temporary one, yet it has a volume whose reclaim is already due.
    // Dropping the binding with the row would lose the last record that the volume needs a reset.
    db::Instance row = Row("TMP_Iab", 1, "v-9");
    row.sync_status = 3;
    Put(row);
    Bind("TMP_Iab", "p-9", "v-9", "reclaim_pending");

    ASSERT_EQ(Delete(QStringLiteral("TMP_Iab")).signal, "InstanceDeleted");
    EXPECT_FALSE(Stored("TMP_Iab"));
    ASSERT_TRUE(BindingOf("TMP_Iab"));
    EXPECT_EQ(BindingOf("TMP_Iab")->phase, "reclaim_pending");
    EXPECT_TRUE(disk_.Calls().empty()) << "a local deletion touches no disk";

    // A binding that has not failed before is due at once, so the pass needs no change of the
    // clock.
    task_->RetryPendingVolumeReclaims();
    EXPECT_FALSE(BindingOf("TMP_Iab")) << "the next pass reclaims the volume";
    ASSERT_EQ(disk_.CallsOf(DiskOp::kResetInstanceVolume).size(), 1u);
    // The reset receives the device reported by the inspection and the prebind uuid p-9, not the
    // volume id v-9. With no scripted answer the fake names the device after the instance.
    EXPECT_EQ(disk_.CallsOf(DiskOp::kResetInstanceVolume)[0].args,
              (std::vector<std::string>{"/dev/fake-TMP_Iab", "p-9"}));
}

TEST_F(OpTaskInstanceDeleteTest, InputAndLocalFailuresChangeNothing) {
    db::Instance row = Row("TMP_Ibad", 1, "");
    row.sync_status = 3;
    Put(row);
    Bind("TMP_Ibad", "p", "", "damaged");
    Put(Row("I-2", 1, ""));
    // One snapshot covers all four failures below, so none of them may leave a trace in the
    // tables.
    const std::vector<std::string> before = Snapshot();

    EXPECT_EQ(Delete(QStringLiteral(" \t")).notification().code, Notification::kDeleteInstanceEmptyInstanceCode);
    EXPECT_EQ(Delete(QStringLiteral("I-missing")).notification().code, Notification::kInstanceNotFound);
    // An unreadable phase aborts the local transaction: the row stays too.
    EXPECT_EQ(Delete(QStringLiteral("TMP_Ibad")).notification().code, Notification::kDeleteInstanceRecordFailed);
    // The server refuses: nothing local changes, the refusal is logged once.
    server_.Route("POST", kDelete, EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("no")));
    const Emission refused = Delete(QStringLiteral("I-2"));
    EXPECT_EQ(refused.signal, "InstanceDeleteFailed");
    EXPECT_EQ(refused.notification().code, Notification::kFailedResultCode);
    const auto failures = log_->withMessage(QStringLiteral("operation failure"));
    // Four deletions failed but there is one record: the two input errors and the failed local
    // transaction are reported to the caller without an "operation failure" entry.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field(QStringLiteral("instance_code")), QStringLiteral("I-2"));

    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(disk_.Calls().empty());
}

// ---------------------------------------------------------------------------
// Server first, then one transaction, then kernel domain and reclaim.

TEST_F(OpTaskInstanceDeleteTest, AcceptedDeletionQuarantinesRemovesTheKernelDomainAndReclaims) {
    // The volume id is padded in the row and plain in the binding. The two must be compared
    // trimmed, or the quarantine would take them for different volumes.
    db::Instance row = Row("I-1", 3, " v-1 ");
    row.extra = R"({"sarnix_domain_id":5})";
    Put(row);
    Bind("I-1", "p-1", "v-1", "ready");
    // Mounted at its own mount point and mapped: unmount, close, then reset.
    disk_.inspections = {
        {true, Mapped("I-1", true), {}}, {true, Mapped("I-1", true), {}}, {true, Mapped("I-1", false), {}}};
    // /mnt/I-1 is the mount point that belongs to this instance. A mount anywhere else would stop
    // the reclaim before the unmount.
    disk_.mapperMounts["/dev/vdc"] = storage::MountInfo{"/dev/mapper/qv-I-1", "/mnt/I-1", "ext4", ""};

    ASSERT_EQ(Delete(QStringLiteral("I-1")).signal, "InstanceDeleted");
    EXPECT_FALSE(Stored("I-1"));
    EXPECT_FALSE(BindingOf("I-1"));
    EXPECT_EQ(KernelRemoved(), std::vector<int32_t>{5});
    // The volume is inspected anew after the unmount and again after the close, because each step
    // changes its state. The second answer still shows an active mapping, which calls for the
    // close; the third shows it gone, which allows the probe and then the reset.
    EXPECT_EQ(DiskOps(), (std::vector<DiskOp>{DiskOp::kInspectInstanceVolume, DiskOp::kResolveMapperMount,
                                              DiskOp::kUnmountInstanceVolume, DiskOp::kInspectInstanceVolume,
                                              DiskOp::kCloseInstanceMapping, DiskOp::kInspectInstanceVolume,
                                              DiskOp::kProbeDeviceInUse, DiskOp::kResetInstanceVolume}));
    EXPECT_EQ(disk_.CallsOf(DiskOp::kInspectInstanceVolume)[0].args, (std::vector<std::string>{"I-1", "v-1", "false"}));
    EXPECT_EQ(disk_.CallsOf(DiskOp::kUnmountInstanceVolume)[0].args, std::vector<std::string>{"/mnt/I-1"});
    EXPECT_EQ(disk_.CallsOf(DiskOp::kCloseInstanceMapping)[0].args, std::vector<std::string>{"qv-I-1"});
    // The disk gets its prebind uuid back, so it returns to the state it had before the instance
    // used it and can be found by that uuid again.
    EXPECT_EQ(disk_.CallsOf(DiskOp::kResetInstanceVolume)[0].args, (std::vector<std::string>{"/dev/vdc", "p-1"}));
    EXPECT_TRUE(log_->withMessage(QStringLiteral("operation failure")).empty());
}

// The volume may be known to the row, to the binding, to both or to neither. One source is enough
// and is adopted trimmed; if both exist they must agree, and no other instance may hold the same
// volume.
TEST_F(OpTaskInstanceDeleteTest, TheQuarantineAdoptsOrChecksTheVolumeId) {
    struct Case {
        const char* name;
        std::string rowVolume;
        std::optional<db::InstanceVolumeBinding> binding;
        std::optional<db::InstanceVolumeBinding> otherBinding;
        // Expected: the failure code (0 for InstanceDeleted) and, after a
        // deletion, the quarantined volume (empty: no binding is left).
        Notification::NotificationCode failure;
        std::string volumeParam;
        std::string quarantined;
    } cases[] = {
        {"binding volume adopted", "", db::InstanceVolumeBinding{"I-1", "p-1", " v-b ", "ready"}, std::nullopt,
         Notification::kEmptyNotification, "", "v-b"},
        {"row volume quarantined in a new binding", " v-r ", std::nullopt, std::nullopt,
         Notification::kEmptyNotification, "", "v-r"},
        {"no volume anywhere", "", db::InstanceVolumeBinding{"I-1", "p-1", "", "prebind_ready"}, std::nullopt,
         Notification::kEmptyNotification, "", ""},
        {"row and binding disagree", "v-r", db::InstanceVolumeBinding{"I-1", "p-1", "v-b", "ready"}, std::nullopt,
         Notification::kDeleteInstanceQuarantineFailed, "v-r", ""},
        {"another instance holds the volume", "v-r", std::nullopt,
         db::InstanceVolumeBinding{"I-other", "p-o", "v-r", "ready"}, Notification::kDeleteInstanceQuarantineFailed,
         "v-r", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Quarantined bindings and those of failed cases outlive their round, so they are removed
        // before the next one is seeded.
        Sql("DELETE FROM instance_volume_binding");
        Put(Row("I-1", 3, c.rowVolume));
        if (c.binding) Bind(c.binding->instance_code, c.binding->prebind_uuid, c.binding->volume_id, c.binding->phase);
        if (c.otherBinding) {
            Bind(c.otherBinding->instance_code, c.otherBinding->prebind_uuid, c.otherBinding->volume_id,
                 c.otherBinding->phase);
        }
        // Reclaims fail at once, so a quarantined binding can be seen.
        disk_.inspections = {{false, {}, kUnsupported}};
        // The answers were assigned anew just above, so one left unused by a case with nothing to
        // reclaim does not carry over. The call records are cleared for the same reason.
        disk_.ClearRecords();
        const std::vector<std::string> before = Snapshot();

        const Emission result = Delete(QStringLiteral("I-1"));
        if (c.failure != Notification::kEmptyNotification) {
            EXPECT_EQ(result.signal, "InstanceDeleteFailed");
            EXPECT_EQ(result.notification().code, c.failure);
            // The failure names the volume from the row: v-r, not the binding's v-b.
            EXPECT_EQ(result.notification().params.value(QStringLiteral("volume_id")).toString().toStdString(),
                      c.volumeParam);
            // The server has already accepted the deletion at this point. Since the row stays, the
            // deletion can be asked for again.
            EXPECT_EQ(Snapshot(), before) << "the transaction changed nothing";
            EXPECT_TRUE(disk_.Calls().empty());
            continue;
        }
        EXPECT_EQ(result.signal, "InstanceDeleted");
        EXPECT_FALSE(Stored("I-1"));
        const auto binding = BindingOf("I-1");
        if (c.quarantined.empty()) {
            EXPECT_FALSE(binding);
            EXPECT_TRUE(disk_.Calls().empty()) << "nothing to reclaim";
            continue;
        }
        ASSERT_TRUE(binding);
        EXPECT_EQ(binding->phase, "reclaim_pending");
        EXPECT_EQ(binding->volume_id, c.quarantined);
        // In the second case no binding existed, so the quarantine had to create one. It must come
        // with a prebind uuid, as the reset needs one to give to the disk.
        EXPECT_FALSE(binding->prebind_uuid.empty());
        ASSERT_EQ(disk_.CallsOf(DiskOp::kInspectInstanceVolume).size(), 1u);
        EXPECT_EQ(disk_.CallsOf(DiskOp::kInspectInstanceVolume)[0].args[1], c.quarantined);
    }
}

TEST_F(OpTaskInstanceDeleteTest, KernelAndReclaimFailuresAreLoggedAndTheDeletionStands) {
    db::Instance row = Row("I-1", 3, "v-1");
    // The domain id is text here and a number in the earlier test. Both forms must give 5, as the
    // removal check at the end confirms.
    row.extra = R"({"sarnix_domain_id":"5"})";
    Put(row);
    kernel_.Enqueue(SarnixOp::kRemoveKernelDomain, SarnixAnswer::Fail(Notification::kSarnixPlatformUnsupported));
    disk_.inspections = {{false, {}, kUnsupported}};

    // Delete() increments nextId_ before it uses it, so this is the id that the coming operation
    // will have and that the log must show.
    const uint32_t id = nextId_ + 1;
    ASSERT_EQ(Delete(QStringLiteral("I-1")).signal, "InstanceDeleted");
    EXPECT_FALSE(Stored("I-1"));
    ASSERT_TRUE(BindingOf("I-1"));
    EXPECT_EQ(BindingOf("I-1")->phase, "reclaim_pending") << "left for the background pass";

    // The kernel failure does not stop the reclaim: each step leaves its own record under its own
    // phase, and the caller still sees InstanceDeleted.
    const auto kernel = Failures("remove-domain");
    ASSERT_EQ(kernel.size(), 1u);
    EXPECT_EQ(kernel[0].field(QStringLiteral("code")).toInt(), Notification::kSarnixPlatformUnsupported);
    EXPECT_EQ(kernel[0].field(QStringLiteral("operation")), QStringLiteral("DeleteInstance"));
    EXPECT_EQ(kernel[0].field(QStringLiteral("operation_id")).toUInt(), id);
    EXPECT_EQ(kernel[0].field(QStringLiteral("instance_code")), QStringLiteral("I-1"));
    const auto reclaim = Failures("local-reclaim-deferred");
    ASSERT_EQ(reclaim.size(), 1u);
    EXPECT_EQ(reclaim[0].field(QStringLiteral("code")).toInt(), Notification::kStoragePlatformUnsupported);

    // A kernel domain id of 0 skips the kernel step.
    Put(Row("I-2", 3, ""));
    ASSERT_EQ(Delete(QStringLiteral("I-2")).signal, "InstanceDeleted");
    // The list still holds the one attempt for I-1, which was recorded although it failed. I-2 has
    // added nothing.
    EXPECT_EQ(KernelRemoved(), std::vector<int32_t>{5});
}

TEST_F(OpTaskInstanceDeleteTest, RowGoneBeforeTheServerAnsweredReclaimsOnlyAQuarantinedBinding) {
    struct Case {
        const char* name;
        std::optional<std::string> phase;  // no binding when empty
        Notification::NotificationCode failure;
        const char* phaseParam;
    } cases[] = {
        {"quarantined", "reclaim_pending", Notification::kEmptyNotification, ""},
        {"no binding", std::nullopt, Notification::kEmptyNotification, ""},
        {"ready", "ready", Notification::kInvalidInstanceVolumePhase, "ready"},
        {"empty phase", "", Notification::kInvalidInstanceVolumePhase, "(empty)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(Row("I-1", 3, "v-1"));
        disk_.ClearRecords();
        const uint32_t id = ++nextId_;
        // Called directly, since the test must act between sending and answering. The answer is
        // handled when OnlyResult waits for it, so the row is already gone by then.
        task_->DeleteInstance(QStringLiteral("I-1"), id);
        // The row goes (another deletion) while the request is in flight.
        Sql("DELETE FROM instance WHERE instance_code = 'I-1'");
        if (c.phase) Bind("I-1", "p-1", "v-1", *c.phase);
        const Emission result = OnlyResult(id);
        // With the row gone, the binding's phase is the sole proof that the volume was given up.
        // Any phase but reclaim_pending could belong to an instance still in use, so the deletion
        // fails and the binding is kept.
        if (c.failure != Notification::kEmptyNotification) {
            EXPECT_EQ(result.signal, "InstanceDeleteFailed");
            EXPECT_EQ(result.notification().code, c.failure);
            // An empty phase is reported as "(empty)", so that the message does not end in a
            // blank.
            EXPECT_EQ(result.notification().params.value(QStringLiteral("phase")).toString(),
                      QString::fromLatin1(c.phaseParam));
            EXPECT_TRUE(BindingOf("I-1"));
        } else {
            EXPECT_EQ(result.signal, "InstanceDeleted");
            EXPECT_FALSE(BindingOf("I-1"));
            // Without a binding there is no volume to reclaim and the deletion simply succeeds,
            // with no reset.
            EXPECT_EQ(disk_.CallsOf(DiskOp::kResetInstanceVolume).size(), c.phase ? 1u : 0u);
        }
        Sql("DELETE FROM instance_volume_binding");
    }
}

// ---------------------------------------------------------------------------
// One reclaim, step by step.

TEST_F(OpTaskInstanceDeleteTest, ReclaimStopsAtTheFirstUnsafeStep) {
    const Notification missing = Err(
        Notification::kStorageInstanceVolumeMissing,
        {{QStringLiteral("volume_id"), QStringLiteral("v-1")}, {QStringLiteral("path"), QStringLiteral("/dev/vdc")}});
    const Notification resetFailed = Err(Notification::kStorageMkfsFailed,
                                         {{QStringLiteral("exit_code"), 1}, {QStringLiteral("output"), QString()}});
    using Ops = std::vector<DiskOp>;
    // Short names keep the expected sequences readable. A run on an idle volume is I, M, I, I, P,
    // R: U is left out when nothing is mounted and C when the mapping is inactive, but the
    // inspections that follow these two steps take place all the same.
    const DiskOp I = DiskOp::kInspectInstanceVolume, M = DiskOp::kResolveMapperMount,
                 U = DiskOp::kUnmountInstanceVolume, C = DiskOp::kCloseInstanceMapping, P = DiskOp::kProbeDeviceInUse,
                 R = DiskOp::kResetInstanceVolume, L = DiskOp::kLocatePrebindVolume;
    struct Case {
        const char* name;
        std::string prebind;
        std::function<void(testsupport::FakeDiskProvisioner&)> script;
        bool refuseBindingDelete;
        Notification::NotificationCode expected;  // kEmptyNotification: reclaimed
        Ops ops;
    } cases[] = {
        {"idle and unmounted", "p-1", [](auto&) {}, false, Notification::kEmptyNotification, Ops{I, M, I, I, P, R}},
        {"missing volume on a still plain pre-bound disk", "p-1",
         [&](auto& d) {
             // The volume is gone but the disk is found by its prebind uuid, so it is already in
             // the state a reset would produce. The reclaim counts as done and formats nothing.
             d.inspections = {{false, {}, missing}};
         },
         false, Notification::kEmptyNotification, Ops{I, L}},
        {"missing volume without a pre-bind UUID", " ",
         [&](auto& d) {
             // The prebind uuid is a single space and counts as absent. There is nothing to search
             // for, so the locate step is skipped and the missing volume is reported.
             d.inspections = {{false, {}, missing}};
         },
         false, Notification::kStorageInstanceVolumeMissing, Ops{I}},
        {"missing volume, pre-bound disk not found", "p-1",
         [&](auto& d) {
             // When the search fails as well, the caller gets the first error, the missing volume,
             // and not the one from the search.
             d.inspections = {{false, {}, missing}};
             d.Fail(DiskOp::kLocatePrebindVolume, Err(Notification::kStoragePrebindVolumeMissing,
                                                      {{QStringLiteral("prebind_uuid"), QStringLiteral("p-1")},
                                                       {QStringLiteral("path"), QString()}}));
         },
         false, Notification::kStorageInstanceVolumeMissing, Ops{I, L}},
        {"inspection fails", "p-1",
         [&](auto& d) {
             d.inspections = {{false, {}, kUnsupported}};
         },
         false, Notification::kStoragePlatformUnsupported, Ops{I}},
        {"mounted at another instance's mount point", "p-1",
         [](auto& d) {
             // /mnt/I-10 begins with /mnt/I-1. Testing for a prefix would take it for the
             // instance's own mount point and unmount another instance, so the whole path has to
             // match.
             d.mapperMounts["/dev/fake-I-1"] = storage::MountInfo{"", "/mnt/I-10", "", ""};
         },
         false, Notification::kStorageMapperMountedElsewhere, Ops{I, M}},
        {"unmount fails", "p-1",
         [&](auto& d) {
             d.mapperMounts["/dev/fake-I-1"] = storage::MountInfo{"", "/mnt/I-1", "", ""};
             d.Fail(DiskOp::kUnmountInstanceVolume, kUnsupported);
         },
         false, Notification::kStoragePlatformUnsupported, Ops{I, M, U}},
        {"still mapped after close", "p-1",
         [](auto& d) {
             // The mapping is inactive at first, active after the mount check and still active
             // after the close. The reclaim relies on the latest inspection each time and stops
             // before it probes the device.
             d.inspections = {
                 {true, Mapped("I-1", false), {}}, {true, Mapped("I-1", true), {}}, {true, Mapped("I-1", true), {}}};
         },
         false, Notification::kStorageDeviceStillInUse, Ops{I, M, I, C, I}},
        {"device in use", "p-1", [](auto& d) { d.probes = {storage::kDeviceInUse}; }, false,
         Notification::kStorageDeviceStillInUse, Ops{I, M, I, I, P}},
        {"device state unknown", "p-1", [](auto& d) { d.probes = {storage::kDeviceStateUnknown}; }, false,
         Notification::kStorageDeviceFormatStateUnknown, Ops{I, M, I, I, P}},
        {"reset fails", "p-1", [&](auto& d) { d.Fail(DiskOp::kResetInstanceVolume, resetFailed); }, false,
         Notification::kStorageMkfsFailed, Ops{I, M, I, I, P, R}},
        {"binding cannot be deleted", "p-1", [](auto&) {}, true, Notification::kDeleteInstanceVolumeBindingFailed,
         Ops{I, M, I, I, P, R}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh disk for each case, so no scripted answer or recorded call carries over. An
        // empty script leaves the fake's defaults, which describe an idle volume on /dev/fake-I-1.
        testsupport::FakeDiskProvisioner disk;
        Platform platform;
        platform.disk_provisioner = &disk;
        Bind("I-1", c.prebind, "v-1", "reclaim_pending");
        c.script(disk);
        // The trigger strikes at the very last step, after the reset. The binding then survives a
        // volume that is already reset, and a later pass goes through the steps again.
        if (c.refuseBindingDelete) RefuseOn("instance_volume_binding", "DELETE");

        Notification error;
        const bool reclaimed =
            ReclaimInstanceVolume(platform, db(), QStringLiteral("I-1"), QStringLiteral("v-1"), &error);
        EXPECT_EQ(reclaimed, c.expected == Notification::kEmptyNotification);
        std::vector<DiskOp> ops;
        for (const auto& call : disk.Calls()) ops.push_back(call.op);
        EXPECT_EQ(ops, c.ops);
        // The trigger would also refuse the cleanup at the end of this round, so it is dropped
        // before that.
        if (c.refuseBindingDelete) Sql("DROP TRIGGER refuse_instance_volume_binding_DELETE");
        if (reclaimed) {
            EXPECT_FALSE(BindingOf("I-1"));
            continue;
        }
        EXPECT_EQ(error.code, c.expected);
        ASSERT_TRUE(BindingOf("I-1")) << "a failed reclaim leaves the binding";
        EXPECT_EQ(BindingOf("I-1")->phase, "reclaim_pending");
        if (c.expected == Notification::kStorageDeviceStillInUse ||
            c.expected == Notification::kStorageDeviceFormatStateUnknown) {
            // The last operation tells where the device name came from. After a probe it is the
            // fake's default device; in the case that ends on an inspection it is /dev/vdc from
            // Mapped().
            EXPECT_EQ(error.params.value(QStringLiteral("device")).toString(),
                      QString::fromStdString(disk.Calls().back().op == P ? "/dev/fake-I-1" : "/dev/vdc"));
        }
        if (c.expected == Notification::kStorageMapperMountedElsewhere) {
            EXPECT_EQ(error.params.value(QStringLiteral("mount_point")).toString(), QStringLiteral("/mnt/I-10"));
            EXPECT_EQ(error.params.value(QStringLiteral("mapper")).toString(), QStringLiteral("/dev/mapper/qv-I-1"));
        }
        Sql("DELETE FROM instance_volume_binding");
    }

    // Without a volume id the disk is not touched.
    Bind("I-1", "p-1", "", "reclaim_pending");
    Notification error;
    // This is reported as a warning and not an error, since the disk can't be identified and no
    // step on it was tried.
    EXPECT_FALSE(ReclaimInstanceVolume(platform_, db(), QStringLiteral("I-1"), QString(), &error));
    EXPECT_EQ(error.code, Notification::kDeleteInstanceDiskUnbound);
    EXPECT_EQ(error.type, Notification::kWarning);
    EXPECT_EQ(error.params.value(QStringLiteral("instance")).toString(), QStringLiteral("I-1"));
    EXPECT_TRUE(disk_.Calls().empty());
}

// ---------------------------------------------------------------------------
// The background pass.

TEST_F(OpTaskInstanceDeleteTest, BackgroundPassBacksOffUntilTheVolumeIsReclaimed) {
    // A disk that answers every attempt with 225, as the built-in provisioner
    // does, for the eight attempts below.
    disk_.inspections.assign(8, testsupport::InspectionAnswer{false, {}, kUnsupported});
    // The volume id is stored with spaces and must show up trimmed in the log records below.
    Bind("I-9", "p-9", " v-9 ", "reclaim_pending");
    log_->clear();

    const int64_t start = now_;
    // The delay is 30 s, doubled per failed attempt: the sixth gives 30000 * 32 = 960000 ms. The
    // seventh would give 1920000 ms but is capped at 1800000, half an hour, and the eighth stays
    // there.
    const int64_t expectedDelays[] = {30000, 60000, 120000, 240000, 480000, 960000, 1800000, 1800000};
    int attempt = 0;
    for (const int64_t delay : expectedDelays) {
        ++attempt;
        SCOPED_TRACE(attempt);
        task_->RetryPendingVolumeReclaims();
        auto retries = Failures("automatic-retry");
        ASSERT_EQ(retries.size(), 1u);
        const LogRecord& r = retries[0];
        EXPECT_EQ(r.field(QStringLiteral("operation")), QStringLiteral("ReclaimInstanceVolume"));
        // No caller asked for this work, so there is no operation to name and the id is 0.
        EXPECT_EQ(r.field(QStringLiteral("operation_id")).toUInt(), 0u);
        EXPECT_EQ(r.field(QStringLiteral("instance_code")), QStringLiteral("I-9"));
        EXPECT_EQ(r.field(QStringLiteral("volume_id")), QStringLiteral("v-9"));
        EXPECT_EQ(r.field(QStringLiteral("attempt")).toInt(), attempt);
        EXPECT_EQ(r.field(QStringLiteral("retry_in_ms")).toLongLong(), delay);
        EXPECT_EQ(r.field(QStringLiteral("code")).toInt(), Notification::kStoragePlatformUnsupported);
        // Clearing here makes the next check strict: a pass that comes too early must log nothing
        // at all, not merely no retry.
        log_->clear();
        // Not due one millisecond early; due exactly at the retry time.
        now_ += delay - 1;
        task_->RetryPendingVolumeReclaims();
        EXPECT_TRUE(log_->records().empty());
        now_ += 1;
    }
    // The sum is 5490000 ms, 91.5 minutes. The clock moved by exactly the announced delays, so it
    // now stands at the moment the ninth attempt is due.
    EXPECT_EQ(now_ - start, 30000 + 60000 + 120000 + 240000 + 480000 + 960000 + 1800000 + 1800000);

    // Once the disk answers, the next due pass reclaims the volume.
    ASSERT_TRUE(disk_.inspections.empty());
    // The eight scripted failures are used up, so the fake falls back to its idle answer and the
    // same pass that failed before now succeeds.
    task_->RetryPendingVolumeReclaims();
    EXPECT_FALSE(BindingOf("I-9"));
    EXPECT_EQ(disk_.CallsOf(DiskOp::kResetInstanceVolume).size(), 1u);
    EXPECT_TRUE(Failures("automatic-retry").empty());

    // A new quarantine of the same code starts without back-off.
    Bind("I-9", "p-9", "v-9", "reclaim_pending");
    disk_.inspections = {{false, {}, kUnsupported}};
    task_->RetryPendingVolumeReclaims();
    ASSERT_EQ(Failures("automatic-retry").size(), 1u);
    // Success must erase the back-off kept for this code. Had it survived, the pass would have
    // skipped the new binding or counted on to attempt 9.
    EXPECT_EQ(Failures("automatic-retry")[0].field(QStringLiteral("attempt")).toInt(), 1);
}

TEST_F(OpTaskInstanceDeleteTest, BackgroundPassLeavesALiveInstanceAndForgetsVanishedBindings) {
    // A row and a reclaim_pending binding for the same code contradict each other. The row wins:
    // the volume may be in use, so resetting it could destroy live data.
    Put(Row("I-live", 3, "v-l"));
    Bind("I-live", "p-l", "v-l", "reclaim_pending");
    Bind("I-gone", "p-g", "v-g", "reclaim_pending");
    // A single failing answer is enough, because I-gone alone is inspected. It uses the answer up
    // and enters back-off, while I-live is put off before the disk is asked.
    disk_.inspections = {{false, {}, kUnsupported}};
    log_->clear();

    task_->RetryPendingVolumeReclaims();
    const auto live = Failures("live-instance-present");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].field(QStringLiteral("instance_code")), QStringLiteral("I-live"));
    EXPECT_EQ(live[0].field(QStringLiteral("code")).toInt(), Notification::kDeleteInstanceQuarantineFailed);
    // The conflict is handled like a failed attempt, with the same first delay of 30 seconds, so
    // it isn't logged anew on each pass.
    EXPECT_EQ(live[0].field(QStringLiteral("retry_in_ms")).toLongLong(), 30000);
    for (const auto& call : disk_.CallsOf(DiskOp::kInspectInstanceVolume)) {
        EXPECT_EQ(call.args[0], "I-gone") << "a live instance's volume is never touched";
    }
    ASSERT_TRUE(BindingOf("I-live"));
    ASSERT_TRUE(BindingOf("I-gone"));

    // Both bindings vanish by other means and come back: the pass that no
    // longer listed them dropped their back-off, so they are due at once.
    Sql("DELETE FROM instance_volume_binding");
    // One second is far less than the 30 seconds that both bindings still had to wait. If the old
    // back-off were kept, the later pass would skip them.
    now_ += 1000;
    task_->RetryPendingVolumeReclaims();
    Bind("I-live", "p-l", "v-l", "reclaim_pending");
    Bind("I-gone", "p-g", "v-g", "reclaim_pending");
    log_->clear();
    disk_.ClearRecords();
    task_->RetryPendingVolumeReclaims();
    EXPECT_EQ(Failures("live-instance-present").size(), 1u);
    // The count starts again at 1, which shows that the state was dropped and not just found to be
    // due.
    EXPECT_EQ(Failures("live-instance-present")[0].field(QStringLiteral("attempt")).toInt(), 1);
    EXPECT_FALSE(BindingOf("I-gone")) << "reclaimed without waiting for the old back-off";
}

TEST_F(OpTaskInstanceDeleteTest, InitializeRunsAPassAtOnce) {
    // The fixture's task has been running since SetUp, so it is stopped first. The binding is then
    // written while no task runs, as if left over from an earlier run.
    task_->Shutdown();
    Bind("I-old", "p-o", "v-o", "reclaim_pending");
    MakeTask();
    // No call to RetryPendingVolumeReclaims follows, so the reclaim seen below can come from
    // Initialize alone.
    task_->Initialize();
    EXPECT_FALSE(BindingOf("I-old"));
    EXPECT_EQ(disk_.CallsOf(DiskOp::kResetInstanceVolume).size(), 1u);
}

}  // namespace
