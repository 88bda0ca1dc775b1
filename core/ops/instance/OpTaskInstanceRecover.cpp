// Instance recovery after a restart of the program: an instance the database
// records as running gets its volume and kernel domain back. A volume that is
// still mounted from the instance's own mapping is adopted as it is; a
// mount point taken by anything else stops the recovery; otherwise the volume
// is mounted again with the domain key forwarded at start (stored, or fetched
// again), a new kernel domain is created and the instance's approved
// whitelist is replayed into it.

#include "ops/OpTask.h"

#include "db/Database.h"
#include "ops/audit/WhitelistReplay.h"
#include "ops/domain/DomainKeyText.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/formats/InstanceJson.h"
#include "ops/instance/InstanceMountPoint.h"
#include "ops/instance/InstanceVolumePreparation.h"
#include "runtime/Log.h"
#include "storage/DiskProvisioner.h"
#include "storage/InstanceVolumeNames.h"
#include "storage/StorageFiles.h"

namespace cdrc {

namespace {

const QString kInstanceDetailPath = QStringLiteral("/api/instance/detail");

Notification Error(Notification::NotificationCode code) { return Notification(code, Notification::kError); }

}  // namespace

// Runs every check that needs no server first, then splits on who holds the mount point. An
// adopted volume is answered right here; a free mount point leads to FinishRecoverInstance, either
// directly with the stored key or later from the reply to the detail request. Each path ends in
// one InstanceRecovered or InstanceRecoverFailed.
void OpTask::RecoverInstance(const QString& instanceCode, uint32_t operationId) {
    const QString code = instanceCode.trimmed();
    const Operation operation =
        BeginOperation("RecoverInstance", operationId, {{QStringLiteral("instance_code"), code}});
    // Captures by value, because the same handler is also given to PostRequest and may be called
    // after this method has returned.
    auto fail = [this, operationId, code](const Notification& n) { emit InstanceRecoverFailed(operationId, code, n); };
    if (code.isEmpty()) {
        fail(Error(Notification::kRecoverInstanceEmptyInstanceCode));
        return;
    }
    Notification error;
    const std::optional<db::Instance> instance = ReadInstanceByCode(Database(), code, &error);
    if (!instance) {
        fail(error);
        return;
    }
    // Status 3 is the recorded running state; an instance in any other status is refused before
    // its volume or mount point is looked at.
    if (instance->status != 3) {
        fail(Error(Notification::kRecoverInstanceNotRunning));
        return;
    }
    PreparedInstanceVolume prepared;
    if (!PrepareInstanceVolumeForMount(platform_, Database(), code, false, &prepared, &error)) {
        fail(error);
        return;
    }
    // The seed is resolved before the mount point is classified, so a missing domain also fails an
    // instance whose volume is still mounted, although adoption itself does not use the seed.
    const std::optional<DomainWithKeySeed> domain = ReadInstanceDomainKeySeed(
        Database(), context_.user_id, *instance, Notification::kStartInstanceMissingDomain, &error);
    if (!domain) {
        fail(error);
        return;
    }
    const QString seed = domain->seed;

    // The names of a code that the naming rule refuses are empty; such a code
    // never reaches the mount table or the provisioner.
    const std::string mountPoint = storage::MountPointForInstance(code.toStdString());
    const std::string mapperPath = storage::LuksMapperPathForInstance(code.toStdString());
    // The check is called here only for the notification it leaves in error, which tells the
    // caller why the code was refused.
    if (mountPoint.empty() || mapperPath.empty()) {
        storage::CheckInstanceCode(code.toStdString(), &error);
        fail(error);
        return;
    }
    std::string source;
    switch (platform_.ClassifyMountPoint(mountPoint, mapperPath, &source)) {
    // Adoption inspects the volume but mounts nothing, creates no kernel domain and replays no
    // whitelist.
    case MountPointUse::kOwnMapping: {
        const std::string volumeId = storage::Trim(prepared.instance.volumn_id);
        storage::InstanceVolumeState state;
        if (!platform_.Disk()->InspectInstanceVolume(code.toStdString(), volumeId, true, &state, &error)) {
            fail(error);
            return;
        }
        // An unbound volume that passed the inspection is recorded as ready before success is
        // announced. If that write fails, the recovery fails too, though the volume stays mounted.
        // Other phases are left as they are.
        if (prepared.phase == storage::InstanceStoragePhase::kUnboundVolume &&
            !PersistInstanceVolumePhase(Database(), code, volumeId, storage::InstanceStoragePhase::kReady)) {
            fail(Notification(Notification::kStoragePhasePersistenceFailed, Notification::kError,
                              {{QStringLiteral("phase"), QStringLiteral("ready")},
                               {QStringLiteral("device"), QString::fromStdString(state.device)}}));
            return;
        }
        // The id comes from the extra text of the prepared row, so the caller gets the domain
        // recorded earlier.
        emit InstanceRecovered(operationId, code,
                               instance_apply::ParseSarnixDomainId(QString::fromStdString(prepared.instance.extra)));
        return;
    }
    case MountPointUse::kOccupied:
        fail(Notification(Notification::kRecoverInstanceMountConflict, Notification::kError,
                          {{QStringLiteral("mount_point"), QString::fromStdString(mountPoint)},
                           {QStringLiteral("source"), QString::fromStdString(source)}}));
        return;
    // Only a free mount point goes on past the switch; the other two cases return.
    case MountPointUse::kFree: break;
    }

    // A key found in the row is passed on with storeKey false, since it needs no second write.
    const QString storedKey = instance_apply::ParseForwardedSkey(QString::fromStdString(instance->extra));
    if (!storedKey.isEmpty()) {
        FinishRecoverInstance(code, seed, storedKey, false, operationId);
        return;
    }
    // Works on a copy because operation is const; the added phase field tells this request apart
    // from the recovery as a whole.
    Operation detail = operation;
    detail.keyFields.append({QStringLiteral("phase"), QStringLiteral("detail")});
    PostRequest(
        detail, kInstanceDetailPath, {{QStringLiteral("instanceCode"), code}},
        [this, operationId, code, seed, fail](const QJsonObject& root) {
            const QString forwardedKey = ForwardedKeyFromDetailReply(root);
            // A reply without a key ends the recovery before anything is mounted.
            if (forwardedKey.isEmpty()) {
                fail(Error(Notification::kStartInstanceMissingForwardedKey));
                return;
            }
            // Passing true has the fetched key recorded with the mount, so a later recovery can
            // find it in the row and skip the request.
            FinishRecoverInstance(code, seed, forwardedKey, true, operationId);
        },
        fail);
}

// Second half of the recovery, for a free mount point. The order matters: the mount yields the
// volume details and the kernel domain id, which the record and the whitelist replay both need.
void OpTask::FinishRecoverInstance(const QString& instanceCode, const QString& seed,
                                   const QString& encryptedDomainPriKey, bool storeKey, uint32_t operationId) {
    const QString code = instanceCode.trimmed();
    auto fail = [this, operationId, code](const Notification& n) { emit InstanceRecoverFailed(operationId, code, n); };
    Notification error;
    // The row is read only to confirm that it still exists: while the detail request was under
    // way, the instance may have been deleted.
    if (!ReadInstanceByCode(Database(), code, &error)) {
        fail(error);
        return;
    }
    storage::MountedInstanceVolume mounted;
    int32_t kernelDomainId = 0;
    if (!MountInstanceWithForwardedKey(this, code, encryptedDomainPriKey, seed, false, &mounted, &kernelDomainId,
                                       &error)) {
        fail(error);
        return;
    }
    // An empty key stands for nothing new to store: a recovery that used the stored key passes
    // QString(), one that fetched it passes the fetched text.
    if (!RecordMountedInstance(platform_, Database(), code, kernelDomainId, mounted, std::nullopt,
                               storeKey ? encryptedDomainPriKey : QString(), &error)) {
        fail(error);
        return;
    }
    // Comes after the record has succeeded, so no rules are replayed for a domain whose id could
    // not be saved.
    ReapplyInstanceWhitelistToKernel(Database(), Settings(), context_, code, kernelDomainId, this,
                                     platform_.kernel_client);
    LogInfo(QStringLiteral("instance recovered"), {{QStringLiteral("operation"), QStringLiteral("RecoverInstance")},
                                                   {QStringLiteral("operation_id"), QVariant::fromValue(operationId)},
                                                   {QStringLiteral("instance_code"), code},
                                                   {QStringLiteral("sarnix_domain_id"), kernelDomainId}});
    emit InstanceRecovered(operationId, code, kernelDomainId);
}

}  // namespace cdrc
