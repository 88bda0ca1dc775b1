#pragma once

// NOT WIRED YET. Stand-ins for executor operations that OpTask declares but
// this build does not link. Each answers its operation at once with the
// operation's failure signal (240, the instance-apply platform report), so
// that the operation still ends in exactly one outcome. Once the OpTask
// method is linked, the façade calls it directly and the stand-in goes.

#include "cdrc/ArgvWhitelistSpec.h"

#include <QString>

#include <cstdint>

namespace cdrc {

class OpTask;

namespace pending {

void DeleteInstance(OpTask& task, const QString& instanceCode, uint32_t operationId);
void AddWhitelistToInstance(OpTask& task, const QString& instanceCode, const QString& filePath, long long expireDate,
                            const ArgvWhitelistSpec& argvSpec, const QString& reason, uint32_t operationId);
void RemoveWhitelistFromInstance(OpTask& task, const QString& instanceCode, const QString& fileCode,
                                 uint32_t operationId);
void ImportFileToInstance(OpTask& task, const QString& instanceCode, const QString& filePath, uint32_t operationId);
void ExportFileFromInstance(OpTask& task, const QString& instanceCode, const QString& filePath, uint32_t operationId);
void AuditRequest(OpTask& task, const QString& auditCode, const QString& fileCode, bool approve,
                  const QString& reason, uint32_t operationId);
void AuditInstanceRequest(OpTask& task, const QString& instanceCode, bool approve, uint32_t operationId);

}  // namespace pending
}  // namespace cdrc
