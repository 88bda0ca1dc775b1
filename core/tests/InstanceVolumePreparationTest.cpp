/*
 * Checks the step that decides whether an instance's stored volume may be mounted, and the steps
 * around it: reserving a volume id on the first bind, recording phase progress, building the mount
 * request and undoing a mount when the kernel domain fails. The database tests put an instance row
 * and, where needed, a binding row in place, call the function, then compare the notification code
 * and what is stored. The rollback tests work on recorded disk and kernel calls instead, so the
 * order of the undo steps can be compared. A last test classifies real mount points of the machine
 * it runs on.
 */
#include "InstanceOpFixture.h"

#include "ops/instance/InstanceMountPoint.h"
#include "ops/instance/InstanceVolumePreparation.h"
#include "storage/MountTable.h"

#include <QFile>
#include <QRegularExpression>

#include <filesystem>

using namespace cdrc;
using cdrc::optest::InstanceOpFixture;
using cdrc::testsupport::DiskCall;
using cdrc::testsupport::DiskOp;
using storage::InstanceStoragePhase;

namespace {

// The functions under test take the code as a QString, while rows and bindings are written with
// the plain literal "I-1"; the two must stay equal or every lookup misses.
const QString kCode = QStringLiteral("I-1");

class InstanceVolumePreparationTest : public InstanceOpFixture {
protected:
    // Prepares I-1; on failure returns the notification's code and `phase`.
    struct Outcome {
        bool ok = false;
        // Starts out default-constructed, so a refused preparation can be recognised by an
        // instance code that is still empty.
        PreparedInstanceVolume prepared;
        Notification error;
    };
    // Builds a fresh Outcome per call, so nothing from an earlier preparation can pass for the
    // result of this one. In the case names below, true goes with "start" and false with
    // "recovery".
    Outcome Prepare(bool allowFirstBind) {
        Outcome out;
        out.ok = PrepareInstanceVolumeForMount(platform_, db(), kCode, allowFirstBind, &out.prepared, &out.error);
        return out;
    }
};

// Covers the decisions that leave the database alone: plain acceptance and refusal. The one
// preparation that writes, a start from a complete prebind_ready binding, would break the snapshot
// comparison here and has its own tests further down.
TEST_F(InstanceVolumePreparationTest, BindingPhasesDecideWhatMayBeMounted) {
    struct Case {
        const char* what;
        const char* instanceVolume;
        // No value means that no binding row is written at all, which is a different case from a
        // binding with empty fields.
        std::optional<db::InstanceVolumeBinding> binding;  // instance code filled in below
        bool allowFirstBind;
        std::optional<InstanceStoragePhase> phase;  // accepted with this phase, or:
        // Compared for refused cases; accepted ones carry `ok` here as a filler.
        Notification::NotificationCode code;
        const char* phaseParam;
    };
    using B = db::InstanceVolumeBinding;
    const Notification::NotificationCode ok = Notification::kEmptyNotification;
    const Notification::NotificationCode invalid = Notification::kInvalidInstanceVolumePhase;
    // The braces of B hold instance code, prebind UUID, volume id and phase. A binding is accepted
    // when its volume id equals the instance's and its phase suits the call: ready in both modes,
    // the two pending phases on a start. Surrounding spaces do not count: in "inner fs pending,
    // start" the binding's " v-1 " matches the instance's "v-1". A ready binding needs no prebind
    // UUID, but two empty volume ids are no match.
    const Case cases[] = {
        {"no binding, no volume id", "", std::nullopt, true, std::nullopt, Notification::kStorageVolumeIdEmpty, ""},
        {"no binding, volume id, start", "v-1", std::nullopt, true, InstanceStoragePhase::kUnboundVolume, ok, ""},
        {"no binding, volume id, recovery", " v-1 ", std::nullopt, false, InstanceStoragePhase::kUnboundVolume, ok, ""},
        {"prebind, recovery", "", B{"", "p-1", "", "prebind_ready"}, false, std::nullopt, invalid, "prebind_ready"},
        {"prebind without uuid", "", B{"", " ", "", "prebind_ready"}, true, std::nullopt, invalid, "prebind_ready"},
        {"prebind, binding has an id", "", B{"", "p-1", "v-1", "prebind_ready"}, true, std::nullopt, invalid,
         "prebind_ready"},
        {"prebind, instance has an id", "v-1", B{"", "p-1", "", "prebind_ready"}, true, std::nullopt, invalid,
         "prebind_ready"},
        {"luks pending, start", "v-1", B{"", "p-1", "v-1", "luks_format_pending"}, true,
         InstanceStoragePhase::kLuksFormatPending, ok, ""},
        {"luks pending, recovery", "v-1", B{"", "p-1", "v-1", "luks_format_pending"}, false, std::nullopt, invalid,
         "luks_format_pending"},
        {"inner fs pending, start", "v-1", B{"", "p-1", " v-1 ", "inner_fs_pending"}, true,
         InstanceStoragePhase::kInnerFsPending, ok, ""},
        {"inner fs pending, recovery", "v-1", B{"", "p-1", "v-1", "inner_fs_pending"}, false, std::nullopt, invalid,
         "inner_fs_pending"},
        {"ready, start", "v-1", B{"", "p-1", "v-1", "ready"}, true, InstanceStoragePhase::kReady, ok, ""},
        {"ready, recovery", "v-1", B{"", "", "v-1", "ready"}, false, InstanceStoragePhase::kReady, ok, ""},
        {"ready, other volume", "v-1", B{"", "p-1", "v-2", "ready"}, true, std::nullopt, invalid, "ready"},
        {"ready, no volume ids", "", B{"", "p-1", "", "ready"}, true, std::nullopt, invalid, "ready"},
        {"reclaim pending", "v-1", B{"", "p-1", "v-1", "reclaim_pending"}, true, std::nullopt, invalid,
         "reclaim_pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases use the same instance code, so a binding left by the previous case would turn
        // a "no binding" case into a different one.
        Sql("DELETE FROM instance");
        Sql("DELETE FROM instance_volume_binding");
        Put(Row("I-1", 1, c.instanceVolume));
        if (c.binding) {
            // The case table is const, so the instance code is filled into a copy.
            db::InstanceVolumeBinding binding = *c.binding;
            binding.instance_code = "I-1";
            Bind(binding.instance_code, binding.prebind_uuid, binding.volume_id, binding.phase);
        }
        // Taken after the rows are in place and compared for accepted and refused cases alike:
        // none of these preparations may change what is stored.
        const std::vector<std::string> before = Snapshot();
        const Outcome out = Prepare(c.allowFirstBind);
        EXPECT_EQ(Snapshot(), before);
        if (c.phase) {
            ASSERT_TRUE(out.ok) << out.error.DefaultText().toStdString();
            EXPECT_EQ(out.prepared.phase, *c.phase);
            EXPECT_EQ(out.prepared.instance.instance_code, "I-1");
            // An instance without a binding must come back without one, because the mount request
            // later takes its prebind UUID from there.
            EXPECT_EQ(out.prepared.binding.has_value(), c.binding.has_value());
        } else {
            ASSERT_FALSE(out.ok);
            EXPECT_EQ(out.prepared.instance.instance_code, "") << "output touched on failure";
            EXPECT_EQ(out.error.code, c.code);
            // The phase parameter belongs to the invalid-phase notification; the empty-volume-id
            // refusal is checked by its code alone.
            if (c.code == invalid) {
                EXPECT_EQ(out.error.params.value(QStringLiteral("phase")).toString(), c.phaseParam);
            }
        }
    }
}

// The phase text must match exactly: "Ready" is refused although "ready" is accepted, and an empty
// phase is shown as "(empty)" so that the message still names something. The calls after the loop
// cover arguments and rows that are missing altogether.
TEST_F(InstanceVolumePreparationTest, UnreadablePhasesAndMissingRowsAreRefused) {
    Put(Row("I-1", 1, "v-1"));
    // The stored text is written directly: the binding functions refuse such phases.
    for (const auto& [stored, shown] : {std::pair{"", "(empty)"}, std::pair{"Ready", "Ready"}}) {
        // Clears the binding of the previous pass, so that the text written next is the one that
        // gets read.
        Sql("DELETE FROM instance_volume_binding");
        Sql(std::string("INSERT INTO instance_volume_binding VALUES('I-1','p-1','v-1','") + stored + "')");
        const Outcome out = Prepare(true);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error.code, Notification::kInvalidInstanceVolumePhase);
        EXPECT_EQ(out.error.params.value(QStringLiteral("phase")).toString(), shown);
    }
    Notification error;
    PreparedInstanceVolume prepared;
    EXPECT_FALSE(PrepareInstanceVolumeForMount(platform_, db(), QStringLiteral("I-9"), true, &prepared, &error));
    EXPECT_EQ(error.code, Notification::kInstanceNotFound);
    EXPECT_FALSE(PrepareInstanceVolumeForMount(platform_, nullptr, kCode, true, &prepared, &error));
    EXPECT_EQ(error.code, Notification::kDbNotInitialized);
    // A null output pointer is refused with the same code as a null database, before anything
    // could be written through it.
    EXPECT_FALSE(PrepareInstanceVolumeForMount(platform_, db(), kCode, true, nullptr, &error));
    EXPECT_EQ(error.code, Notification::kDbNotInitialized);
}

// A start from prebind_ready with a prebind UUID, and no volume id in either the row or the
// binding, is what triggers the first bind. It draws an id, stores it in both places and moves the
// binding to luks_format_pending.
TEST_F(InstanceVolumePreparationTest, FirstBindReservesOneNewIdentityAndKeepsItAfterAFailedMount) {
    Put(Row("I-1", 1, ""));
    Bind("I-1", "p-1", "", "prebind_ready");
    const Outcome first = Prepare(true);
    ASSERT_TRUE(first.ok) << first.error.DefaultText().toStdString();
    const std::string id = first.prepared.instance.volumn_id;
    // Lower-case hexadecimal in groups of 8-4-4-4-12, without the braces that QUuid puts around
    // its default text form.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"))
                    .match(QString::fromStdString(id))
                    .hasMatch())
        << id;
    EXPECT_EQ(first.prepared.phase, InstanceStoragePhase::kLuksFormatPending);
    ASSERT_TRUE(first.prepared.binding);
    EXPECT_EQ(first.prepared.binding->volume_id, id);
    // The id has to agree in three places: the returned instance, the stored row and the binding.
    // If row and binding differed, the next preparation would refuse the volume.
    EXPECT_EQ(Stored("I-1")->volumn_id, id);
    EXPECT_EQ(Stored("I-1")->id, first.prepared.instance.id);
    const auto binding = BindingOf("I-1");
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->volume_id, id);
    EXPECT_EQ(binding->phase, "luks_format_pending");
    // The bind fills in the volume id and the phase, and must leave the prebind UUID as it was.
    EXPECT_EQ(binding->prebind_uuid, "p-1");

    // The next start (after a mount that failed) takes the same identity as it is.
    const Outcome again = Prepare(true);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.prepared.instance.volumn_id, id);
    EXPECT_EQ(again.prepared.phase, InstanceStoragePhase::kLuksFormatPending);
}

// An id is free only if neither another instance's row nor another instance's binding holds it.
// The search gives up after eight draws.
TEST_F(InstanceVolumePreparationTest, CandidatesHeldByOtherInstancesAreSkippedAndEightCollisionsSaveNothing) {
    Put(Row("I-1", 1, ""));
    Bind("I-1", "p-1", "", "prebind_ready");
    // Odd candidates belong to another binding, even ones to another row.
    for (int i = 1; i <= 8; ++i) {
        const std::string taken = "taken-" + std::to_string(i);
        // With i = 1 the binding of OTHER-1 holds taken-1; with i = 2 the row of OTHER-2 holds
        // taken-2. A search that looked in just one of the two tables would accept a taken id by
        // the second draw.
        if (i % 2 == 1) {
            Bind("OTHER-" + std::to_string(i), "p-o" + std::to_string(i), taken, "ready");
        } else {
            Put(Row("OTHER-" + std::to_string(i), 4, taken, "/dev/other"));
        }
    }
    std::vector<std::string> candidates;
    int drawn = 0;
    // Hands out the candidates in order and counts the draws. Both variables are captured by
    // reference, so the list can be replaced and the count reset between the two halves of the
    // test.
    platform_.volume_id_generator = [&] {
        ++drawn;
        return candidates.at(static_cast<size_t>(drawn - 1));
    };

    for (int i = 1; i <= 8; ++i) candidates.push_back("taken-" + std::to_string(i));
    // A ninth candidate that nobody holds: a search that went on past eight would succeed with it
    // instead of failing.
    candidates.push_back("never-drawn");
    const std::vector<std::string> before = Snapshot();
    const Outcome refused = Prepare(true);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.code, Notification::kReserveInstanceVolumeUuidFailed);
    EXPECT_EQ(drawn, 8);
    EXPECT_EQ(Snapshot(), before);

    // Seven collisions, then a free one.
    drawn = 0;
    candidates = {"taken-1", "taken-2", "taken-3", "taken-4", "taken-5", "taken-6", "taken-7", "free-8"};
    const Outcome bound = Prepare(true);
    ASSERT_TRUE(bound.ok) << bound.error.DefaultText().toStdString();
    EXPECT_EQ(bound.prepared.instance.volumn_id, "free-8");
    EXPECT_EQ(BindingOf("I-1")->volume_id, "free-8");
}

// A first bind saves to two tables, and each save has its own error code. Whichever one fails, row
// and binding must both end up as they were, since an id stored in just one of them would block
// later starts.
TEST_F(InstanceVolumePreparationTest, FailedSaveInsideTheFirstBindKeepsItsCodeAndSavesNothing) {
    Put(Row("I-1", 1, ""));
    Bind("I-1", "p-1", "", "prebind_ready");
    const std::vector<std::string> before = Snapshot();
    RefuseOn("instance", "INSERT");
    EXPECT_EQ(Prepare(true).error.code, Notification::kSaveInstanceFailed);
    // The first refusal has to go before the second is set up, or the instance save would fail
    // again and the binding save would not be the one reported.
    Sql("DROP TRIGGER refuse_instance_INSERT");
    RefuseOn("instance_volume_binding", "INSERT");
    EXPECT_EQ(Prepare(true).error.code, Notification::kReserveInstanceVolumeUuidFailed);
    EXPECT_EQ(Snapshot(), before);
}

// Recording a phase is allowed for one step forward or for repeating the phase already stored, and
// only for the volume that both the instance and its binding name. A refusal returns false and
// leaves the binding as it was.
TEST_F(InstanceVolumePreparationTest, PersistPhaseMatrix) {
    struct Case {
        const char* what;
        std::optional<std::string> storedPhase;  // no binding when empty
        std::string bindingVolume;
        std::string requestVolume;
        InstanceStoragePhase phase;
        bool recorded;
        std::optional<std::string> after;  // binding phase afterwards; no binding when empty
    };
    const InstanceStoragePhase inner = InstanceStoragePhase::kInnerFsPending;
    const InstanceStoragePhase ready = InstanceStoragePhase::kReady;
    // Reaching inner_fs_pending is allowed from luks_format_pending or from itself, and ready from
    // inner_fs_pending or from itself. Thus "luks -> ready" is refused for skipping a step and
    // "ready -> inner" for going back. Without a binding, ready is the one phase that can be
    // recorded, and doing so creates the binding.
    const Case cases[] = {
        {"luks -> inner", "luks_format_pending", "v-1", "v-1", inner, true, "inner_fs_pending"},
        {"inner -> inner", "inner_fs_pending", "v-1", "v-1", inner, true, "inner_fs_pending"},
        {"ready -> inner", "ready", "v-1", "v-1", inner, false, "ready"},
        {"prebind -> inner", "prebind_ready", "v-1", "v-1", inner, false, "prebind_ready"},
        {"inner -> ready", "inner_fs_pending", "v-1", "v-1", ready, true, "ready"},
        {"ready -> ready", "ready", "v-1", "v-1", ready, true, "ready"},
        {"luks -> ready", "luks_format_pending", "v-1", "v-1", ready, false, "luks_format_pending"},
        {"reclaim -> ready", "reclaim_pending", "v-1", "v-1", ready, false, "reclaim_pending"},
        {"no binding -> ready", std::nullopt, "", "v-1", ready, true, "ready"},
        {"no binding -> inner", std::nullopt, "", "v-1", inner, false, std::nullopt},
        {"phase 1", "luks_format_pending", "v-1", "v-1", InstanceStoragePhase::kLuksFormatPending, false,
         "luks_format_pending"},
        {"phase 4", std::nullopt, "", "v-1", InstanceStoragePhase::kUnboundVolume, false, std::nullopt},
        {"other volume than the instance's", "inner_fs_pending", "v-1", "v-2", ready, false, "inner_fs_pending"},
        {"no binding, other volume", std::nullopt, "", "v-2", ready, false, std::nullopt},
        {"binding on another volume", "inner_fs_pending", "v-2", "v-1", ready, false, "inner_fs_pending"},
        {"empty volume", "inner_fs_pending", "v-1", "", ready, false, "inner_fs_pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sql("DELETE FROM instance");
        Sql("DELETE FROM instance_volume_binding");
        // The instance holds v-1 in all cases. A request for v-2 therefore fails against the
        // instance, while "binding on another volume" asks for v-1 and fails against the binding.
        Put(Row("I-1", 1, "v-1"));
        if (c.storedPhase) Bind("I-1", "p-1", c.bindingVolume, *c.storedPhase);
        EXPECT_EQ(PersistInstanceVolumePhase(db(), kCode, c.requestVolume, c.phase), c.recorded);
        const auto binding = BindingOf("I-1");
        // Must be fatal: the comparison below dereferences the expected phase, which has no value
        // when no binding is expected.
        ASSERT_EQ(binding.has_value(), c.after.has_value());
        if (binding) {
            EXPECT_EQ(binding->phase, *c.after);
            // A binding created by this call takes the requested volume id, here v-1, and an empty
            // prebind UUID; an existing one keeps both of its values.
            EXPECT_EQ(binding->volume_id, c.storedPhase ? c.bindingVolume : "v-1");
            EXPECT_EQ(binding->prebind_uuid, c.storedPhase ? "p-1" : "");
        }
    }
    EXPECT_FALSE(PersistInstanceVolumePhase(nullptr, kCode, "v-1", InstanceStoragePhase::kReady));
    EXPECT_FALSE(PersistInstanceVolumePhase(db(), QStringLiteral("I-9"), "v-1", InstanceStoragePhase::kReady));
}

// Ties the three steps together: preparation reads the rows, the request carries their values to
// the mount, and the request's callback writes phase progress back to the same binding.
TEST_F(InstanceVolumePreparationTest, MountRequestCarriesThePreparedVolumeAndItsCallbackWritesTheBinding) {
    MakeTask();
    // The padded volume id and partition, and the padded prebind UUID below, must arrive in the
    // request without their spaces.
    db::Instance row = Row("I-1", 1, " v-1 ", " /dev/sdb1 ");
    row.volumn_size = 4096;
    Put(row);
    Bind("I-1", " p-1 ", "v-1", "luks_format_pending");
    PreparedInstanceVolume prepared;
    ASSERT_TRUE(PrepareInstanceVolumeForMount(platform_, db(), kCode, true, &prepared, nullptr));
    storage::MountInstanceVolumeRequest request = BuildMountInstanceVolumeRequest(prepared, task_.get(), kCode, "ab12");
    EXPECT_EQ(request.disk_partition, "/dev/sdb1");
    EXPECT_EQ(request.prebind_uuid, "p-1");
    EXPECT_EQ(request.volume_id, "v-1");
    EXPECT_EQ(request.instance_code, "I-1");
    EXPECT_EQ(request.domain_private_key_hex, "ab12");
    EXPECT_EQ(request.phase, InstanceStoragePhase::kLuksFormatPending);
    EXPECT_EQ(request.volume_size, 4096);
    ASSERT_TRUE(request.persist_phase);
    // The calls depend on each other through the stored binding. The first moves it from
    // luks_format_pending to inner_fs_pending, the second is refused because luks_format_pending
    // cannot be recorded, and the third is allowed only because the first one went through.
    EXPECT_TRUE(request.persist_phase(InstanceStoragePhase::kInnerFsPending));
    EXPECT_EQ(BindingOf("I-1")->phase, "inner_fs_pending");
    EXPECT_FALSE(request.persist_phase(InstanceStoragePhase::kLuksFormatPending));
    EXPECT_TRUE(request.persist_phase(InstanceStoragePhase::kReady));
    EXPECT_EQ(BindingOf("I-1")->phase, "ready");

    // Without a binding the request names no prebind UUID.
    Sql("DELETE FROM instance_volume_binding");
    // Prepares into the same object as before, so the binding from the first preparation has to be
    // cleared; otherwise its p-1 would show up in the new request.
    ASSERT_TRUE(PrepareInstanceVolumeForMount(platform_, db(), kCode, false, &prepared, nullptr));
    request = BuildMountInstanceVolumeRequest(prepared, task_.get(), kCode, "ab12");
    EXPECT_EQ(request.prebind_uuid, "");
    EXPECT_EQ(request.phase, InstanceStoragePhase::kUnboundVolume);
}

// When the kernel domain cannot be created after a successful mount, just the parts this mount
// opened are undone. A mount or mapping that was there before may still be in use and must stay.
TEST_F(InstanceVolumePreparationTest, FailedKernelDomainUndoesOnlyWhatTheMountOpened) {
    struct Case {
        bool mountedNow;
        bool mappedNow;
        std::string mountPoint;
        std::vector<DiskCall> undo;
    };
    // The unmount comes before the closing of the mapping, because a mapping cannot be closed
    // while a filesystem on it is mounted. In the last case mountedNow is true but the mount point
    // is empty: there is no path to unmount, so just the mapping is closed.
    const Case cases[] = {
        {true,
         true,
         "/mnt/I-1",
         {{DiskOp::kUnmountInstanceVolume, {"/mnt/I-1"}}, {DiskOp::kCloseInstanceMapping, {"qv-I-1"}}}},
        {false, true, "/mnt/I-1", {{DiskOp::kCloseInstanceMapping, {"qv-I-1"}}}},
        {true, false, "/mnt/I-1", {{DiskOp::kUnmountInstanceVolume, {"/mnt/I-1"}}}},
        {false, false, "/mnt/I-1", {}},
        {true, true, "", {{DiskOp::kCloseInstanceMapping, {"qv-I-1"}}}},
    };
    storage::MountInstanceVolumeRequest request;
    request.instance_code = "I-1";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mountedNow) + std::to_string(c.mappedNow) + c.mountPoint);
        disk_.ClearRecords();
        kernel_.ClearCalls();
        disk_.mountResult =
            storage::MountedInstanceVolume{c.mountPoint, "qv-I-1", "/dev/sdb1", "v-1", c.mountedNow, c.mappedNow};
        // Applies to the next creation alone, so it is set again for each case.
        FailNextKernelDomain(Notification(Notification::kSarnixPlatformUnsupported, Notification::kError));
        storage::MountedInstanceVolume mounted;
        int32_t id = -1;
        Notification error;
        EXPECT_FALSE(MountInstanceVolumeWithKernelDomain(platform_, request, &mounted, &id, &error));
        EXPECT_EQ(error.code, Notification::kSarnixPlatformUnsupported);
        // The failed attempt is recorded too, which shows that the failure came from the kernel
        // step and not from the mount before it.
        EXPECT_EQ(KernelCreated().size(), 1u);
        std::vector<DiskCall> calls = disk_.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().op, DiskOp::kMountInstanceVolume);
        // With the mount itself removed, what remains is the undo, compared including its order
        // and arguments.
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.undo);
    }

    // A failed mount is left as the provisioner left it.
    disk_.ClearRecords();
    kernel_.ClearCalls();
    disk_.Fail(DiskOp::kMountInstanceVolume,
               Notification(Notification::kStoragePlatformUnsupported, Notification::kError));
    storage::MountedInstanceVolume mounted;
    int32_t id = 0;
    Notification error;
    EXPECT_FALSE(MountInstanceVolumeWithKernelDomain(platform_, request, &mounted, &id, &error));
    EXPECT_EQ(error.code, Notification::kStoragePlatformUnsupported);
    // The failed mount is the single disk call: no unmount or close follows it, and no kernel
    // domain is attempted.
    EXPECT_EQ(disk_.Calls().size(), 1u);
    EXPECT_TRUE(KernelCreated().empty());

    // Kernel domain and volume: the domain goes only when it has an id.
    disk_.ClearRecords();
    const storage::MountedInstanceVolume opened{"/mnt/I-1", "qv-I-1", "", "", true, true};
    // An id of 0 stands for no kernel domain, so no removal is made, yet the volume is still
    // undone. Together with the call for id 12 that gives two unmounts and two closes, but one
    // removal.
    RollbackKernelDomainAndVolume(platform_, 0, opened);
    EXPECT_TRUE(KernelRemoved().empty());
    RollbackKernelDomainAndVolume(platform_, 12, opened);
    EXPECT_EQ(KernelRemoved(), std::vector<int32_t>{12});
    EXPECT_EQ(disk_.CallsOf(DiskOp::kUnmountInstanceVolume).size(), 2u);
    EXPECT_EQ(disk_.CallsOf(DiskOp::kCloseInstanceMapping).size(), 2u);
}

// Runs against the real mount table. A path is free when nothing is mounted there, the instance's
// own when the mount source resolves to the same device as the mapper path, and occupied
// otherwise.
TEST(InstanceMountPointTest, ClassifiesThroughTheMountTable) {
    testsupport::TempDir dir;
    const std::string mapper = dir.filePath(QStringLiteral("mapper")).toStdString();
    // The file has to exist so that the path resolves. The first check of /proc then fails on the
    // comparison itself and not on a missing mapper path.
    testsupport::WriteFile(QString::fromStdString(mapper), "x");
    // A marker that shows a free mount point leaves the source output alone.
    std::string source = "untouched";

    // A folder that is not a mount point, and a path that does not exist.
    EXPECT_EQ(ClassifyInstanceMountPoint(dir.path().toStdString(), mapper, &source), MountPointUse::kFree);
    EXPECT_EQ(ClassifyInstanceMountPoint("/mnt/does-not-exist-here", mapper, &source), MountPointUse::kFree);
    EXPECT_EQ(source, "untouched");

    // /proc is mounted from "proc", which is no device and not the mapping.
    EXPECT_EQ(ClassifyInstanceMountPoint("/proc", mapper, &source), MountPointUse::kOccupied);
    EXPECT_EQ(source, "proc");
    // A mapper path that does not resolve cannot be compared: occupied.
    source.clear();
    EXPECT_EQ(ClassifyInstanceMountPoint("/proc", dir.filePath(QStringLiteral("gone")).toStdString(), &source),
              MountPointUse::kOccupied);
    EXPECT_EQ(source, "proc");

    // A mount from a block device, reached through a symbolic link as a mapper path is.
    for (const storage::MountEntry& entry : storage::ReadMountTable()) {
        std::string device;
        // Entries with another root show just a subfolder of their filesystem, as bind mounts do,
        // and sources such as "proc" give no device path. Neither suits a comparison with a
        // device.
        if (entry.root != "/" || !storage::BuildDevicePathFromMountSource(entry.source, &device)) continue;
        std::string resolved, holder, src;
        // Another mount may lie on top of this one at the same path. The entry is used only if
        // looking up the path leads back to its own source.
        if (!storage::ResolveMountInfoForPath(entry.mount_point, &resolved, &holder, &src) || src != entry.source) {
            continue;
        }
        const std::string link = dir.filePath(QStringLiteral("mapper-link")).toStdString();
        std::filesystem::create_symlink(device, link);
        EXPECT_EQ(ClassifyInstanceMountPoint(entry.mount_point, link, &source), MountPointUse::kOwnMapping)
            << entry.mount_point << " from " << entry.source;
        // One suitable mount is enough. Leaving here also means the link is created once; a second
        // create_symlink at the same path would throw.
        return;
    }
    GTEST_SKIP() << "no filesystem mounted from a block device on this machine";
}

}  // namespace
