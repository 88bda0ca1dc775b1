#pragma once

#include "db/Database.h"
#include "db/Records.h"

#include <cdrc/Notification.h>

#include <QString>

#include <cstdint>
#include <optional>

// Reads and writes of table "domain" outside the synchronisation's merges.
// Every function fails with 71 for a null database and writes `error` only
// on failure; a null `error` fails the same way and reports nothing.
namespace cdrc::db {

// The row with that code; no value with 72 (select failed) or 73 (no row).
std::optional<Domain> ReadDomainByCode(Database* database, const QString& domainCode, Notification* error = nullptr);

// INSERT OR REPLACE of the record: with every column when its id is set, else
// without `id`, so that the database assigns a new one. Another row holding
// the same `domain_code` or `public_key` is replaced. 74 on failure.
bool SaveDomain(Database* database, const Domain& domain, Notification* error = nullptr);

// Read the domain (71, 72, 73), change one field, and save it back in place (74).
bool UpdateDomainSyncStatus(Database* database, const QString& domainCode, uint32_t syncStatus,
                            Notification* error = nullptr);
bool UpdateDomainStatus(Database* database, const QString& domainCode, uint32_t status, Notification* error = nullptr);
bool UpdateDomainArchived(Database* database, const QString& domainCode, uint32_t isArchived,
                          Notification* error = nullptr);
bool UpdateDomainDescription(Database* database, const QString& domainCode, const QString& description,
                             Notification* error = nullptr);

// Gives the domain stored under the temporary code the server's code and sync
// status 2, and moves its visible users along, in one transaction (nested in
// the caller's). Fails with 71, 72, 73, 74, 78 or, when nothing more specific
// was reported, 75.
bool ReplaceDomainCodeAndMarkSuccess(Database* database, const QString& temporaryCode, const QString& serverCode,
                                     Notification* error = nullptr);

// Deletes the domain row and its visible users in one transaction (nested in
// the caller's). A domain that is not stored fails with 73; otherwise 79
// (visible users), 107 (domain row or transaction).
bool DeleteDomainRecords(Database* database, const QString& domainCode, Notification* error = nullptr);

}  // namespace cdrc::db
