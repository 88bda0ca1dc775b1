/*
 * Records approve or reject decisions in the JSON file list of a stored audit row and derives the
 * row's status from it. RecordAuditDecisions loads the row, parses the list, changes the chosen
 * entries in memory and saves once at the end, so a failure on the way leaves the database
 * untouched. The smaller functions are its steps and can be used on their own.
 */
#include "ops/audit/AuditDecision.h"

#include "cdrc/JsonFieldReaders.h"
#include "db/Database.h"
#include "db/DbFailure.h"
#include "db/SingleRowRead.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/formats/StoredApply.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLatin1String>

namespace cdrc {

namespace {

constexpr int kApproved = 1;
constexpr int kRejected = 2;

const QLatin1String kFileCodeKey("file_code");
const QLatin1String kStatusKey("status");
const QLatin1String kIsApprovedKey("is_approved");
const QLatin1String kIsMasterKey("is_master");
const QLatin1String kApproveSignKey("approve_sign");
const QLatin1String kRejectReasonKey("reject_reason");

}  // namespace

std::optional<db::Audit> LoadAuditByApplyCode(db::Database* database, const QString& applyCode, Notification* error) {
    return db::ReadSingleRow<db::Audit>(database, db::kAuditTable, db::Col("apply_code") == applyCode.toStdString(),
                                        Notification::kLoadAuditFailed, Notification::kAuditNotFound, error);
}

std::optional<QJsonArray> ParseAuditFileList(const db::Audit& row, Notification* error) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(row.file_paths), &parseError);
    // Empty text is not valid JSON and fails here, while "[]" succeeds and gives an empty list.
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        db::ReportFailure(error, Notification::kInvalidAuditFilePaths);
        return std::nullopt;
    }
    return document.array();
}

QString AuditEntryFileCode(const QJsonValue& entry) {
    return entry.toObject().value(kFileCodeKey).toString().trimmed();
}

qsizetype IndexOfAuditFile(const QJsonArray& files, const QString& fileCode) {
    const QString code = fileCode.trimmed();
    for (qsizetype i = 0; i < files.size(); ++i) {
        // Both codes are compared without surrounding blanks, and the first match wins if a code
        // occurs twice.
        if (AuditEntryFileCode(files.at(i)) == code) return i;
    }
    return -1;
}

std::optional<int> FileEntryDecision(const QJsonObject& entry) {
    // A readable "status" wins even when it is 0; "is_approved" is asked only if "status" can't be
    // read as a number.
    if (const std::optional<int> status = ParseIntValue(entry.value(kStatusKey))) return status;
    return ParseIntValue(entry.value(kIsApprovedKey));
}

// Both decision keys are written, so readers of either one agree. Rejecting an entry approved
// before sets both to 2, removes "approve_sign" and stores the reason, so no signature outlives
// the approval. An empty value removes its key instead of storing an empty text.
void RecordFileDecision(QJsonObject* entry, bool approve, const QString& value) {
    const int decision = approve ? kApproved : kRejected;
    entry->insert(kStatusKey, decision);
    entry->insert(kIsApprovedKey, decision);
    const QLatin1String kept = approve ? kApproveSignKey : kRejectReasonKey;
    entry->remove(approve ? kRejectReasonKey : kApproveSignKey);
    if (value.isEmpty()) {
        entry->remove(kept);
    } else {
        entry->insert(kept, value);
    }
}

uint32_t AuditStatusFromFileList(const QJsonArray& files, uint32_t oldStatus) {
    if (files.isEmpty()) return oldStatus;
    // The first entry decides unless one is marked as master. With decisions 2 and 1, the second
    // being the master, the result is 1.
    QJsonObject deciding = files.first().toObject();
    for (const QJsonValue& entry : files) {
        const QJsonObject object = entry.toObject();
        if (ParseIntValue(object.value(kIsMasterKey)) == std::optional<int>(1)) {
            deciding = object;
            break;
        }
    }
    const std::optional<int> decision = FileEntryDecision(deciding);
    // Taken as it reads: the column keeps whatever the entry says.
    return decision ? static_cast<uint32_t>(*decision) : oldStatus;
}

bool RecordAuditDecisions(db::Database* database, const QString& applyCode, bool approve,
                          const QList<AuditFileDecision>& decisions, bool skipMissing, Notification* error) {
    std::optional<db::Audit> row = LoadAuditByApplyCode(database, applyCode, error);
    if (!row) return false;
    std::optional<QJsonArray> files = ParseAuditFileList(*row, error);
    if (!files) return false;
    for (const auto& [fileCode, value] : decisions) {
        const qsizetype index = IndexOfAuditFile(*files, fileCode);
        if (index < 0) {
            // Decisions for unknown files are passed over only on request; otherwise the first one
            // ends the call before anything is saved, including the decisions already applied in
            // memory.
            if (skipMissing) continue;
            db::ReportFailure(error, Notification::kAuditFileNotFound);
            return false;
        }
        QJsonObject entry = files->at(index).toObject();
        RecordFileDecision(&entry, approve, value);
        files->replace(index, entry);
    }
    // Worked out after all decisions are in the list, since any of them may have changed the
    // deciding entry.
    row->status = AuditStatusFromFileList(*files, row->status);
    row->sync_status = 2;
    row->file_paths = FileListText(*files);
    return SaveAudit(database, *row, error);
}

}  // namespace cdrc
