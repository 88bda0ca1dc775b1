#pragma once

// The stored audit row of one apply and its file list (column file_paths),
// as the approval submitter and the whitelist replay read and write them.

#include "db/Records.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <string>

namespace cdrc {

namespace db {
class Database;
}

struct StoredApply {
    db::Audit row;
    std::optional<QJsonArray> files;  // present only when file_paths is a JSON array
};

// The first row whose apply_code equals the trimmed code; nothing for a null
// database, a blank code, a failed query or no row.
std::optional<StoredApply> ReadStoredApply(db::Database* database, const QString& applyCode);

// A file list as the column file_paths holds it: compact JSON text. The row
// itself is saved with SaveAudit (InstanceAuditRows.h).
std::string FileListText(const QJsonArray& files);

// "kernel_submitted": reads as exactly the integer 1 (a JSON true does not).
inline constexpr char kKernelSubmittedKey[] = "kernel_submitted";
bool IsKernelSubmitted(const QJsonObject& entry);

}  // namespace cdrc
