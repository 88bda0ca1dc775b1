// Instance creation: the instance is recorded locally under the façade's
// temporary code together with its disk's volume binding, then applied for
// at the server, whose answer gives it the server's code or marks it failed.

#include "ops/OpTask.h"

#include "cdrc/ArgvWhitelistSpec.h"
#include "cdrc/ByteHelpers.h"
#include "cdrc/InstanceInfo.h"
#include "cdrc/JsonFieldReaders.h"
#include "db/Database.h"
#include "db/DomainRecords.h"
#include "db/InstanceVolumeBindings.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/formats/InstanceApplyFiles.h"
#include "ops/formats/InstanceJson.h"
#include "runtime/Log.h"
#include "storage/DiskProvisioner.h"
#include "storage/StorageFiles.h"

#include <QJsonArray>

#include <optional>
#include <utility>
#include <vector>

namespace cdrc {

namespace {

using storage::Trim;

const QString kInstanceCreatePath = QStringLiteral("/api/instance/create");

Notification Error(Notification::NotificationCode code) { return Notification(code, Notification::kError); }

// Instance states that no longer hold their disk.
bool ReleasesDisk(uint32_t status) {
    // Any other status holds the disk, including the 0 a new row starts with, so an instance still
    // waiting for its answer already blocks a second one.
    return status == 2 || status == 4 || status == 6;  // rejected, ended, expired
}

// Equal texts match without touching the file system. Otherwise both paths must resolve and meet,
// as when a link under "/dev/disk" and "/dev/sdb1" lead to the same device; a path that does not
// resolve counts as a different disk.
bool SameDisk(const std::string& rowPartition, const std::string& targetPartition) {
    if (rowPartition == targetPartition) return true;
    std::string rowReal;
    std::string targetReal;
    return storage::ResolveRealPath(rowPartition, &rowReal) && storage::ResolveRealPath(targetPartition, &targetReal) &&
           rowReal == targetReal;
}

// Finds an instance that already owns the disk: any binding on its prebind
// UUID (whatever the instance's state), else a live instance recorded with
// that volume or on the same disk path. False when a look-up failed;
// otherwise true with the owner's code in `conflict`, empty when free.
bool FindDiskOwner(db::Database* database, const storage::CreateDiskTarget& target, std::string* conflict,
                   Notification* error) {
    // Cleared first, because an empty owner together with true is what tells the caller the disk
    // is free.
    conflict->clear();
    if (!database) {
        *error = Error(Notification::kDbNotInitialized);
        return false;
    }
    // Ordering by id makes the result stable: if several rows claim the disk, the lowest id is
    // named.
    const auto rows = database->getAllObjects<db::Instance>(db::kInstanceTable, db::Select().orderBy("id"));
    if (!rows) {
        *error = Error(Notification::kLoadInstanceFailed);
        return false;
    }
    const std::string key = Trim(target.prebind_uuid);
    if (!key.empty()) {
        std::vector<db::InstanceVolumeBinding> bindings;
        // The look-up by volume id runs only when the one by prebind UUID succeeded and found
        // nothing. An error in either must not be read as a free disk.
        if (!db::ReadInstanceVolumeBindingsByPrebindUuid(database, key, &bindings) ||
            (bindings.empty() && !db::ReadInstanceVolumeBindingsByVolumeId(database, key, &bindings))) {
            *error = Error(Notification::kLoadInstanceVolumeBindingFailed);
            return false;
        }
        // Bindings are checked before rows because a quarantined volume keeps its binding after
        // its instance row is deleted. Going by the rows alone would offer that disk again before
        // it is reclaimed.
        if (!bindings.empty()) {
            *conflict = bindings.front().instance_code;
            return true;
        }
    }
    const std::string partition = Trim(target.disk_partition);
    for (const db::Instance& row : *rows) {
        if (ReleasesDisk(row.status)) continue;
        const std::string volumeId = Trim(row.volumn_id);
        // A row that has a volume id is judged by that id alone, and the path counts only for rows
        // without one. With "u1" in the row and "u2" as the key there is no conflict, even if both
        // name the same partition.
        const bool owns =
            volumeId.empty() ? SameDisk(Trim(row.disk_partition), partition) : (!key.empty() && volumeId == key);
        if (owns) {
            *conflict = row.instance_code;
            return true;
        }
    }
    return true;
}

// The new row and its "prebind_ready" binding, in one transaction.
bool SaveCreatedInstanceAndBinding(db::Database* database, const db::Instance& instance,
                                   const storage::CreateDiskTarget& target, Notification* error) {
    if (!database) {
        *error = Error(Notification::kDbNotInitialized);
        return false;
    }
    // The volume id stays empty, since only the pre-bound filesystem is known at this point.
    const db::InstanceVolumeBinding binding{instance.instance_code, Trim(target.prebind_uuid), std::string(),
                                            "prebind_ready"};
    // Both values are needed to find the binding again, by instance or by disk, so a disk without
    // a prebind UUID is refused before anything is written.
    if (binding.instance_code.empty() || binding.prebind_uuid.empty()) {
        *error = Error(Notification::kSaveInstanceVolumeBindingFailed);
        return false;
    }
    const bool saved = database->runTransaction([&](db::Database& db) {
        return SaveInstance(&db, instance, error) && db::SaveInstanceVolumeBinding(&db, binding);
    });
    // SaveInstance reports its own reason, and this fallback covers a failed binding write or
    // commit. It works only if `error` is still empty on entry; an older notification would be
    // taken for the cause.
    if (!saved && error->code == Notification::kEmptyNotification) {
        *error = Error(Notification::kSaveInstanceVolumeBindingFailed);
    }
    return saved;
}

// Changes the sync status and nothing else. The row and its binding stay, so the disk remains
// taken until DeleteInstanceRecord removes them.
bool MarkCreateFailed(db::Database* database, const QString& temporaryCode, Notification* error) {
    std::optional<db::Instance> row = ReadInstanceByCode(database, temporaryCode, error);
    if (!row) return false;
    row->sync_status = 3;
    return SaveInstance(database, *row, error);
}

// Gives the row stored under the temporary code the server's code (same row
// id), sync status 2 and what the reply says of it, and moves its binding.
bool ReplaceInstanceCodeAndMarkSuccess(db::Database* database, const QString& temporaryCode, const QString& code,
                                       const QJsonObject& data, Notification* error) {
    std::optional<db::Instance> row = ReadInstanceByCode(database, temporaryCode, error);
    if (!row) return false;
    // Up to the transaction below these changes exist only in memory, so a failure leaves the
    // stored row under the temporary code.
    row->instance_code = code.toStdString();
    row->sync_status = 2;
    // The reply's details are optional: a value that is absent, blank or of the wrong kind keeps
    // what was stored locally and does not fail the creation.
    if (const QJsonValue name = data.value(QStringLiteral("instanceName"));
        name.isString() && !name.toString().trimmed().isEmpty()) {
        row->name = name.toString().trimmed().toStdString();
    }
    if (const QJsonValue status = data.value(QStringLiteral("instanceStatus")); !status.isUndefined()) {
        const std::optional<int> value = ParseIntValue(status);
        // A negative status is ignored because the column is unsigned and the cast would turn -1
        // into 4294967295.
        if (value && *value >= 0) row->status = static_cast<uint32_t>(*value);
    }
    if (const QJsonValue size = data.value(QStringLiteral("volumnSize")); !size.isUndefined()) {
        if (const std::optional<uint64_t> value = ParseUInt64Value(size)) row->volumn_size = *value;
    }
    if (const QJsonValue created = data.value(QStringLiteral("createTime")); created.isString()) {
        const std::optional<int64_t> seconds = ParseDateTimeString(created.toString());
        if (seconds && *seconds >= 0) row->created_at = static_cast<uint64_t>(*seconds);
    }
    // Row and binding must change code together. If only one were renamed, looking up the binding
    // by the row's code would no longer find it.
    const bool saved = database->runTransaction([&](db::Database& db) {
        return db::RenameInstanceVolumeBindingInTransaction(&db, temporaryCode.toStdString(), row->instance_code) &&
               SaveInstance(&db, *row, error);
    });
    if (!saved && error->code == Notification::kEmptyNotification) {
        *error = Error(Notification::kSaveInstanceVolumeBindingFailed);
    }
    return saved;
}

// Sends the trimmed prebind UUID as the volume id, the same value the local binding stores.
// Optional fields are left out instead of being sent as zero, so an expiry date of 0 produces no
// "expireDate" key.
QJsonObject CreatePayload(const InstanceInfo& instance, const storage::CreateDiskTarget& target, long long expireDate,
                          const QList<InstanceApplyFileInfo>& files) {
    QJsonObject payload{{QStringLiteral("domainCode"), instance.domain_code},
                        {QStringLiteral("instanceName"), instance.name},
                        {QStringLiteral("volumnId"), QString::fromStdString(Trim(target.prebind_uuid))},
                        {QStringLiteral("volumnSize"), UInt64JsonValue(static_cast<uint64_t>(target.size))}};
    if (instance.total_run_time > 0) payload.insert(QStringLiteral("totalRunTime"), instance.total_run_time);
    if (!files.isEmpty()) {
        QJsonArray list;
        for (const InstanceApplyFileInfo& file : files) {
            QJsonObject entry{{QStringLiteral("fileName"), file.file_name},
                              {QStringLiteral("fileHash"), file.file_hash},
                              {QStringLiteral("fileSize"), UInt64JsonValue(file.file_size)}};
            if (file.is_master >= 0) entry.insert(QStringLiteral("isMaster"), file.is_master);
            list.append(entry);
        }
        payload.insert(QStringLiteral("instanceApplyFileList"), list);
    }
    if (expireDate > 0) payload.insert(QStringLiteral("expireDate"), static_cast<qint64>(expireDate));
    return payload;
}

}  // namespace

void OpTask::CreateInstance(const InstanceInfo& instance, const QString& programPath, long long expireDate,
                            uint32_t operationId) {
    // Default argument rules are passed on; they matter only if a program path is given.
    CreateInstance(instance, programPath, expireDate, ArgvWhitelistSpec(), operationId);
}

// Checks everything before it writes: the input, then the domain, the disk, its owner and the
// program. Only then are the row and binding saved and the request posted, so an earlier failure
// leaves nothing to undo. The answer is handled in the callbacks, which find the row again by its
// temporary code.
void OpTask::CreateInstance(const InstanceInfo& input, const QString& programPath, long long expireDate,
                            const ArgvWhitelistSpec& argvSpec, uint32_t operationId) {
    // Works on a copy, as the input is const and both the trimming and the disk look-up replace
    // values in it.
    InstanceInfo instance = input;
    instance.instance_code = instance.instance_code.trimmed();
    instance.domain_code = instance.domain_code.trimmed();
    instance.name = instance.name.trimmed();
    instance.volumn_id = instance.volumn_id.trimmed();
    instance.disk_partition = instance.disk_partition.trimmed();
    instance.creator = instance.creator.trimmed();
    for (InstanceApplyFileInfo& file : instance.apply_files) {
        file.file_name = file.file_name.trimmed();
        file.file_hash = file.file_hash.trimmed();
    }
    if (instance.creator.isEmpty()) instance.creator = context_.user_id.trimmed();
    const QString temporaryCode = instance.instance_code;

    const Operation operation = BeginOperation("CreateInstance", operationId,
                                               {{QStringLiteral("temporary_instance_code"), temporaryCode},
                                                {QStringLiteral("domain_code"), instance.domain_code}});
    auto fail = [this, operationId, temporaryCode](const Notification& n) {
        emit InstanceCreateFailed(operationId, temporaryCode, n);
    };

    // The first check that fails decides the message, so with both domain and name blank only the
    // domain is reported.
    std::optional<Notification::NotificationCode> rejected;
    if (instance.domain_code.isEmpty()) {
        rejected = Notification::kCreateInstanceEmptyDomainCode;
    } else if (instance.name.isEmpty()) {
        rejected = Notification::kCreateInstanceEmptyInstanceName;
    } else if (instance.disk_partition.isEmpty()) {
        rejected = Notification::kCreateInstanceEmptyDisk;
    } else if (instance.total_run_time < 0) {
        rejected = Notification::kCreateInstanceInvalidTotalRunTime;
    } else if (temporaryCode.isEmpty()) {
        rejected = Notification::kCreateInstanceEmptyTemporaryCode;
    }
    if (rejected) {
        fail(Error(*rejected));
        return;
    }

    db::Database* database = Database();
    Notification error;
    // Only asks whether the domain is known locally; the record itself is not used.
    if (!db::ReadDomainByCode(database, instance.domain_code, &error)) {
        fail(error);
        return;
    }

    storage::CreateDiskTarget target;
    if (!platform_.Disk()->ResolveCreateDiskTarget(instance.disk_partition.toStdString(), &target, &error)) {
        fail(error);
        return;
    }
    // From here the resolved target is authoritative: its partition and size replace the caller's,
    // and any volume id passed in is discarded.
    instance.disk_partition = QString::fromStdString(target.disk_partition);
    instance.volumn_id.clear();
    instance.volumn_size = static_cast<uint64_t>(target.size);

    std::string owner;
    // False means the question could not be answered, while true with an owner means the disk is
    // taken. The two are reported differently.
    if (!FindDiskOwner(database, target, &owner, &error)) {
        fail(error);
        return;
    }
    if (!owner.empty()) {
        fail(Notification(Notification::kCreateInstanceVolumeInUse, Notification::kError,
                          {{QStringLiteral("instance"), QString::fromStdString(owner)}}));
        return;
    }

    QList<InstanceApplyFileInfo> applyFiles;
    // The program is optional: with an empty path the instance starts with an empty access list
    // and the request names no files.
    if (!programPath.isEmpty()) {
        instance_apply::WhitelistApplyFiles built = platform_.BuildWhitelistApplyFiles(programPath, argvSpec);
        if (!built.ok) {
            fail(built.error);
            return;
        }
        applyFiles = std::move(built.files);
    }

    // Saved already marked as submitted: a separate marking step that failed
    // would strand the row and its binding with nothing posted.
    db::Instance row;
    row.instance_code = temporaryCode.toStdString();
    row.domain_code = instance.domain_code.toStdString();
    row.status = 0;
    row.sync_status = 1;
    row.read_status = 0;
    row.name = instance.name.toStdString();
    row.creator = instance.creator.toStdString();
    row.disk_partition = Trim(target.disk_partition);
    // A creation time of 0 counts as not given and becomes the current time; the server's time may
    // still replace it later.
    row.created_at = instance.created_at != 0 ? instance.created_at : CurrentTimestamp();
    row.volumn_size = instance.volumn_size;
    // The list is stored before the server answers, so its entries do not have the reply's file
    // code yet; the success handler writes it again.
    row.acl = instance_apply::BuildAclJson(applyFiles).toStdString();
    // Has to come before the post, because both handlers look the row up by its temporary code.
    if (!SaveCreatedInstanceAndBinding(database, row, target, &error)) {
        fail(error);
        return;
    }

    PostRequest(
        operation, kInstanceCreatePath, CreatePayload(instance, target, expireDate, applyFiles),
        [this, operationId, temporaryCode, applyFiles, fail](const QJsonObject& root) mutable {
            const QJsonObject data = root.value(QStringLiteral("data")).toObject();
            const QString code = data.value(QStringLiteral("instanceCode")).toString().trimmed();
            // The server's code is stored as it comes. One that breaks the
            // local naming rule cannot name a mapper device or a mount point:
            // the storage steps that would use it so refuse it then.
            if (code.isEmpty()) {
                // An answer without an instance code counts as a failed creation. A problem while
                // marking the row is only logged, so the user is told the actual cause and not the
                // follow-up error.
                Notification markError;
                if (!MarkCreateFailed(Database(), temporaryCode, &markError)) {
                    LogOperationFailure("CreateInstance", operationId, markError,
                                        {{QStringLiteral("temporary_instance_code"), temporaryCode},
                                         {QStringLiteral("phase"), QStringLiteral("mark-failed-missing-code")}});
                }
                fail(Error(Notification::kApiMissingInstanceCode));
                return;
            }
            Notification error;
            // After this succeeds the temporary code no longer finds the row, so the steps below
            // use the server's code.
            if (!ReplaceInstanceCodeAndMarkSuccess(Database(), temporaryCode, code, data, &error)) {
                fail(error);
                return;
            }
            if (!applyFiles.isEmpty()) {
                const QJsonArray fileList = data.value(QStringLiteral("fileList")).toArray();
                // Only the first file receives a code from the reply; without a file list the
                // entries keep the codes they had.
                if (!fileList.isEmpty()) {
                    applyFiles.first().file_code =
                        fileList.first().toObject().value(QStringLiteral("fileCode")).toString().trimmed();
                }
                // Reads the renamed row afresh, so the name, status, size and time just taken from
                // the reply are not overwritten by older values when the list is saved.
                if (std::optional<db::Instance> saved = ReadInstanceByCode(Database(), code)) {
                    saved->acl = instance_apply::BuildAclJson(applyFiles).toStdString();
                    if (!SaveInstance(Database(), *saved, &error)) {
                        fail(error);
                        return;
                    }
                }
            }
            // Success is signalled with the server's code, whereas failures carry the temporary
            // one.
            emit InstanceCreated(operationId, code);
        },
        [this, operationId, temporaryCode, fail](const Notification& reason) {
            Notification markError;
            // The row is kept and marked as failed, so the rejected attempt stays visible locally.
            // As above, an error in marking it goes to the log and the request's own reason to the
            // user.
            if (!MarkCreateFailed(Database(), temporaryCode, &markError)) {
                LogOperationFailure("CreateInstance", operationId, markError,
                                    {{QStringLiteral("temporary_instance_code"), temporaryCode},
                                     {QStringLiteral("phase"), QStringLiteral("mark-failed-api-error")}});
            }
            fail(reason);
        });
}

}  // namespace cdrc
