// Instance deletion. A temporary instance whose creation failed is unknown
// to the server and goes locally. Any other instance is deleted on the
// server first; then one transaction deletes the row and quarantines its
// volume binding, so the volume is never forgotten. The kernel domain's
// removal and one immediate reclaim of the volume follow; their failures
// are only logged and the background reclaim takes the volume over.

#include "ops/OpTask.h"

#include "db/InstanceVolumeBindings.h"
#include "kernel/SarnixClient.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/formats/InstanceJson.h"
#include "ops/instance/InstanceVolumePreparation.h"
#include "ops/instance/InstanceVolumeReclaim.h"
#include "runtime/Log.h"
#include "storage/StorageFiles.h"

#include <optional>

namespace cdrc {

namespace {

const QString kInstanceDeletePath = QStringLiteral("/api/instance/delete");

// Creation failed on the server (sync status 3) for a code the program made up.
bool IsFailedTemporaryInstance(const db::Instance& row, const QString& code) {
    return row.sync_status == 3 && code.startsWith(QLatin1String("TMP_I"), Qt::CaseSensitive);
}

}  // namespace

void OpTask::DeleteInstance(const QString& instanceCode, uint32_t operationId) {
    const QString code = instanceCode.trimmed();
    const Operation operation =
        BeginOperation("DeleteInstance", operationId, {{QStringLiteral("instance_code"), code}});
    auto fail = [this, operationId, code](const Notification& n) { emit InstanceDeleteFailed(operationId, code, n); };
    if (code.isEmpty()) {
        fail(Notification(Notification::kDeleteInstanceEmptyInstanceCode, Notification::kError));
        return;
    }
    Notification error;
    const std::optional<db::Instance> row = ReadInstanceByCode(Database(), code, &error);
    if (!row) {
        fail(error);
        return;
    }
    if (IsFailedTemporaryInstance(*row, code)) {
        if (!DeleteInstanceRecord(Database(), code, &error)) {
            fail(error);
            return;
        }
        emit InstanceDeleted(operationId, code);
        return;
    }

    PostRequest(
        operation, kInstanceDeletePath, {{QStringLiteral("instanceCode"), code}},
        [this, operationId, code, fail](const QJsonObject&) {
            db::Database* database = Database();
            Notification error;
            QString volumeId;
            if (const std::optional<db::Instance> stored = ReadInstanceByCode(database, code, &error)) {
                const int32_t kernelDomainId =
                    instance_apply::ParseSarnixDomainId(QString::fromStdString(stored->extra));
                std::string quarantined;
                if (!QuarantineAndDeleteInstanceRecord(database, *stored, &quarantined, &error)) {
                    fail(error);
                    return;
                }
                volumeId = QString::fromStdString(storage::Trim(quarantined));
                if (kernelDomainId >= 1 && !platform_.Kernel()->RemoveKernelDomain(kernelDomainId, &error)) {
                    LogOperationFailure("DeleteInstance", operationId, error,
                                        {{QStringLiteral("instance_code"), code},
                                         {QStringLiteral("phase"), QStringLiteral("remove-domain")}});
                }
            } else {
                if (error.code != Notification::kInstanceNotFound) {
                    fail(error);
                    return;
                }
                // The row went earlier (a repeated deletion): reclaim what a
                // quarantined binding still holds.
                std::optional<db::InstanceVolumeBinding> binding;
                if (!db::ReadInstanceVolumeBinding(database, code.toStdString(), &binding)) {
                    fail(Notification(Notification::kLoadInstanceVolumeBindingFailed, Notification::kError));
                    return;
                }
                if (binding) {
                    if (db::ParseInstanceVolumePhase(binding->phase) != db::InstanceVolumePhase::kReclaimPending) {
                        fail(InvalidVolumePhaseNotification(binding->phase));
                        return;
                    }
                    volumeId = QString::fromStdString(storage::Trim(binding->volume_id));
                }
            }
            if (!volumeId.isEmpty() && !ReclaimInstanceVolume(platform_, database, code, volumeId, &error)) {
                LogOperationFailure("DeleteInstance", operationId, error,
                                    {{QStringLiteral("instance_code"), code},
                                     {QStringLiteral("phase"), QStringLiteral("local-reclaim-deferred")}});
            }
            emit InstanceDeleted(operationId, code);
        },
        fail);
}

}  // namespace cdrc
