#pragma once

#include "db/Records.h"

#include <cdrc/Notification.h>

#include <QString>

#include <optional>

namespace cdrc::db {
class Database;
}

// Instance and audit rows as the operations read and write them. Every
// function fails with 71 for a null database and writes `error` only on
// failure; a null `error` fails the same way and reports nothing. Nothing is
// logged.
namespace cdrc {

// The row whose `instance_code` equals the code exactly as given; no value
// with 80 (select failed) or 81 (no row).
std::optional<db::Instance> ReadInstanceByCode(db::Database* database, const QString& instanceCode,
                                               Notification* error = nullptr);

// INSERT OR REPLACE of the row: with every column when its id is set, else
// without `id`, so that the database assigns a new one. A row holding the
// same id or `instance_code` is replaced. 82 on failure.
bool SaveInstance(db::Database* database, const db::Instance& instance, Notification* error = nullptr);

// INSERT OR REPLACE of every column but `id`: a stored row with the same
// `apply_code` is replaced by a new row with a new id. 84 on failure.
bool SaveAudit(db::Database* database, const db::Audit& audit, Notification* error = nullptr);

}  // namespace cdrc
