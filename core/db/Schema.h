#pragma once

#include "db/Database.h"

#include <QString>

#include <memory>

namespace cdrc::db {

// Creates or completes "meta", "organization" and "user", in that order;
// stops at the first table that fails.
bool CreateMetaDbSchema(Database& database);

// Creates or completes the nine tables of a domain database, "meta" to
// "instance_volume_binding", in that order; stops at the first that fails.
bool CreateDomainDbSchema(Database& database);

// The meta database as the core façade opens it: a plain file without a
// cipher key, with its schema created once (a failure there is not fatal:
// later statements report their own errors).
std::unique_ptr<Database> OpenMetaDb(const QString& path);

}  // namespace cdrc::db
