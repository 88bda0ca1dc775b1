// The instance and audit families of the user's assets: queries answered
// from the local domain database, operations posted to the executor.

#include "assets/RecordConversions.h"
#include "assets/TemporaryCodes.h"
#include "assets/UserAssetsImpl.h"

#include "api/readers/DbBackedReaders.h"
#include "db/UserConfig.h"
#include "ops/OpTask.h"

namespace cdrc {

// Runs wholly on the calling thread: the config and the reader live on the stack for this one
// call, both over the database that QueryDatabase() gives. The domain code is trimmed before the
// look-up, and the rows keep the reader's order.
QList<InstanceInfo> UserAssetsImpl::ListInstances(const QString& domainCode) const {
    db::Database* database = QueryDatabase();
    UserConfig config(context_, database);
    InstanceListApi reader(database, &config, context_.server_url);
    QList<InstanceInfo> instances;
    for (const db::Instance& row : reader.ReadFromDb(domainCode.trimmed())) instances.append(InstanceInfoFromRow(row));
    return instances;
}

// Same path as ListInstances, for one trimmed instance code. A look-up without a row gives no
// value rather than a blank InstanceInfo, so the caller must test the result before using it.
std::optional<InstanceInfo> UserAssetsImpl::DetailInstance(const QString& instanceCode) const {
    db::Database* database = QueryDatabase();
    UserConfig config(context_, database);
    InstanceDetailApi reader(database, &config, context_.server_url);
    const std::optional<db::Instance> row = reader.ReadFromDb(instanceCode.trimmed());
    if (!row) return std::nullopt;
    return InstanceInfoFromRow(*row);
}

// Works on a copy, so the caller's instance stays as it was. The texts are trimmed and the code is
// replaced here; the operation then carries the finished copy to OpTask.
Handle UserAssetsImpl::CreateInstance(const InstanceInfo& instance, const QString& programPath, long long expireDate,
                                      const ArgvWhitelistSpec& argvSpec) {
    InstanceInfo prepared = instance;
    // Walks pointers to the copy's own fields so that each trimmed text is written back in place.
    // A field that is not in this list, or in the apply-file loop below, goes on exactly as the
    // caller gave it.
    for (QString* text :
         {&prepared.domain_code, &prepared.name, &prepared.volumn_id, &prepared.disk_partition, &prepared.creator}) {
        *text = text->trimmed();
    }
    for (InstanceApplyFileInfo& file : prepared.apply_files) {
        file.file_name = file.file_name.trimmed();
        file.file_hash = file.file_hash.trimmed();
    }
    // Replaces whatever instance_code the caller passed in. It is set before the lambda captures
    // the copy, so the operation carries this very code; the caller's own object does not receive
    // it.
    prepared.instance_code = NewTemporaryInstanceCode();
    // Everything is captured by value, because the operation must not depend on the caller's
    // references, which may be gone once this method has returned. The id is not known here: it is
    // handed to the lambda when that runs.
    return MakeOperation([prepared, path = programPath.trimmed(), expireDate, argvSpec](OpTask& task, uint32_t id) {
        task.CreateInstance(prepared, path, expireDate, argvSpec, id);
    });
}

// The trim happens in the capture, at the time of the call, so the lambda owns its text and a
// later change to the caller's string has no effect on the operation.
Handle UserAssetsImpl::StartInstance(const QString& instanceCode) {
    return MakeOperation([code = instanceCode.trimmed()](OpTask& task, uint32_t id) { task.StartInstance(code, id); });
}

Handle UserAssetsImpl::RecoverInstance(const QString& instanceCode) {
    return MakeOperation(
        [code = instanceCode.trimmed()](OpTask& task, uint32_t id) { task.RecoverInstance(code, id); });
}

Handle UserAssetsImpl::DeleteInstance(const QString& instanceCode) {
    return MakeOperation([code = instanceCode.trimmed()](OpTask& task, uint32_t id) { task.DeleteInstance(code, id); });
}

// Code, path and reason are trimmed; the expire date and the argument specification are passed on
// unchecked and unchanged.
Handle UserAssetsImpl::AddWhitelistToInstance(const QString& instanceCode, const QString& filePath,
                                              long long expireDate, const ArgvWhitelistSpec& argvSpec,
                                              const QString& reason) {
    return MakeOperation(
        [code = instanceCode.trimmed(), path = filePath.trimmed(), expireDate, argvSpec, why = reason.trimmed()](
            OpTask& task, uint32_t id) { task.AddWhitelistToInstance(code, path, expireDate, argvSpec, why, id); });
}

Handle UserAssetsImpl::RemoveWhitelistFromInstance(const QString& instanceCode, const QString& fileCode) {
    return MakeOperation([code = instanceCode.trimmed(), file = fileCode.trimmed()](OpTask& task, uint32_t id) {
        task.RemoveWhitelistFromInstance(code, file, id);
    });
}

// Trimming takes whitespace off the two ends of the path only: " /a/my file.txt " becomes "/a/my
// file.txt", with the inner space kept.
Handle UserAssetsImpl::ImportFileToInstance(const QString& instanceCode, const QString& filePath) {
    return MakeOperation([code = instanceCode.trimmed(), path = filePath.trimmed()](OpTask& task, uint32_t id) {
        task.ImportFileToInstance(code, path, id);
    });
}

Handle UserAssetsImpl::ExportFileFromInstance(const QString& instanceCode, const QString& filePath) {
    return MakeOperation([code = instanceCode.trimmed(), path = filePath.trimmed()](OpTask& task, uint32_t id) {
        task.ExportFileFromInstance(code, path, id);
    });
}

// Reads synchronously like ListInstances. The apply type goes to the reader as given; no value of
// it is checked or treated specially here.
QList<AuditInfo> UserAssetsImpl::ListAudits(const QString& domainCode, unsigned int applyType) const {
    db::Database* database = QueryDatabase();
    UserConfig config(context_, database);
    AuditListApi reader(database, &config, context_.server_url);
    QList<AuditInfo> audits;
    for (const db::Audit& row : reader.ReadFromDb(domainCode.trimmed(), applyType))
        audits.append(AuditInfosFromRow(row));
    return audits;
}

// Approval and refusal take the same route and differ only in the flag. The reason is sent along
// in both cases, even when trimming leaves it empty.
Handle UserAssetsImpl::AuditRequest(const QString& auditCode, const QString& fileCode, bool approve,
                                    const QString& reason) {
    return MakeOperation([audit = auditCode.trimmed(), file = fileCode.trimmed(), approve, why = reason.trimmed()](
                             OpTask& task, uint32_t id) { task.AuditRequest(audit, file, approve, why, id); });
}

Handle UserAssetsImpl::AuditInstanceRequest(const QString& instanceCode, bool approve) {
    return MakeOperation([code = instanceCode.trimmed(), approve](OpTask& task, uint32_t id) {
        task.AuditInstanceRequest(code, approve, id);
    });
}

}  // namespace cdrc
