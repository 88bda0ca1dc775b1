/*
 * Takes an instance from its database rows to a mounted volume with a kernel domain, and undoes
 * the opened parts when a later step fails. MountInstanceWithForwardedKey drives the path: decrypt
 * the key, prepare the rows, build the request, then mount and create the domain. The request's
 * callback writes reached phases back to the binding. RecordMountedInstance comes afterwards and
 * stores the result in the instance row. The instance row and its binding both hold the volume id,
 * and the two must agree before a bound volume is mounted or its phase moves.
 */
#include "ops/instance/InstanceVolumePreparation.h"

#include "crypto/KeyForwarding.h"
#include "crypto/KeyHelpers.h"
#include "db/Database.h"
#include "db/InstanceVolumeBindings.h"
#include "kernel/SarnixClient.h"
#include "ops/OpTask.h"
#include "ops/Platform.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/formats/InstanceJson.h"
#include "storage/InstanceVolumeNames.h"
#include "storage/StorageFiles.h"

#include <openssl/crypto.h>

#include <utility>
#include <vector>

namespace cdrc {

namespace {

using db::InstanceVolumePhase;
using storage::InstanceStoragePhase;
using storage::Trim;

// Tries in one first bind; a candidate that is taken and one whose look-up failed each use one up.
constexpr int kVolumeIdAttempts = 8;

void Report(Notification* error, Notification notification) {
    if (error) *error = std::move(notification);
}

// The stored phases 0 to 3 carry the same numbers as the storage phases;
// "reclaim_pending" is storage phase 5.
InstanceStoragePhase ToStoragePhase(InstanceVolumePhase phase) {
    return phase == InstanceVolumePhase::kReclaimPending ? InstanceStoragePhase::kReclaimPending
                                                         : static_cast<InstanceStoragePhase>(phase);
}

// True when no instance but `instanceCode` holds the candidate, in a binding
// or in an instance row; a failed look-up counts as taken.
bool IsVolumeIdFree(db::Database& database, const std::string& instanceCode, const std::string& candidate) {
    std::vector<db::InstanceVolumeBinding> bindings;
    if (!db::ReadInstanceVolumeBindingsByVolumeId(&database, candidate, &bindings)) return false;
    for (const auto& binding : bindings) {
        if (binding.instance_code != instanceCode) return false;
    }
    // The instance table is asked too, because an instance may record a volume id without having a
    // binding.
    const auto rows = database.getAllObjects<db::Instance>(db::kInstanceTable, {db::Col("volumn_id") == candidate});
    if (!rows) return false;
    for (const auto& row : *rows) {
        if (row.instance_code != instanceCode) return false;
    }
    return true;
}

// Reserves a new volume identity for an instance whose binding is still in
// "prebind_ready", in one transaction. On success `instance` and `binding`
// hold the saved rows.
bool FirstBind(const Platform& platform, db::Database* database, const QString& instanceCode, db::Instance* instance,
               db::InstanceVolumeBinding* binding, Notification* error) {
    const std::string code = instanceCode.toStdString();
    // Both rows are read again inside the transaction, since the caller's checks ran before it
    // began; rows that no longer qualify end the bind with false.
    return database->runTransaction([&](db::Database& db) {
        std::optional<db::Instance> row = ReadInstanceByCode(&db, instanceCode, error);
        if (!row) return false;
        std::optional<db::InstanceVolumeBinding> stored;
        if (!db::ReadInstanceVolumeBinding(&db, code, &stored) || !stored) return false;
        if (db::ParseInstanceVolumePhase(stored->phase) != InstanceVolumePhase::kPrebindReady) return false;
        // An id already recorded on either side is never replaced, as the rows would then lose
        // track of the volume it names.
        if (!Trim(row->volumn_id).empty() || !Trim(stored->volume_id).empty()) return false;

        std::string volumeId;
        for (int attempt = 0; attempt < kVolumeIdAttempts && volumeId.empty(); ++attempt) {
            const std::string candidate = platform.NewVolumeId();
            if (IsVolumeIdFree(db, code, candidate)) volumeId = candidate;
        }
        if (volumeId.empty()) return false;

        row->volumn_id = volumeId;
        stored->volume_id = volumeId;
        stored->phase = db::InstanceVolumePhaseToString(InstanceVolumePhase::kLuksFormatPending);
        // Both rows are saved in the one transaction, so that the instance and its binding do not
        // end up with different ids.
        if (!SaveInstance(&db, *row, error)) return false;
        if (!db::SaveInstanceVolumeBinding(&db, *stored)) return false;
        *instance = std::move(*row);
        *binding = std::move(*stored);
        return true;
    });
}

}  // namespace

Notification InvalidVolumePhaseNotification(const std::string& storedPhase) {
    return Notification(Notification::kInvalidInstanceVolumePhase, Notification::kError,
                        {{QStringLiteral("phase"),
                          storedPhase.empty() ? QStringLiteral("(empty)") : QString::fromStdString(storedPhase)}});
}

bool PrepareInstanceVolumeForMount(const Platform& platform, db::Database* database, const QString& instanceCode,
                                   bool allowFirstBind, PreparedInstanceVolume* out, Notification* error) {
    if (!database || !out) {
        Report(error, Notification(Notification::kDbNotInitialized, Notification::kError));
        return false;
    }
    std::optional<db::Instance> instance = ReadInstanceByCode(database, instanceCode, error);
    if (!instance) return false;
    std::optional<db::InstanceVolumeBinding> binding;
    // A failed read and a missing binding are different answers: the first stops here, the second
    // leaves `binding` empty and goes on below.
    if (!db::ReadInstanceVolumeBinding(database, instanceCode.toStdString(), &binding)) {
        Report(error, Notification(Notification::kLoadInstanceVolumeBindingFailed, Notification::kError));
        return false;
    }

    if (!binding) {
        // An instance without a binding passes on its recorded volume id alone, whether or not a
        // first bind is allowed. PersistInstanceVolumePhase gives it a binding once kReady is
        // reported.
        if (Trim(instance->volumn_id).empty()) {
            Report(error, Notification(Notification::kStorageVolumeIdEmpty, Notification::kError));
            return false;
        }
        *out = PreparedInstanceVolume{std::move(*instance), std::nullopt, InstanceStoragePhase::kUnboundVolume};
        return true;
    }

    std::optional<InstanceVolumePhase> stored = db::ParseInstanceVolumePhase(binding->phase);
    if (!stored) {
        Report(error, InvalidVolumePhaseNotification(binding->phase));
        return false;
    }
    if (*stored == InstanceVolumePhase::kPrebindReady) {
        // A first bind needs a prebind UUID and no volume id on either side; a half-filled pair is
        // refused rather than completed.
        const bool bindable = allowFirstBind && !Trim(binding->prebind_uuid).empty() &&
                              Trim(binding->volume_id).empty() && Trim(instance->volumn_id).empty();
        if (!bindable) {
            Report(error, InvalidVolumePhaseNotification(binding->phase));
            return false;
        }
        // A local notification shows whether FirstBind named a cause. Several of its exits, such
        // as running out of candidates, leave it empty, and then the general code below fills in.
        Notification bindError;
        if (!FirstBind(platform, database, instanceCode, &*instance, &*binding, &bindError)) {
            if (bindError.code == Notification::kEmptyNotification) {
                bindError = Notification(Notification::kReserveInstanceVolumeUuidFailed, Notification::kError);
            }
            Report(error, std::move(bindError));
            return false;
        }
        // FirstBind replaced the binding, so the phase parsed earlier is stale; it now reads as
        // kLuksFormatPending.
        stored = db::ParseInstanceVolumePhase(binding->phase);
    }

    const InstanceStoragePhase phase = ToStoragePhase(*stored);
    const std::string volumeId = Trim(instance->volumn_id);
    // Both ids must be equal and non-empty, whatever the phase. With kInnerFsPending a start goes
    // on and a recovery is refused; with kReady both pass; a volume waiting for reclaim is refused
    // to both.
    const bool accepted = phase != InstanceStoragePhase::kPrebindReady &&
                          phase != InstanceStoragePhase::kReclaimPending && !volumeId.empty() &&
                          Trim(binding->volume_id) == volumeId &&
                          (phase == InstanceStoragePhase::kReady || allowFirstBind);
    if (!accepted) {
        // The notification names the stored phase even when it is the ids that disagree, so it can
        // carry a phase that is acceptable in itself.
        Report(error, InvalidVolumePhaseNotification(binding->phase));
        return false;
    }
    *out = PreparedInstanceVolume{std::move(*instance), std::move(binding), phase};
    return true;
}

bool PersistInstanceVolumePhase(db::Database* database, const QString& instanceCode, const std::string& volumeId,
                                InstanceStoragePhase phase) {
    if (!database || volumeId.empty()) return false;
    // FirstBind writes the earlier pending phase itself; only the two phases after it can be
    // reported here.
    if (phase != InstanceStoragePhase::kInnerFsPending && phase != InstanceStoragePhase::kReady) return false;
    const std::string code = instanceCode.toStdString();
    return database->runTransaction([&](db::Database& db) {
        const std::optional<db::Instance> instance = ReadInstanceByCode(&db, instanceCode);
        // The id fixed when the request was built must still be the recorded one, or a late report
        // would change the phase of another volume.
        if (!instance || Trim(instance->volumn_id) != volumeId) return false;
        std::optional<db::InstanceVolumeBinding> binding;
        if (!db::ReadInstanceVolumeBinding(&db, code, &binding)) return false;
        if (!binding) {
            // Without a binding there is no earlier phase to advance from, so only a finished
            // volume gets one, with an empty prebind UUID.
            if (phase != InstanceStoragePhase::kReady) return false;
            return db::SaveInstanceVolumeBinding(
                &db, {code, std::string(), volumeId, db::InstanceVolumePhaseToString(InstanceVolumePhase::kReady)});
        }
        const std::optional<InstanceVolumePhase> stored = db::ParseInstanceVolumePhase(binding->phase);
        if (!stored || Trim(binding->volume_id) != volumeId) return false;
        InstanceVolumePhase next;
        // Phases repeat or move one step forward: kInnerFsPending over a stored kReady is refused,
        // and so is kReady over kLuksFormatPending. Repeats succeed, so a mount that starts from a
        // pending phase can report it again.
        if (phase == InstanceStoragePhase::kInnerFsPending &&
            (*stored == InstanceVolumePhase::kLuksFormatPending || *stored == InstanceVolumePhase::kInnerFsPending)) {
            next = InstanceVolumePhase::kInnerFsPending;
        } else if (phase == InstanceStoragePhase::kReady &&
                   (*stored == InstanceVolumePhase::kInnerFsPending || *stored == InstanceVolumePhase::kReady)) {
            next = InstanceVolumePhase::kReady;
        } else {
            return false;
        }
        binding->phase = db::InstanceVolumePhaseToString(next);
        return db::SaveInstanceVolumeBinding(&db, *binding);
    });
}

storage::MountInstanceVolumeRequest BuildMountInstanceVolumeRequest(const PreparedInstanceVolume& prepared,
                                                                    const OpTask* task, const QString& instanceCode,
                                                                    const std::string& domainPrivateKeyHex) {
    storage::MountInstanceVolumeRequest request;
    request.disk_partition = Trim(prepared.instance.disk_partition);
    request.prebind_uuid = prepared.binding ? Trim(prepared.binding->prebind_uuid) : std::string();
    request.volume_id = Trim(prepared.instance.volumn_id);
    request.instance_code = instanceCode.toStdString();
    request.domain_private_key_hex = domainPrivateKeyHex;
    request.phase = prepared.phase;
    request.volume_size = static_cast<int64_t>(prepared.instance.volumn_size);
    // `volume_id` has to be filled in before this line, because the callback keeps its own copy.
    // The task is held as a plain pointer and must outlive the request.
    request.persist_phase = [task, instanceCode, volumeId = request.volume_id](InstanceStoragePhase phase) {
        return PersistInstanceVolumePhase(task->Database(), instanceCode, volumeId, phase);
    };
    return request;
}

bool MountInstanceVolumeWithKernelDomain(const Platform& platform, const storage::MountInstanceVolumeRequest& request,
                                         storage::MountedInstanceVolume* mounted, int32_t* kernelDomainId,
                                         Notification* error) {
    *mounted = storage::MountedInstanceVolume{};
    *kernelDomainId = 0;
    Notification mountError;
    if (!platform.Disk()->MountInstanceVolume(request, mounted, &mountError)) {
        Report(error, std::move(mountError));
        return false;
    }
    // The domain is created from the mount's result, so it has to come second. Its notification
    // survives the rollback, which drops its own failures.
    Notification kernelError;
    if (!platform.Kernel()->CreateKernelDomain(*mounted, kernelDomainId, &kernelError)) {
        RollbackMountedInstanceVolume(platform, *mounted);
        *kernelDomainId = 0;
        Report(error, std::move(kernelError));
        return false;
    }
    return true;
}

bool MountInstanceWithForwardedKey(const OpTask* task, const QString& instanceCode, const QString& forwardedKey,
                                   const QString& seed, bool allowFirstBind, storage::MountedInstanceVolume* mounted,
                                   int32_t* kernelDomainId, Notification* error) {
    QByteArray keyBytes;
    QString keyHex;
    std::string requestKey;
    // Declared after the three buffers, so its destructor runs before theirs, on each return path.
    // It holds references and therefore sees their final contents and sizes.
    struct Wipe {
        QByteArray& bytes;
        QString& hex;
        std::string& text;
        ~Wipe() {
            if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
            // QString stores two bytes per character: 64 hex digits take 128 bytes.
            if (!hex.isEmpty()) OPENSSL_cleanse(hex.data(), static_cast<size_t>(hex.size()) * sizeof(QChar));
            if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
        }
    } wipe{keyBytes, keyHex, requestKey};

    // The code names the volume's mapping and mount point: one outside the
    // naming rule never reaches the provisioner.
    if (!storage::CheckInstanceCode(instanceCode.toStdString(), error)) return false;
    QString reason;
    // Decryption gives raw bytes, while the request wants hex text; a failure of either step gives
    // the same code with its own reason.
    if (!crypto::DecryptBytesForAuthUserId(forwardedKey, seed, &keyBytes, &reason) ||
        !crypto::EncodeHexBytes(keyBytes, &keyHex, &reason)) {
        Report(error, Notification(Notification::kStartInstanceDecryptKeyFailed, Notification::kError,
                                   {{QStringLiteral("reason"), reason}}));
        return false;
    }
    // The rows are prepared only after the key has been decrypted, so a key that does not decrypt
    // leaves a first bind undone.
    PreparedInstanceVolume prepared;
    const Platform& platform = task->HostPlatform();
    if (!PrepareInstanceVolumeForMount(platform, task->Database(), instanceCode, allowFirstBind, &prepared, error)) {
        return false;
    }
    // Copied digit by digit: no conversion buffer is left behind unwiped.
    requestKey.resize(static_cast<size_t>(keyHex.size()));
    for (qsizetype i = 0; i < keyHex.size(); ++i) requestKey[static_cast<size_t>(i)] = keyHex.at(i).toLatin1();
    // The request is built with an empty key and gets the real one by swap, which avoids passing
    // it through further temporary strings here.
    storage::MountInstanceVolumeRequest request = BuildMountInstanceVolumeRequest(prepared, task, instanceCode, {});
    request.domain_private_key_hex.swap(requestKey);
    const bool ok = MountInstanceVolumeWithKernelDomain(platform, request, mounted, kernelDomainId, error);
    // Swapped back so that the key is again in the buffer Wipe clears; otherwise it would be freed
    // with the request, unwiped.
    request.domain_private_key_hex.swap(requestKey);
    return ok;
}

bool RecordMountedInstance(const Platform& platform, db::Database* database, const QString& instanceCode,
                           int32_t kernelDomainId, const storage::MountedInstanceVolume& mounted,
                           std::optional<uint32_t> status, const QString& forwardedKeyToStore, Notification* error) {
    // Working on a freshly read row keeps what a first bind saved in the meantime, such as the new
    // volume id.
    std::optional<db::Instance> row = ReadInstanceByCode(database, instanceCode, error);
    if (row) {
        if (status) row->status = *status;
        QString extra = QString::fromStdString(row->extra);
        // An id of 0 or an empty key changes nothing, so values already in the extra text remain.
        if (kernelDomainId > 0) extra = instance_apply::WithSarnixDomainId(extra, kernelDomainId);
        if (!forwardedKeyToStore.isEmpty()) extra = instance_apply::WithForwardedSkey(extra, forwardedKeyToStore);
        row->extra = extra.toStdString();
        ApplyMountedVolumeToInstance(&*row, mounted);
    }
    // A mount that cannot be recorded is undone, domain included. After a failed read the save is
    // skipped and the read's notification stands.
    if (!row || !SaveInstance(database, *row, error)) {
        RollbackKernelDomainAndVolume(platform, kernelDomainId, mounted);
        return false;
    }
    return true;
}

QString ForwardedKeyFromDetailReply(const QJsonObject& root) {
    // Qt turns a missing key or a value of another type into an empty object or string, so a reply
    // of the wrong shape yields an empty key without further checks.
    return root.value(QStringLiteral("data"))
        .toObject()
        .value(QStringLiteral("encryptedDomainPriKey"))
        .toString()
        .trimmed();
}

void ApplyMountedVolumeToInstance(db::Instance* instance, const storage::MountedInstanceVolume& mounted) {
    // An empty field in the mount result must not erase what the row already records.
    if (!mounted.volume_id.empty()) instance->volumn_id = mounted.volume_id;
    if (!mounted.disk_partition.empty()) instance->disk_partition = mounted.disk_partition;
}

void RollbackMountedInstanceVolume(const Platform& platform, const storage::MountedInstanceVolume& mounted) {
    storage::DiskProvisioner* provisioner = platform.Disk();
    // The unmount comes first, because a mapping cannot be closed while a mounted file system uses
    // it. The two flags are tested separately: when only the mount is new, a mapping opened
    // earlier stays open.
    if (mounted.mounted_now && !mounted.mount_point.empty()) {
        Notification ignored;
        provisioner->UnmountInstanceVolume(mounted.mount_point, &ignored);
    }
    // Tried even after a failed unmount, whose result is not looked at.
    if (mounted.mapped_now && !mounted.mapping.empty()) {
        Notification ignored;
        provisioner->CloseInstanceMapping(mounted.mapping, &ignored);
    }
}

void RollbackKernelDomainAndVolume(const Platform& platform, int32_t kernelDomainId,
                                   const storage::MountedInstanceVolume& mounted) {
    // Reverse order of creation: the domain was made from the mounted volume, so it goes first.
    // With an id of 0 there is no domain to remove and only the mount is rolled back.
    if (kernelDomainId > 0) {
        Notification ignored;
        platform.Kernel()->RemoveKernelDomain(kernelDomainId, &ignored);
    }
    RollbackMountedInstanceVolume(platform, mounted);
}

}  // namespace cdrc
