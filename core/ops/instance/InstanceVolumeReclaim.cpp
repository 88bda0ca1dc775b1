/*
 * Deletes an instance's rows from the database and resets the disk volume behind it. The two
 * record functions each run one transaction, so the instance row and its binding change together
 * or not at all. The reclaim works on the device in order: inspect, unmount, close the mapping,
 * probe, reset. It inspects again after the unmount and after the close, because each of those
 * steps changes what the next may rely on. The binding is dropped last, so a stop at an earlier
 * step leaves it in place for another attempt.
 */
#include "ops/instance/InstanceVolumeReclaim.h"

#include "db/Database.h"
#include "db/InstanceVolumeBindings.h"
#include "ops/Platform.h"
#include "ops/domain/InstanceAuditRows.h"
#include "storage/DiskProvisioner.h"
#include "storage/StorageFiles.h"

#include <optional>
#include <utility>

namespace cdrc {

namespace {

// A caller that only needs the boolean may pass a null `error`; the notification is then dropped.
void Report(Notification* error, Notification notification) {
    if (error) *error = std::move(notification);
}

Notification Error(Notification::NotificationCode code, std::initializer_list<Notification::Param> params = {}) {
    return Notification(code, Notification::kError, params);
}

// Matches on the instance code, not a row id. Both callers run it inside their transaction, where
// a false result makes the whole lambda fail.
bool DeleteInstanceRows(db::Database* database, const std::string& instanceCode) {
    return database->deleteObjects(db::kInstanceTable, db::Col("instance_code") == instanceCode);
}

// Drops the binding once its volume is gone; 322 when that fails.
bool DropBinding(db::Database* database, const std::string& instanceCode, Notification* error) {
    if (db::DeleteInstanceVolumeBinding(database, instanceCode)) return true;
    Report(error, Error(Notification::kDeleteInstanceVolumeBindingFailed));
    return false;
}

}  // namespace

bool DeleteInstanceRecord(db::Database* database, const QString& instanceCode, Notification* error) {
    if (database == nullptr) {
        Report(error, Error(Notification::kDbNotInitialized));
        return false;
    }
    // Only the existence of the row matters here, so the row that was read is thrown away; the
    // read has already put its own reason in `error`.
    if (!ReadInstanceByCode(database, instanceCode, error)) return false;
    const std::string code = instanceCode.toStdString();
    const bool committed = database->runTransaction([&](db::Database&) {
        // The binding goes first and `&&` skips the row delete when that fails; either failure
        // makes the transaction fail.
        return db::DeleteInstanceVolumeBindingUnlessReclaimPending(database, code) &&
               DeleteInstanceRows(database, code);
    });
    if (!committed) Report(error, Error(Notification::kDeleteInstanceRecordFailed));
    return committed;
}

bool QuarantineAndDeleteInstanceRecord(db::Database* database, const db::Instance& row,
                                       std::string* quarantinedVolumeId, Notification* error) {
    // Cleared before any check, so a failed call cannot leave the caller holding an id from an
    // earlier one.
    if (quarantinedVolumeId) quarantinedVolumeId->clear();
    if (database == nullptr || row.instance_code.empty()) {
        Report(error, Error(Notification::kDbNotInitialized));
        return false;
    }
    // Declared outside the lambda because the lambda may fill it from the binding, and both the
    // failure report and the output use it afterwards.
    std::string volumeId = storage::Trim(row.volumn_id);
    const bool committed = database->runTransaction([&](db::Database&) {
        std::optional<db::InstanceVolumeBinding> binding;
        if (!db::ReadInstanceVolumeBinding(database, row.instance_code, &binding)) return false;
        const std::string bound = binding ? storage::Trim(binding->volume_id) : std::string();
        // Two different ids leave it unclear which disk belongs to the instance, so nothing is
        // written. With "a1" in the row and "b2" in the binding the call fails and reports "a1".
        if (!volumeId.empty() && !bound.empty() && volumeId != bound) return false;
        // A row id of blanks trims to empty, so a binding on "b2" then puts "b2" in quarantine.
        // When both are empty there is no volume to keep and the binding is deleted instead.
        if (volumeId.empty()) volumeId = bound;
        const bool bindingKept =
            volumeId.empty() ? db::DeleteInstanceVolumeBinding(database, row.instance_code)
                             : db::QuarantineInstanceVolumeBindingInTransaction(database, row.instance_code, volumeId);
        return bindingKept && DeleteInstanceRows(database, row.instance_code);
    });
    if (!committed) {
        Report(error, Error(Notification::kDeleteInstanceQuarantineFailed,
                            {{QStringLiteral("volume_id"),
                              volumeId.empty() ? QStringLiteral("(none)") : QString::fromStdString(volumeId)}}));
        return false;
    }
    if (quarantinedVolumeId) *quarantinedVolumeId = volumeId;
    return true;
}

bool ReclaimInstanceVolume(const Platform& platform, db::Database* database, const QString& instanceCode,
                           const QString& volumeId, Notification* error) {
    const std::string code = instanceCode.toStdString();
    const std::string volume = volumeId.toStdString();
    // Without a volume id there is no disk to act on. This is reported as a warning, unlike the
    // errors of the later steps, and nothing has been touched.
    if (volume.empty()) {
        Report(error, Notification(Notification::kDeleteInstanceDiskUnbound, Notification::kWarning,
                                   {{QStringLiteral("instance"), instanceCode}}));
        return false;
    }
    storage::DiskProvisioner* disk = platform.Disk();
    std::optional<db::InstanceVolumeBinding> binding;
    if (!db::ReadInstanceVolumeBinding(database, code, &binding)) {
        Report(error, Error(Notification::kLoadInstanceVolumeBindingFailed));
        return false;
    }
    // Stays empty without a binding; the shortcut for a missing volume below then cannot apply.
    const std::string prebindUuid = binding ? storage::Trim(binding->prebind_uuid) : std::string();

    Notification failure;
    // Lets each step report its reason and leave with false in a single return statement.
    auto stop = [&](Notification why) {
        Report(error, std::move(why));
        return false;
    };

    storage::InstanceVolumeState state;
    if (!disk->InspectInstanceVolume(code, volume, false, &state, &failure)) {
        // No encrypted volume was ever made on a disk that still carries its
        // plain pre-bound filesystem: there is nothing to reset.
        std::string prebindDevice;
        // Kept apart from `failure`, so a failed search for the pre-bound disk does not replace
        // the inspection's reason, which is the one reported.
        Notification located;
        if (failure.code == Notification::kStorageInstanceVolumeMissing && !prebindUuid.empty() &&
            disk->LocatePrebindVolume(prebindUuid, &prebindDevice, &located)) {
            return DropBinding(database, code, error);
        }
        return stop(failure);
    }

    storage::MountInfo mount;
    if (!disk->ResolveMapperMount(state.device, &mount, &failure)) return stop(failure);
    if (!mount.mount_point.empty()) {
        // Only the instance's own mount point is ever unmounted here.
        if (mount.mount_point != "/mnt/" + code) {
            // The comparison is exact: for the code "i7" only "/mnt/i7" passes, while
            // "/mnt/i7/data" or "/mnt/i70" stops here with the mapping left open.
            return stop(Error(Notification::kStorageMapperMountedElsewhere,
                              {{QStringLiteral("mapper"), QString::fromStdString(state.mapper)},
                               {QStringLiteral("mount_point"), QString::fromStdString(mount.mount_point)}}));
        }
        if (!disk->UnmountInstanceVolume(mount.mount_point, &failure)) return stop(failure);
    }

    storage::InstanceVolumeState afterUnmount;
    // The first inspection is out of date once the unmount has run, so the mapping to close is
    // taken from a new one. No active mapping means there is nothing to close.
    if (!disk->InspectInstanceVolume(code, volume, false, &afterUnmount, &failure)) return stop(failure);
    if (afterUnmount.mapping_active && !disk->CloseInstanceMapping(afterUnmount.mapping, &failure)) {
        return stop(failure);
    }

    storage::InstanceVolumeState afterClose;
    // Checks that the mapping is really gone instead of relying on the close call's result; the
    // device probed and reset below is also the one reported here.
    if (!disk->InspectInstanceVolume(code, volume, false, &afterClose, &failure)) return stop(failure);
    const QString device = QString::fromStdString(afterClose.device);
    if (afterClose.mapping_active) {
        return stop(Error(Notification::kStorageDeviceStillInUse, {{QStringLiteral("device"), device}}));
    }
    // A closed mapping does not rule out other users of the device. Only a clear idle answer goes
    // on; an unknown state stops like a busy one, since a reset cannot be taken back.
    switch (disk->ProbeDeviceInUse(afterClose.device)) {
    case storage::DeviceFormatSafety::kDeviceIdle: break;
    case storage::DeviceFormatSafety::kDeviceInUse:
        return stop(Error(Notification::kStorageDeviceStillInUse, {{QStringLiteral("device"), device}}));
    default: return stop(Error(Notification::kStorageDeviceFormatStateUnknown, {{QStringLiteral("device"), device}}));
    }
    // The reset has to succeed before the binding goes, or the link between the instance and a
    // volume not yet reset would be lost. If only the drop fails, the result is false although the
    // volume is already reset.
    if (!disk->ResetInstanceVolume(afterClose.device, prebindUuid, &failure)) return stop(failure);
    return DropBinding(database, code, error);
}

}  // namespace cdrc
