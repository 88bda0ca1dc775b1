/*
 * Sends stored whitelist applies to the kernel again, either those of one instance or a single
 * one. Both entry points check their input, reduce the work to scopes and hand these to a
 * submitter that starts from the event loop. They therefore return before the replay has run and
 * give the caller no result. Only the path for a single apply first clears the kernel_submitted
 * marks in the stored row.
 */
#include "ops/WhitelistReplay.h"

#include "cdrc/JsonFieldReaders.h"
#include "db/Database.h"
#include "db/Records.h"
#include "ops/AuditApprovalSubmitter.h"
#include "runtime/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QList>
#include <QMetaObject>

#include <optional>
#include <vector>

namespace cdrc {

namespace {

const QLatin1String kKernelSubmitted("kernel_submitted");

QString Text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// The submitter starts on the next turn of the calling thread's event loop
// and deletes itself when it has finished with the scopes.
void StartSubmitter(db::Database* database, UserConfigInterface* userConfig, const Context& context,
                    const QList<AuditApprovalScope>& scopes, QObject* parent) {
    // The submitter works after this function has returned, so the database and userConfig must
    // still be alive then.
    auto* submitter = new AuditApprovalSubmitter(database, userConfig, context, parent);
    // The scopes are captured by value because the caller's list is gone by then. With the
    // submitter as context object, the queued call is dropped if the parent deletes the submitter
    // first.
    QMetaObject::invokeMethod(
        submitter,
        [submitter, scopes] {
            submitter->ProcessScopes(scopes);
            submitter->deleteLater();
        },
        Qt::QueuedConnection);
}

// Removes "kernel_submitted" where it reads as the integer 1; true when an
// entry changed.
bool ClearKernelSubmittedMarks(QJsonArray* entries) {
    bool changed = false;
    for (qsizetype i = 0; i < entries->size(); ++i) {
        if (!entries->at(i).isObject()) continue;
        // This is a copy, so the removal reaches the array only through replace, which also keeps
        // the entry's position.
        QJsonObject entry = entries->at(i).toObject();
        // Comparing whole optionals makes an empty one unequal to 1, so an entry whose value
        // cannot be read as an integer stays as it is.
        if (ParseIntValue(entry.value(kKernelSubmitted)) != std::optional<int>(1)) continue;
        entry.remove(kKernelSubmitted);
        entries->replace(i, entry);
        changed = true;
    }
    return changed;
}

// Each early return leaves the stored row untouched, and the caller starts the replay in either
// case.
void ClearStoredMarks(db::Database* database, const AuditApprovalScope& scope) {
    const std::string applyCode = scope.applyCode.trimmed().toStdString();
    const std::optional<std::vector<db::Audit>> rows =
        database->getAllObjects<db::Audit>(db::kAuditTable, db::Select(db::Col("apply_code") == applyCode));
    if (!rows || rows->empty()) return;
    db::Audit row = rows->front();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(row.file_paths), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) return;
    QJsonArray entries = document.array();
    // With no mark to remove the write is skipped, which also keeps the row's id.
    if (!ClearKernelSubmittedMarks(&entries)) return;
    row.file_paths = QJsonDocument(entries).toJson(QJsonDocument::Compact).toStdString();
    // Saved as a new row of the same apply code, like every other audit write.
    static const db::Fields<db::Audit> fieldsWithoutId = db::Audit::getObjectRelationBinding().fieldsWithout("id");
    // A failed save is only logged; the marks then remain in the stored row.
    if (!database->insertOrReplaceObject(db::kAuditTable, row, fieldsWithoutId)) {
        const Notification failure(Notification::kSaveAuditFailed, Notification::kError);
        LogWarning(QStringLiteral("clear kernel_submitted: save failed"),
                   {{"apply_code", scope.applyCode}, {"reason", failure.DefaultText()}});
    }
}

}  // namespace

// The domain id is a precondition and a log field here: a value below 1 ends the call silently, as
// a null pointer or a blank instance code does.
void ReapplyInstanceWhitelistToKernel(db::Database* database, UserConfigInterface* userConfig,
                                      const Context& context, const QString& instanceCode, int kernelDomainId,
                                      QObject* parent) {
    const QString code = instanceCode.trimmed();
    if (!database || !userConfig || kernelDomainId < 1 || code.isEmpty()) return;
    const std::optional<std::vector<db::Audit>> rows = database->getAllObjects<db::Audit>(
        db::kAuditTable, db::Select(db::Col("instance_code") == code.toStdString()));
    // A failed query ends here; a query that finds no rows ends at the empty scope list below.
    if (!rows) return;
    QList<AuditApprovalScope> scopes;
    for (const db::Audit& row : *rows) {
        // Of three rows with apply types 1, 3 and 2, the first and the last go on.
        if (row.apply_type != 1 && row.apply_type != 2) continue;
        AuditApprovalScope scope{static_cast<int32_t>(row.apply_type), Text(row.apply_code).trimmed(),
                                 Text(row.domain_code).trimmed(), code};
        // A row without an apply code or domain code is skipped alone and does not hold back the
        // others.
        if (scope.applyCode.isEmpty() || scope.domainCode.isEmpty()) continue;
        scopes.append(scope);
    }
    if (scopes.isEmpty()) return;
    LogInfo(QStringLiteral("recover: replaying whitelist to kernel"),
            {{"instance_code", code}, {"sarnix_domain_id", kernelDomainId}, {"applies", scopes.size()}});
    StartSubmitter(database, userConfig, context, scopes, parent);
}

void ReapplyApplyWhitelistToKernel(db::Database* database, UserConfigInterface* userConfig, const Context& context,
                                   const AuditApprovalScope& scope, int kernelDomainId, QObject* parent) {
    if (!database || !userConfig || scope.applyCode.trimmed().isEmpty() || scope.domainCode.trimmed().isEmpty() ||
        kernelDomainId < 1) {
        return;
    }
    // Runs to its end before the submitter is created, so the row is already rewritten when
    // ProcessScopes starts on a later turn of the event loop.
    ClearStoredMarks(database, scope);
    StartSubmitter(database, userConfig, context, {scope}, parent);
}

}  // namespace cdrc
