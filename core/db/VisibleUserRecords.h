#pragma once

#include "db/Database.h"
#include "db/Records.h"

#include <cdrc/Notification.h>

#include <QString>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The users who may see a domain (table "visible_user"). Every function fails
// with 71 for a null database and writes `error` only on failure.
namespace cdrc::db {

// The domain's rows in the order they were added (ascending id); an empty
// list when it has none; no value with 76 when the select fails.
std::optional<std::vector<VisibleUser>> ReadVisibleUsersByDomain(Database* database, const QString& domainCode,
                                                                 Notification* error = nullptr);

// Every row of every domain, grouped by domain code, each group in the order
// the rows were added (ascending id); no value with 76 when the select fails.
std::optional<std::unordered_map<std::string, std::vector<VisibleUser>>> ReadVisibleUsersOfAllDomains(
    Database* database, Notification* error = nullptr);

// Of the rows with that sign-on user id, the one added first; no value when
// there is none (error untouched) or with 76 when the select fails.
std::optional<VisibleUser> ReadVisibleUserByAuthUserId(Database* database, const QString& authUserId,
                                                       Notification* error = nullptr);

// Inserts every user as a new row (ids are ignored and assigned by the
// database), all or none; an empty list succeeds. 77 on failure.
bool SaveVisibleUsers(Database* database, const std::vector<VisibleUser>& users, Notification* error = nullptr);

// Moves the rows of the old domain code to the new one, both trimmed; true
// also when no row matched. 78 on failure.
bool UpdateVisibleUsersDomainCode(Database* database, const QString& oldCode, const QString& newCode,
                                  Notification* error = nullptr);

}  // namespace cdrc::db
