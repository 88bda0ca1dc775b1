#pragma once

#include "db/Database.h"
#include "db/Records.h"

#include <cdrc/Notification.h>

#include <QString>

#include <vector>

// The two local histories: file encryptions (table "encrypt_record") and
// peer-to-peer transfers (table "transfer_record"). Every function fails with
// 71 for a null database and writes `error` only on failure.
namespace cdrc::db {

// Row limits of the readers: below 1 reads the default, above the maximum
// reads the maximum.
inline constexpr int kHistoryDefaultLimit = 100;
inline constexpr int kHistoryMaxLimit = 1000;

// INSERT OR REPLACE: with every column when the id is set (that row is
// replaced or created), else without `id` (a new row). 293 on failure.
bool SaveEncryptRecord(Database* database, const EncryptRecord& record, Notification* error = nullptr);

// Newest first (by `created_at`), at most the clamped limit; only the rows of
// the trimmed domain code, or of every domain when it is blank. An empty list
// with 294 on failure.
std::vector<EncryptRecord> ReadEncryptRecords(Database* database, const QString& domainCode, int limit,
                                              Notification* error = nullptr);

// A record with id 0 and a known `transfer_id` overwrites that transfer's row
// in place; a set id always wins; otherwise a new row. 295 on failure.
bool UpsertTransferRecord(Database* database, const TransferRecord& record, Notification* error = nullptr);

// Newest first (by `started_at`), at most the clamped limit. An empty list
// with 296 on failure.
std::vector<TransferRecord> ReadTransferRecords(Database* database, int limit, Notification* error = nullptr);

// Deletes the row with that id: 296 when the look-up fails, 298 (parameter
// `id`) when there is no such row, 297 when the delete fails.
bool DeleteTransferRecord(Database* database, long long id, Notification* error = nullptr);

}  // namespace cdrc::db
