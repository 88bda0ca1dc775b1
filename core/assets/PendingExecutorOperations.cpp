// NOT WIRED YET: see PendingExecutorOperations.h. Each body becomes the direct
// call of the OpTask method of the same name once that method is linked.

#include "assets/PendingExecutorOperations.h"

#include "ops/OpTask.h"
#include "runtime/Log.h"

namespace cdrc::pending {

namespace {

Notification NotLinked(const char* operation, uint32_t operationId) {
    const Notification n(Notification::kInstanceApplyPlatformUnsupported, Notification::kError);
    LogOperationFailure(operation, operationId, n, {});
    return n;
}

}  // namespace

void DeleteInstance(OpTask& task, const QString& instanceCode, uint32_t operationId) {
    // A directly connected slot runs inside this emit, before the call returns, so a caller must
    // have noted the operation id before it calls.
    emit task.InstanceDeleteFailed(operationId, instanceCode, NotLinked("DeleteInstance", operationId));
}

// The expiry, the argument spec and the reason stay unnamed because the failure signal doesn't
// carry them; a listener gets back the operation id, the instance and the file path.
void AddWhitelistToInstance(OpTask& task, const QString& instanceCode, const QString& filePath, long long,
                            const ArgvWhitelistSpec&, const QString&, uint32_t operationId) {
    emit task.AddWhitelistToInstanceFailed(operationId, instanceCode, filePath,
                                           NotLinked("AddWhitelistToInstance", operationId));
}

void RemoveWhitelistFromInstance(OpTask& task, const QString& instanceCode, const QString& fileCode,
                                 uint32_t operationId) {
    // Names the file by its code, where the add, import and export failures name it by path.
    emit task.RemoveWhitelistFromInstanceFailed(operationId, instanceCode, fileCode,
                                                NotLinked("RemoveWhitelistFromInstance", operationId));
}

void ImportFileToInstance(OpTask& task, const QString& instanceCode, const QString& filePath, uint32_t operationId) {
    emit task.ImportFileToInstanceFailed(operationId, instanceCode, filePath,
                                         NotLinked("ImportFileToInstance", operationId));
}

void ExportFileFromInstance(OpTask& task, const QString& instanceCode, const QString& filePath,
                            uint32_t operationId) {
    emit task.ExportFileFromInstanceFailed(operationId, instanceCode, filePath,
                                           NotLinked("ExportFileFromInstance", operationId));
}

// The decision and its reason aren't echoed, so a listener that must tell a failed approval from a
// failed rejection has to remember which it asked for under this operation id.
void AuditRequest(OpTask& task, const QString& auditCode, const QString& fileCode, bool, const QString&,
                  uint32_t operationId) {
    emit task.AuditRequestFailed(operationId, auditCode, fileCode, NotLinked("AuditRequest", operationId));
}

void AuditInstanceRequest(OpTask& task, const QString& instanceCode, bool, uint32_t operationId) {
    emit task.AuditInstanceRequestFailed(operationId, instanceCode, NotLinked("AuditInstanceRequest", operationId));
}

}  // namespace cdrc::pending
