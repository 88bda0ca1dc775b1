#pragma once

// The volume steps shared by instance start and recovery: checking and, on
// a first start, reserving the volume identity; the mount request with its
// phase callback; mounting and creating the kernel domain; and undoing
// exactly what one attempt opened. Engine thread only; private to the
// operations.

#include "cdrc/Notification.h"
#include "db/Records.h"
#include "storage/DiskProvisioner.h"
#include "storage/InstanceStoragePhase.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace cdrc {

class OpTask;
struct Platform;

namespace db {
class Database;
}

struct PreparedInstanceVolume {
    db::Instance instance;                             // after the first bind, when one took place
    std::optional<db::InstanceVolumeBinding> binding;  // empty when the instance has none
    storage::InstanceStoragePhase phase = storage::InstanceStoragePhase::kUnboundVolume;
};

// Reads the instance and its binding and decides the phase the mount starts
// from. With `allowFirstBind` (start) a binding in "prebind_ready" gets a new
// volume identity (drawn from the platform) and moves to
// "luks_format_pending", and the pending phases
// are accepted; without it (recovery) only "ready", or no binding with a
// recorded volume id, passes. Fails with 71, 80, 81, 82, 305, 321, 323
// (parameter `phase`) or 325; `out` is untouched on failure.
bool PrepareInstanceVolumeForMount(const Platform& platform, db::Database* database, const QString& instanceCode,
                                   bool allowFirstBind, PreparedInstanceVolume* out, Notification* error);

// Records a phase the provisioner reached: 2 from "luks_format_pending" or
// "inner_fs_pending", 3 from "inner_fs_pending" or "ready", or 3 as a new
// "ready" binding for an instance without one. The instance and a binding
// must carry `volumeId`. One transaction; false for anything else.
bool PersistInstanceVolumePhase(db::Database* database, const QString& instanceCode, const std::string& volumeId,
                                storage::InstanceStoragePhase phase);

// The provisioner's request for the prepared volume. The phase callback
// writes through the task's domain database; the request lives only for the
// mount call.
storage::MountInstanceVolumeRequest BuildMountInstanceVolumeRequest(const PreparedInstanceVolume& prepared,
                                                                    const OpTask* task, const QString& instanceCode,
                                                                    const std::string& domainPrivateKeyHex);

// Mounts the volume and creates its kernel domain, through the platform's
// provisioner and kernel guard. A failed mount leaves everything as the
// provisioner left it; a failed kernel domain undoes what the mount opened.
// False with the failing layer's notification.
bool MountInstanceVolumeWithKernelDomain(const Platform& platform, const storage::MountInstanceVolumeRequest& request,
                                         storage::MountedInstanceVolume* mounted, int32_t* kernelDomainId,
                                         Notification* error);

// The whole way from a forwarded domain key to a mounted volume with a
// kernel domain, as start and recovery take it: decrypt the key for the seed
// (159 with `reason`), prepare the volume, then mount it with the kernel
// domain as above, on the task's platform. The decrypted key lives only
// inside this call and is wiped before it returns.
bool MountInstanceWithForwardedKey(const OpTask* task, const QString& instanceCode, const QString& forwardedKey,
                                   const QString& seed, bool allowFirstBind, storage::MountedInstanceVolume* mounted,
                                   int32_t* kernelDomainId, Notification* error);

// Writes what a mount gave into the instance row: the kernel domain id (when
// above 0) and, when given, the forwarded key into its extra JSON, the mount
// result's volume id and disk partition, and, when given, the status. When
// the row cannot be read or saved, the kernel domain and the mount are
// rolled back and false comes with the database's notification.
bool RecordMountedInstance(const Platform& platform, db::Database* database, const QString& instanceCode,
                           int32_t kernelDomainId, const storage::MountedInstanceVolume& mounted,
                           std::optional<uint32_t> status, const QString& forwardedKeyToStore, Notification* error);

// The trimmed "encryptedDomainPriKey" of an "/api/instance/detail" reply;
// empty when it has none.
QString ForwardedKeyFromDetailReply(const QJsonObject& root);

// Non-empty volume id and disk partition of the mount result replace the row's.
void ApplyMountedVolumeToInstance(db::Instance* instance, const storage::MountedInstanceVolume& mounted);

// Unmounts and closes the mapping, each only when this attempt opened it;
// failures are dropped.
void RollbackMountedInstanceVolume(const Platform& platform, const storage::MountedInstanceVolume& mounted);
// Removes the kernel domain (id above 0), then rolls the mount back.
void RollbackKernelDomainAndVolume(const Platform& platform, int32_t kernelDomainId,
                                   const storage::MountedInstanceVolume& mounted);

// 323 (type error) for a stored binding phase that is not the one expected or
// does not parse, with `phase` = the text, "(empty)" for an empty text.
Notification InvalidVolumePhaseNotification(const std::string& storedPhase);

}  // namespace cdrc
