#pragma once

// The stored audit row of one apply as the owner's decisions change it: the
// row looked up by its apply code, its file list (column file_paths), one
// file entry's decision and the row status that follows from the list.
// Nothing is logged; failures are written to `error` when it is not null.

#include "cdrc/Notification.h"
#include "db/Records.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

namespace cdrc {

namespace db {
class Database;
}

// The first row whose apply_code equals the code as given; no value with 71
// (null database), 85 (query failed) or 86 (no row).
std::optional<db::Audit> LoadAuditByApplyCode(db::Database* database, const QString& applyCode, Notification* error);

// The row's file list; no value with 87 when file_paths is not a JSON array.
std::optional<QJsonArray> ParseAuditFileList(const db::Audit& row, Notification* error);

// The trimmed "file_code" of a list element ("" for anything but an object
// with a string there).
QString AuditEntryFileCode(const QJsonValue& entry);
// Index of the first element whose trimmed "file_code" equals the trimmed
// code; -1 when there is none.
qsizetype IndexOfAuditFile(const QJsonArray& files, const QString& fileCode);

// The decision an entry holds: "status" when it reads as an integer, else
// "is_approved" when that does, else nothing.
std::optional<int> FileEntryDecision(const QJsonObject& entry);

// Writes an approval (value: the approveSign) or a rejection (value: the
// reason) into the entry: "status" and "is_approved" 1 or 2; an approval sets
// "approve_sign" when the value is not empty and drops "reject_reason"; a
// rejection drops "approve_sign" and sets "reject_reason" to a non-empty
// value or drops it. Every other key stays as it was.
void RecordFileDecision(QJsonObject* entry, bool approve, const QString& value);

// The row status after a decision: the decision of the first entry whose
// "is_master" reads as 1, or of the first entry when none is the master; the
// old status when the list is empty or that entry holds no decision.
uint32_t AuditStatusFromFileList(const QJsonArray& files, uint32_t oldStatus);

// One accepted decision: the file code it was sent for and the value sent.
using AuditFileDecision = std::pair<QString, QString>;

// Loads the row again, records each decision in the first stored entry of its
// file code, sets the row status from the list and sync_status to 2, and
// saves the row (which replaces it under a new row id). A decision whose file
// is no longer listed is skipped when `skipMissing`, else fails with 88.
// Failures: 71, 85, 86, 87, 88, 84; nothing is written then.
bool RecordAuditDecisions(db::Database* database, const QString& applyCode, bool approve,
                          const QList<AuditFileDecision>& decisions, bool skipMissing, Notification* error);

}  // namespace cdrc
