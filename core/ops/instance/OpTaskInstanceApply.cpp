// Instance applies: asking the server to admit a program to an instance's
// whitelist, or to let one file out of the instance. Nothing reaches the
// kernel guard here: an accepted apply is recorded as an audit row (and, for a
// whitelist, in the instance's access list) until the domain owner decides on
// it, and the approval submitter pushes what was approved.

#include "ops/OpTask.h"

#include "cdrc/ArgvWhitelistSpec.h"
#include "cdrc/ByteHelpers.h"
#include "cdrc/InstanceApplyFileInfo.h"
#include "cdrc/JsonFieldReaders.h"
#include "db/Database.h"
#include "db/Records.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/formats/ArgvWhitelist.h"
#include "ops/formats/InstanceApplyFiles.h"
#include "ops/formats/InstanceJson.h"
#include "ops/formats/SingleApplyFile.h"
#include "ops/formats/StoredApply.h"
#include "storage/StorageFiles.h"

#include <QFile>
#include <QJsonArray>

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

namespace cdrc {

namespace {

const QString kApplyCreatePath = QStringLiteral("/api/instanceApply/create");
const QString kWhitelistReason = QStringLiteral("apply app whitelist");
const QString kExportReason = QStringLiteral("none");
// The one type SubmitSingleFileApply treats as a whitelist apply; any other value takes the export
// side there, and ExportFileFromInstance passes 2.
constexpr int kWhitelistApply = 1;

Notification Error(Notification::NotificationCode code, std::initializer_list<Notification::Param> params = {}) {
    return Notification(code, Notification::kError, params);
}

// One file of an apply as it is recorded locally.
struct ApplyFileEntry {
    QString file_path;
    QString file_name;
    QString file_hash;
    uint64_t file_size = 0;
    // A negative value means the flag is not stated: RequestFile leaves it out of the request,
    // while the audit row still records the -1.
    int32_t is_master = -1;
    ArgvWhitelistSpec argv_spec;
    QString spec_hash;
};

// A flag of 0 or 1 is sent as "isMaster"; an export's -1 produces no such key at all.
QJsonObject RequestFile(const QString& name, const QString& hash, uint64_t size, int32_t isMaster) {
    QJsonObject file{{QStringLiteral("fileName"), name},
                     {QStringLiteral("fileHash"), hash},
                     {QStringLiteral("fileSize"), UInt64JsonValue(size)}};
    if (isMaster >= 0) file.insert(QStringLiteral("isMaster"), isMaster);
    return file;
}

// The body shared by both kinds of apply. An expiry date is not part of it; the whitelist path
// inserts that afterwards.
QJsonObject ApplyBody(int applyType, const QString& reason, const QString& instanceCode, const QJsonArray& files) {
    return QJsonObject{{QStringLiteral("applyType"), applyType},
                       {QStringLiteral("applyReason"), reason},
                       {QStringLiteral("instanceCode"), instanceCode},
                       {QStringLiteral("instanceApplyFileList"), files}};
}

// Describes exactly one file, so the count is 1 and the total size is that file's size, even when
// the request listed more files. The codes and the time come from the reply, the file's details
// from the local entry.
db::Audit BuildApplyAuditRow(const QString& applyCode, const db::Instance& instance, const QString& applicant,
                             const ApplyFileEntry& entry, const QString& fileCode, const QString& reason,
                             const QJsonObject& data, int applyType) {
    QJsonObject file{{QStringLiteral("file_code"), fileCode},
                     {QStringLiteral("file_name"), entry.file_name},
                     {QStringLiteral("file_path"), entry.file_path},
                     {QStringLiteral("file_hash"), entry.file_hash},
                     {QStringLiteral("file_size"), UInt64JsonValue(entry.file_size)},
                     {QStringLiteral("is_master"), entry.is_master},
                     {QStringLiteral("status"), 0},
                     {QStringLiteral("is_approved"), 0}};
    // Has to run before the object is turned into text for `file_paths` below, or the argument
    // rules would be absent from the row.
    instance_apply::WriteArgvSpecJson(&file, entry.argv_spec, entry.spec_hash);

    std::optional<int64_t> applyTime;
    // A missing or unreadable time leaves `applyTime` empty, and the row then takes the local
    // clock.
    if (const std::optional<QString> text = ParseStringValue(data.value(QStringLiteral("applyTime")))) {
        applyTime = ParseDateTimeString(*text);
    }

    db::Audit row;
    row.apply_code = applyCode.toStdString();
    row.apply_type = static_cast<uint32_t>(applyType);
    row.instance_code = instance.instance_code;
    row.domain_code = instance.domain_code;
    row.applicant = applicant.toStdString();
    row.file_count = 1;
    row.total_file_size = entry.file_size;
    row.status = 0;
    // Set to 2 straight away, because this row is only built once the server has accepted the
    // apply.
    row.sync_status = 2;
    row.read_status = 0;
    row.apply_time = applyTime ? static_cast<uint64_t>(*applyTime) : CurrentTimestamp();
    row.reason = reason.toStdString();
    row.file_paths = FileListText(QJsonArray{file});
    return row;
}

// What every accepted apply records: the audit row built from the reply. The
// file code the server gave is returned through `fileCode`; false with
// `error` when the reply has no apply code or the row is not saved.
bool RecordAcceptedApply(db::Database* database, const Context& context, const QJsonObject& root,
                         const db::Instance& instance, const ApplyFileEntry& entry, const QString& reason,
                         int applyType, QString* fileCode, Notification* error) {
    // A reply without a "data" object gives an empty object here, so it ends in the same
    // missing-code failure as a reply that merely lacks the code.
    const QJsonObject data = root.value(QStringLiteral("data")).toObject();
    const QString applyCode = data.value(QStringLiteral("applyCode")).toString().trimmed();
    if (applyCode.isEmpty()) {
        *error = Error(Notification::kApiMissingApplyCode);
        return false;
    }
    // An absent or empty list is not a failure: the file code becomes an empty string and the
    // apply is still recorded. Only the first entry is read, as one file is recorded.
    const QJsonArray fileList = data.value(QStringLiteral("fileList")).toArray();
    *fileCode = fileList.isEmpty() ? QString()
                                   : fileList.first().toObject().value(QStringLiteral("fileCode")).toString().trimmed();
    // The signed-in user counts as the applicant; the instance's creator stands in only when the
    // context has no user id.
    QString applicant = context.user_id.trimmed();
    if (applicant.isEmpty()) applicant = QString::fromStdString(instance.creator).trimmed();
    return SaveAudit(
        database, BuildApplyAuditRow(applyCode, instance, applicant, entry, *fileCode, reason, data, applyType), error);
}

// What every apply checks first: its trimmed instance code and path, then
// the instance row.
std::optional<db::Instance> ReadApplyInstance(db::Database* database, const QString& instanceCode,
                                              const QString& filePath, Notification* error) {
    // Only tests for emptiness, so callers must trim first or a code of blanks would reach the
    // look-up. With both inputs empty, the code is the one reported.
    if (instanceCode.isEmpty()) {
        *error = Error(Notification::kAddInstanceApplyEmptyInstanceCode);
        return std::nullopt;
    }
    if (filePath.isEmpty()) {
        *error = Error(Notification::kAddInstanceApplyEmptyFilePath);
        return std::nullopt;
    }
    return ReadInstanceByCode(database, instanceCode, error);
}

// The containment rule on two real paths, compared byte for byte.
bool IsInsideRoot(const std::string& root, const std::string& file) {
    // An empty path is refused before any comparison, because an empty root would otherwise be a
    // prefix of everything.
    if (root.empty() || file.empty()) return false;
    // The root directory needs its own rule: for "/a" the character after the one-character prefix
    // is "a", not a slash, so the general test below would refuse it.
    if (root == "/") return file.front() == '/';
    if (file == root) return true;
    // The slash after the prefix keeps out siblings with a longer name. With the root "/data/i7",
    // "/data/i7/a" has a slash at index 8 and passes, while "/data/i70/a" has a "0" there and does
    // not.
    return file.size() > root.size() && file.compare(0, root.size(), root) == 0 && file[root.size()] == '/';
}

// Nothing, not even a dangling link, is at the path.
bool IsMissing(const QString& path) {
    struct stat st {};
    // ENOTDIR counts as missing because nothing can exist below a plain file. Any other error,
    // such as EACCES, leaves the question open and gives false.
    return ::lstat(QFile::encodeName(path).constData(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

void OpTask::AddWhitelistToInstance(const QString& instanceCode, const QString& filePath, long long expireDate,
                                    uint32_t operationId) {
    // The empty argument rules and empty reason make the full overload send its default reason.
    AddWhitelistToInstance(instanceCode, filePath, expireDate, ArgvWhitelistSpec(), QString(), operationId);
}

// Resolves the program on this machine, refuses one already in the access list, then posts the
// apply. Problems found before the post are signalled at once and end the call; later ones arrive
// through the two callbacks. On acceptance the audit row is saved first and the access list
// extended after it.
void OpTask::AddWhitelistToInstance(const QString& instanceCodeIn, const QString& filePathIn, long long expireDate,
                                    const ArgvWhitelistSpec& argvSpec, const QString& reasonIn, uint32_t operationId) {
    const QString instanceCode = instanceCodeIn.trimmed();
    const QString filePath = filePathIn.trimmed();
    Operation operation = BeginOperation("AddWhitelistToInstance", operationId,
                                         {{QStringLiteral("instance_code"), instanceCode},
                                          {QStringLiteral("file_path"), filePath},
                                          {QStringLiteral("argv"), FormatArgvWhitelistDisplay(argvSpec)},
                                          {QStringLiteral("expire_date_ms"), QVariant::fromValue(expireDate)}});
    operation.keyFields = {{QStringLiteral("instance_code"), instanceCode}, {QStringLiteral("file_path"), filePath}};
    // Captures copies, not references, because the same lambda also serves as the failure handler
    // after this function has returned. The signals carry the trimmed code and path, not the
    // caller's raw input.
    auto fail = [this, operationId, instanceCode, filePath](const Notification& n) {
        emit AddWhitelistToInstanceFailed(operationId, instanceCode, filePath, n);
    };
    Notification error;
    const std::optional<db::Instance> instance = ReadApplyInstance(Database(), instanceCode, filePath, &error);
    if (!instance) {
        fail(error);
        return;
    }

    const instance_apply::WhitelistApplyFiles resolved = platform_.BuildWhitelistApplyFiles(filePath, argvSpec);
    if (!resolved.ok || resolved.files.isEmpty()) {
        // A resolution that found nothing without saying why is still a
        // failure the caller must be able to show.
        fail(resolved.error.code != Notification::kEmptyNotification
                 ? resolved.error
                 : Error(Notification::kInstanceApplyFileNotFound, {{QStringLiteral("path"), filePath}}));
        return;
    }
    // The first file is taken as the program itself: it alone is checked against the access list
    // and recorded locally, while the request carries every resolved file. The emptiness check
    // above makes `first()` valid.
    const InstanceApplyFileInfo program = resolved.files.first();
    for (const InstanceApplyFileInfo& listed : instance_apply::ParseAclFiles(QString::fromStdString(instance->acl))) {
        // Path and argument rules must both match. The same program with other rules is a new
        // entry, while a changed file at a listed path with the same rules still counts as listed,
        // because the content hash is not compared.
        if (listed.file_path == program.file_path && listed.spec_hash == program.spec_hash) {
            fail(Error(Notification::kAddWhitelistAlreadyExists));
            return;
        }
    }

    QJsonArray files;
    for (const InstanceApplyFileInfo& file : resolved.files) {
        files.append(RequestFile(file.file_name, file.file_hash, file.file_size, file.is_master));
    }
    QString reason = reasonIn.trimmed();
    if (reason.isEmpty()) reason = kWhitelistReason;
    QJsonObject body = ApplyBody(kWhitelistApply, reason, instanceCode, files);
    // Zero or a negative value sends no expiry date at all; a positive one is passed on without
    // conversion.
    if (expireDate >= 1) body.insert(QStringLiteral("expireDate"), static_cast<qint64>(expireDate));

    // The handlers may run long after this call, so they hold their own copies. The captured
    // instance is a snapshot that serves the audit row and the applicant fallback; it must not be
    // used to rewrite the access list.
    PostRequest(
        operation, kApplyCreatePath, body,
        [this, operationId, instanceCode, filePath, reason, instance = *instance, program,
         fail](const QJsonObject& root) {
            // The master flag is fixed at 1 for the recorded program, whatever flag the resolved
            // file carried in the request.
            const ApplyFileEntry entry{program.file_path, program.file_name, program.file_hash, program.file_size, 1,
                                       program.argv_spec, program.spec_hash};
            QString fileCode;
            Notification error;
            // Without a saved audit row the call reports failure and leaves the access list alone,
            // even though the server has answered.
            if (!RecordAcceptedApply(Database(), context_, root, instance, entry, reason, kWhitelistApply, &fileCode,
                                     &error)) {
                fail(error);
                return;
            }
            // Read again: another apply of the instance may have been added
            // since the request went out.
            if (std::optional<db::Instance> current = ReadInstanceByCode(Database(), instanceCode)) {
                QList<InstanceApplyFileInfo> acl = instance_apply::ParseAclFiles(QString::fromStdString(current->acl));
                // The captured program is const in this lambda, so a copy takes the file code from
                // the reply. That code is empty when the reply listed no files.
                InstanceApplyFileInfo added = program;
                added.file_code = fileCode;
                acl.append(added);
                // The column holds the whole list as one text, so it is rebuilt from the entries
                // just read plus the new one. Writing from the older snapshot would drop entries
                // added in between.
                current->acl = instance_apply::BuildAclJson(acl).toStdString();
                SaveInstance(Database(), *current);
            }
            emit AddWhitelistToInstanceSuccess(operationId, instanceCode, filePath);
        },
        fail);
}

// Lets out only a file whose real path lies under the real root of the instance's disk. The
// resolved path, not the one typed, is then handed on for reading, so a link cannot lead the read
// to a different place than the one compared.
void OpTask::ExportFileFromInstance(const QString& instanceCodeIn, const QString& filePathIn, uint32_t operationId) {
    const QString instanceCode = instanceCodeIn.trimmed();
    const QString filePath = filePathIn.trimmed();
    // The returned operation is not kept, because SubmitSingleFileApply builds its own with the
    // same name and id for the request.
    BeginOperation("ExportFileFromInstance", operationId,
                   {{QStringLiteral("instance_code"), instanceCode}, {QStringLiteral("file_path"), filePath}});
    auto fail = [this, operationId, instanceCode, filePath](const Notification& n) {
        emit ExportFileFromInstanceFailed(operationId, instanceCode, filePath, n);
    };
    // A blank input is told as such before anything is resolved: its own
    // checks report the blank code or path, or the failed look-up.
    const std::optional<db::Instance> instance =
        filePath.isEmpty() ? std::nullopt : ReadInstanceByCode(Database(), instanceCode);
    if (!instance) {
        SubmitSingleFileApply(instanceCode, filePath, QString(), operationId, 2);
        return;
    }
    std::string root;
    Notification error;
    if (!platform_.ResolveDiskRootDir(storage::Trim(instance->disk_partition), &root, &error)) {
        fail(error);
        return;
    }
    // Built once for the three places below that give this answer. It names the path as the user
    // entered it, not the resolved one.
    const Notification outside = Error(Notification::kExportPathOutsideInstance, {{QStringLiteral("path"), filePath}});
    std::string realRoot;
    std::string realFile;
    // The root is resolved as well, since only two real paths can be compared as text. If "/mnt/a"
    // is a link to "/srv/x", a file inside it resolves to "/srv/x/f", which does not begin with
    // "/mnt/a/".
    if (!storage::ResolveRealPath(root, &realRoot)) {
        fail(outside);
        return;
    }
    if (!storage::ResolveRealPath(filePath.toStdString(), &realFile)) {
        // A path that cannot be followed (no access, a loop of links, a
        // change under way) is not known to stay inside the instance.
        fail(IsMissing(filePath)
                 ? Error(Notification::kAddInstanceApplyInvalidFile, {{QStringLiteral("path"), filePath}})
                 : outside);
        return;
    }
    if (!IsInsideRoot(realRoot, realFile)) {
        fail(outside);
        return;
    }
    // Both paths are needed: the entered one for signals and error messages, the resolved one for
    // reading the file and recording it.
    SubmitSingleFileApply(instanceCode, filePath, QString::fromStdString(realFile), operationId, 2);
}

// Passing no real path means the file is read under the path as given, with the pinned mode off.
void OpTask::AddInstanceApplyToInstance(const QString& instanceCode, const QString& filePath, uint32_t operationId,
                                        int applyType) {
    SubmitSingleFileApply(instanceCode.trimmed(), filePath.trimmed(), QString(), operationId, applyType);
}

// The common end of the single-file applies: reads the instance and the file, posts the request
// and records the accepted apply. Code and path must already be trimmed. The type decides the
// signal pair, the reason and the master flag.
void OpTask::SubmitSingleFileApply(const QString& instanceCode, const QString& filePath, const QString& realPath,
                                   uint32_t operationId, int applyType) {
    const bool whitelist = applyType == kWhitelistApply;
    auto fail = [this, operationId, instanceCode, filePath, whitelist](const Notification& n) {
        if (whitelist) {
            emit AddWhitelistToInstanceFailed(operationId, instanceCode, filePath, n);
        } else {
            emit ExportFileFromInstanceFailed(operationId, instanceCode, filePath, n);
        }
    };
    Notification error;
    const std::optional<db::Instance> instance = ReadApplyInstance(Database(), instanceCode, filePath, &error);
    if (!instance) {
        fail(error);
        return;
    }

    // A real path from the caller switches the reader to pinned mode and replaces the entered path
    // for everything that is read or recorded.
    const bool pinned = !realPath.isEmpty();
    const QString readPath = pinned ? realPath : filePath;
    SingleApplyFile file;
    // One call delivers both hash and size, and any result but kOk ends the apply before a request
    // is sent. The messages keep the entered path, which is the one the user knows.
    switch (ReadSingleApplyFile(readPath, pinned, &file)) {
    case SingleApplyFileRead::kOk: break;
    case SingleApplyFileRead::kNotRegularFile:
        fail(Error(Notification::kAddInstanceApplyInvalidFile, {{QStringLiteral("path"), filePath}}));
        return;
    case SingleApplyFileRead::kUnreadable:
        fail(Error(Notification::kAddInstanceApplyHashFileFailed, {{QStringLiteral("path"), filePath}}));
        return;
    // Gives the same answer as the containment check, because a file that moved can no longer be
    // taken for the one that was checked.
    case SingleApplyFileRead::kMoved:
        fail(Error(Notification::kExportPathOutsideInstance, {{QStringLiteral("path"), filePath}}));
        return;
    }

    ApplyFileEntry entry;
    // For an export this is the resolved path, and the name is cut from it too: a link "report" to
    // "/d/v2.txt" is applied for as "v2.txt".
    entry.file_path = readPath;
    entry.file_name = QString::fromStdString(storage::GetFileName(readPath.toStdString()));
    entry.file_hash = file.hash;
    entry.file_size = file.size;
    entry.is_master = whitelist ? 1 : -1;
    const QString reason = whitelist ? kWhitelistReason : kExportReason;
    const QJsonObject body =
        ApplyBody(applyType, reason, instanceCode,
                  QJsonArray{RequestFile(entry.file_name, entry.file_hash, entry.file_size, entry.is_master)});
    // Carries the name that goes with the signal pair chosen above, so a request from
    // AddInstanceApplyToInstance is also labelled by its type.
    const Operation operation{
        whitelist ? "AddWhitelistToInstance" : "ExportFileFromInstance",
        operationId,
        {{QStringLiteral("instance_code"), instanceCode}, {QStringLiteral("file_path"), filePath}}};
    PostRequest(
        operation, kApplyCreatePath, body,
        [this, operationId, instanceCode, filePath, whitelist, applyType, reason, instance = *instance, entry,
         fail](const QJsonObject& root) {
            QString fileCode;
            Notification error;
            // On this path an accepted apply writes the audit row only; the instance's access list
            // stays as it is.
            if (!RecordAcceptedApply(Database(), context_, root, instance, entry, reason, applyType, &fileCode,
                                     &error)) {
                fail(error);
                return;
            }
            if (whitelist) {
                emit AddWhitelistToInstanceSuccess(operationId, instanceCode, filePath);
            } else {
                emit ExportFileFromInstanceSuccess(operationId, instanceCode, filePath);
            }
        },
        fail);
}

}  // namespace cdrc
