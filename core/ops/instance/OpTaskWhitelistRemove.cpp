// Whitelist removal: the program leaves the kernel guard first, then the
// server withdraws the apply, and only then is it forgotten locally. When the
// server refuses, the guard gets the apply's approved entries back.

#include "ops/OpTask.h"

#include "cdrc/ArgvWhitelistSpec.h"
#include "db/AuditApprovalScope.h"
#include "db/Database.h"
#include "db/Records.h"
#include "kernel/SarnixClient.h"
#include "ops/audit/WhitelistReplay.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/formats/ArgvWhitelist.h"
#include "ops/formats/InstanceJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <optional>
#include <string>
#include <vector>

namespace cdrc {

namespace {

// Endpoint for the withdrawal. Its body names the apply and the file, so the apply row must be
// found locally before the request can be built.
const QString kRemoveWhitelistPath = QStringLiteral("/api/instanceApply/removeWhitelist");

Notification Error(Notification::NotificationCode code) { return Notification(code, Notification::kError); }

// The whitelist apply that lists a file code, and that file's entry.
struct WhitelistFile {
    // Copy of the database row. The caller still needs its apply_code and domain_code after the
    // search, for the server request and for the scope used to restore the guard.
    db::Audit apply;
    QString path;
    QString hash;
    // Decides the form of the kernel removal: with an empty argv the entry is addressed by path
    // and hash, otherwise by path, argv and match mode.
    ArgvWhitelistSpec spec;
};

// The first whitelist apply of the instance, in database order, whose file
// list (a JSON array) has an entry with the file code; rows whose list does
// not read as an array are passed over. 89 when the select fails, 86 when
// nothing lists the code.
std::optional<WhitelistFile> FindWhitelistFile(db::Database* database, const QString& instanceCode,
                                               const QString& fileCode, Notification* error) {
    // The value 1 for apply_type narrows the rows to whitelist applies; the caller puts the same 1
    // into the scope it uses for the restore.
    const std::optional<std::vector<db::Audit>> rows = database->getAllObjects<db::Audit>(
        db::kAuditTable, db::Select(db::Col("instance_code") == instanceCode && db::Col("apply_type") == 1));
    if (!rows) {
        *error = Error(Notification::kLoadAuditsFailed);
        return std::nullopt;
    }
    for (const db::Audit& row : *rows) {
        QJsonParseError parseError{};
        const QJsonDocument list = QJsonDocument::fromJson(QByteArray::fromStdString(row.file_paths), &parseError);
        if (parseError.error != QJsonParseError::NoError || !list.isArray()) continue;
        for (const QJsonValue& value : list.array()) {
            // An array element that is not an object becomes an empty object here, so its file
            // code reads as empty. The caller has already rejected an empty fileCode, so such an
            // element cannot match.
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("file_code")).toString().trimmed() != fileCode) continue;
            WhitelistFile found{row,
                                entry.value(QStringLiteral("file_path")).toString().trimmed(),
                                entry.value(QStringLiteral("file_hash")).toString().trimmed(),
                                {}};
            instance_apply::ReadArgvSpecJson(entry, &found.spec, nullptr);
            return found;
        }
    }
    *error = Error(Notification::kAuditNotFound);
    return std::nullopt;
}

// Removes one entry from the kernel guard, addressed in the form its spec calls for. The caller
// must look at both ok and absent in the result, because an entry that was not there does not
// count as a failure.
kernel::RemoveProcWhitelistResult RemoveFromKernel(kernel::SarnixClient* client, int32_t kernelDomainId,
                                                   const WhitelistFile& file) {
    if (file.spec.argv.isEmpty()) {
        return client->RemoveProcWhitelist(kernelDomainId, file.path.toStdString(), file.hash.toStdString());
    }
    std::vector<std::string> argv;
    argv.reserve(static_cast<size_t>(file.spec.argv.size()));
    for (const QString& argument : file.spec.argv) argv.push_back(argument.toStdString());
    // The hash is not passed in this form; the argument list and match mode take its place beside
    // the path.
    return client->RemoveProcWhitelist(kernelDomainId, file.path.toStdString(), argv, file.spec.match_mode);
}

}  // namespace

// Works in two stages. Everything up to the kernel removal runs in this call and reports a failure
// directly; the local cleanup or the restore runs later, in the callbacks of the server request.
// Each path ends in one success or failure signal carrying the operation id and the trimmed codes.
void OpTask::RemoveWhitelistFromInstance(const QString& instanceCodeIn, const QString& fileCodeIn,
                                         uint32_t operationId) {
    const QString instanceCode = instanceCodeIn.trimmed();
    const QString fileCode = fileCodeIn.trimmed();
    const Operation operation =
        BeginOperation("RemoveWhitelistFromInstance", operationId,
                       {{QStringLiteral("instance_code"), instanceCode}, {QStringLiteral("file_code"), fileCode}});
    // Captures copies, not references, because the request callbacks below keep this lambda and
    // may run it after this method has returned.
    auto fail = [this, operationId, instanceCode, fileCode](const Notification& n) {
        emit RemoveWhitelistFromInstanceFailed(operationId, instanceCode, fileCode, n);
    };
    if (instanceCode.isEmpty()) {
        fail(Error(Notification::kRemoveWhitelistEmptyInstanceCode));
        return;
    }
    if (fileCode.isEmpty()) {
        fail(Error(Notification::kRemoveWhitelistEmptyFileCode));
        return;
    }
    db::Database* database = Database();
    Notification error;
    const std::optional<db::Instance> instance = ReadInstanceByCode(database, instanceCode, &error);
    if (!instance) {
        fail(error);
        return;
    }
    // The kernel domain id is parsed from the instance's extra field. Zero or a negative value
    // means there is no domain to remove from, so the operation ends before anything is changed.
    const int32_t kernelDomainId = instance_apply::ParseSarnixDomainId(QString::fromStdString(instance->extra));
    if (kernelDomainId <= 0) {
        fail(Error(Notification::kRemoveWhitelistMissingSarnixDomain));
        return;
    }
    const std::optional<WhitelistFile> file = FindWhitelistFile(database, instanceCode, fileCode, &error);
    if (!file) {
        fail(error);
        return;
    }
    // RemoveFromKernel needs the hash to address an entry without argv. Checking it here, ahead of
    // the kernel call, means a refusal leaves guard, server and database as they were.
    if (file->hash.isEmpty()) {
        fail(Error(Notification::kRemoveWhitelistMissingFileHash));
        return;
    }

    // First step that changes anything. A failure here returns before the server is asked, so the
    // apply stays in place on the server and in the database.
    const kernel::RemoveProcWhitelistResult removed = RemoveFromKernel(platform_.Kernel(), kernelDomainId, *file);
    // An entry the guard does not hold is as good as removed; it is then not
    // put back should the server refuse.
    if (!removed.ok && !removed.absent) {
        fail(removed.error);
        return;
    }
    const bool restore = !removed.absent;
    const QString applyCode = QString::fromStdString(file->apply.apply_code);
    // Built now, while the apply row is at hand, and copied into the failure callback, which uses
    // it to tell the replay which apply to put back.
    const AuditApprovalScope scope{1, applyCode, QString::fromStdString(file->apply.domain_code).trimmed(),
                                   instanceCode};

    PostRequest(
        operation, kRemoveWhitelistPath,
        QJsonObject{{QStringLiteral("applyCode"), applyCode}, {QStringLiteral("fileCode"), fileCode}},
        [this, operationId, instanceCode, fileCode, applyCode, fail](const QJsonObject&) {
            // The database is fetched again when the reply arrives instead of keeping the earlier
            // pointer across the wait. By then the server has already withdrawn the apply, so
            // failures from here on do not restore the guard entry.
            db::Database* database = Database();
            if (!database) {
                fail(Error(Notification::kDbNotInitialized));
                return;
            }
            if (!database->deleteObjects(db::kAuditTable, db::Col("apply_code") == applyCode)) {
                fail(Error(Notification::kDeleteAuditFailed));
                return;
            }
            // The instance row is read afresh, since the copy from before the request may be out
            // of date and saving it would overwrite newer fields. An instance that can no longer
            // be read is no failure: there is no list left to clean and success is still reported.
            if (std::optional<db::Instance> current = ReadInstanceByCode(database, instanceCode)) {
                QList<InstanceApplyFileInfo> acl = instance_apply::ParseAclFiles(QString::fromStdString(current->acl));
                // Both sides are trimmed, so a stored code with stray spaces still matches, and
                // duplicates of the code all go.
                acl.removeIf([&](const InstanceApplyFileInfo& f) { return f.file_code.trimmed() == fileCode; });
                current->acl = instance_apply::BuildAclJson(acl).toStdString();
                SaveInstance(database, *current);
            }
            emit RemoveWhitelistFromInstanceSuccess(operationId, instanceCode, fileCode);
        },
        [this, kernelDomainId, scope, restore, fail](const Notification& refusal) {
            // Runs only if this operation itself took the entry out of the guard.
            if (restore) {
                ReapplyApplyWhitelistToKernel(Database(), Settings(), context_, scope, kernelDomainId, this,
                                              platform_.kernel_client);
            }
            // Reports the server's refusal as the reason, whether or not a restore was made.
            fail(refusal);
        });
}

}  // namespace cdrc
