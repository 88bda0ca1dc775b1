/*
 * Pushes approvals that are already stored to the kernel guard again, through a fresh
 * AuditApprovalSubmitter for each call. Both entry points check their arguments, create the
 * submitter under `parent`, connect its ReplayFinished signal and only then start the replay, so
 * they return while replies may still be pending. The instance path leaves the stored
 * "kernel_submitted" marks alone, whereas the single-apply path first rewrites the stored row
 * without them.
 */
#include "ops/audit/WhitelistReplay.h"

#include "ops/audit/AuditApprovalSubmitter.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/formats/StoredApply.h"
#include "runtime/Log.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLatin1String>

#include <optional>

namespace cdrc {

namespace {

// Removes "kernel_submitted" where it reads as the integer 1; true when an
// entry changed.
bool ClearKernelSubmittedMarks(QJsonArray* entries) {
    bool changed = false;
    for (qsizetype i = 0; i < entries->size(); ++i) {
        if (!entries->at(i).isObject()) continue;
        QJsonObject entry = entries->at(i).toObject();
        if (!IsKernelSubmitted(entry)) continue;
        entry.remove(QLatin1String(kKernelSubmittedKey));
        // toObject() returned a copy, so the edited entry has to be written back at its index.
        entries->replace(i, entry);
        changed = true;
    }
    return changed;
}

// Best effort: without a stored row or file list, or when the save fails, the marks stay as they
// were and the caller starts the replay all the same.
void ClearStoredMarks(db::Database* database, const AuditApprovalScope& scope) {
    const std::optional<StoredApply> stored = ReadStoredApply(database, scope.applyCode);
    if (!stored || !stored->files) return;
    QJsonArray entries = *stored->files;
    // With no mark removed the row is not saved, which avoids replacing it for nothing.
    if (!ClearKernelSubmittedMarks(&entries)) return;
    db::Audit row = stored->row;
    row.file_paths = FileListText(entries);
    Notification failure;
    if (!SaveAudit(database, row, &failure)) {
        LogWarning(QStringLiteral("clear kernel_submitted: save failed"),
                   {{"apply_code", scope.applyCode}, {"reason", failure.DefaultText()}});
    }
}

}  // namespace

void ReapplyInstanceWhitelistToKernel(db::Database* database, UserConfigInterface* userConfig, const Context& context,
                                      const QString& instanceCode, int kernelDomainId, QObject* parent,
                                      kernel::SarnixClient* kernelClient) {
    const QString code = instanceCode.trimmed();
    if (!database || !userConfig || kernelDomainId < 1 || code.isEmpty()) return;
    auto* submitter = new AuditApprovalSubmitter(database, userConfig, context, parent, kernelClient);
    // Connected before the replay starts, so the signal cannot be missed. `code` is captured by
    // value because the handler can run after this function has returned.
    QObject::connect(submitter, &AuditApprovalSubmitter::ReplayFinished, submitter, [submitter, code] {
        LogInfo(QStringLiteral("recover: whitelist replay done"), {{"instance_code", code}});
        submitter->deleteLater();
    });
    const int started = submitter->ReplayInstance(code, kernelDomainId);
    // No apply was started, so the submitter is released here; otherwise it could linger until
    // `parent` is destroyed.
    if (started == 0) {
        submitter->deleteLater();
        return;
    }
    LogInfo(QStringLiteral("recover: replaying whitelist to kernel"),
            {{"instance_code", code}, {"sarnix_domain_id", kernelDomainId}, {"applies", started}});
}

void ReapplyApplyWhitelistToKernel(db::Database* database, UserConfigInterface* userConfig, const Context& context,
                                   const AuditApprovalScope& scope, int kernelDomainId, QObject* parent,
                                   kernel::SarnixClient* kernelClient) {
    if (!database || !userConfig || scope.applyCode.trimmed().isEmpty() || scope.domainCode.trimmed().isEmpty() ||
        kernelDomainId < 1) {
        return;
    }
    // Has to come before ReplayScope, since entries still marked as submitted would not be pushed
    // again.
    ClearStoredMarks(database, scope);
    auto* submitter = new AuditApprovalSubmitter(database, userConfig, context, parent, kernelClient);
    QObject::connect(submitter, &AuditApprovalSubmitter::ReplayFinished, submitter, &QObject::deleteLater);
    submitter->ReplayScope(scope, kernelDomainId);
}

}  // namespace cdrc
