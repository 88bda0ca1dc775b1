// The background reclaim of quarantined instance volumes: every pass lists the
// bindings in "reclaim_pending" and retries each one whose back-off has run
// out, as long as no instance row of that code has come back. A failed or
// deferred attempt waits longer each time; entries whose binding has gone
// are forgotten at the end of the pass.

#include "ops/OpTask.h"

#include "cdrc/DomainDb.h"
#include "db/InstanceVolumeBindings.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/instance/InstanceVolumeReclaim.h"
#include "ops/instance/VolumeReclaimBackoff.h"
#include "runtime/Log.h"
#include "storage/StorageFiles.h"

#include <set>
#include <vector>

namespace cdrc {

void OpTask::RetryPendingVolumeReclaims() {
    db::Database* database = Database();
    if (database == nullptr) return;

    std::vector<db::InstanceVolumeBinding> pending;
    if (!db::ListReclaimPendingInstanceVolumeBindings(database, &pending)) {
        LogOperationFailure("ReclaimInstanceVolume", 0,
                            Notification(Notification::kLoadInstanceVolumeBindingFailed, Notification::kWarning),
                            {{QStringLiteral("phase"), QStringLiteral("scan")}});
        return;
    }

    const int64_t now = platform_.NowMs();
    std::set<std::string> seen;
    for (const db::InstanceVolumeBinding& binding : pending) {
        seen.insert(binding.instance_code);
        const QString code = QString::fromStdString(binding.instance_code);
        const QString volumeId = QString::fromStdString(storage::Trim(binding.volume_id));
        ReclaimBackoff& entry = reclaimBackoff_[binding.instance_code];
        if (now < entry.next_retry_ms) continue;

        auto backOff = [&](const Notification& why, const char* phase) {
            ++entry.attempt;
            entry.next_retry_ms = now + NextVolumeReclaimBackoffMs(entry.attempt);
            LogOperationFailure(
                "ReclaimInstanceVolume", 0, why,
                {{QStringLiteral("instance_code"), code},
                 {QStringLiteral("volume_id"), volumeId},
                 {QStringLiteral("attempt"), entry.attempt},
                 {QStringLiteral("retry_in_ms"), QVariant::fromValue<qint64>(entry.next_retry_ms - now)},
                 {QStringLiteral("phase"), QString::fromLatin1(phase)}});
        };

        Notification error;
        if (ReadInstanceByCode(database, code, &error)) {
            // An instance of that code exists again: its volume is not touched.
            backOff(Notification(Notification::kDeleteInstanceQuarantineFailed, Notification::kWarning,
                                 {{QStringLiteral("volume_id"), volumeId}}),
                    "live-instance-present");
        } else if (error.code == Notification::kInstanceNotFound) {
            if (ReclaimInstanceVolume(platform_, database, code, volumeId, &error)) {
                reclaimBackoff_.erase(binding.instance_code);
                seen.erase(binding.instance_code);
            } else {
                backOff(error, "automatic-retry");
            }
        } else {
            backOff(error, "verify-instance-absent");
        }
    }

    for (auto it = reclaimBackoff_.begin(); it != reclaimBackoff_.end();) {
        it = seen.count(it->first) != 0 ? std::next(it) : reclaimBackoff_.erase(it);
    }
}

}  // namespace cdrc
