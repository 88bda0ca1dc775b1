#pragma once

// The stored audit row of one apply and its file list (column file_paths),
// as the approval submitter and the whitelist replay read and write them.

#include "cdrc/Notification.h"
#include "db/Records.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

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

// Writes the file list into the row as compact JSON and saves the row the way
// every audit write does: insert-or-replace without `id`, so it replaces the
// row of the same apply code under a new id. Fails with 71 or 84.
bool SaveStoredApply(db::Database* database, db::Audit row, const QJsonArray& files, Notification* error);

// "kernel_submitted": reads as exactly the integer 1 (a JSON true does not).
inline constexpr char kKernelSubmittedKey[] = "kernel_submitted";
bool IsKernelSubmitted(const QJsonObject& entry);

}  // namespace cdrc
