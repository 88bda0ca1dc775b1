#pragma once

#include <QString>

namespace cdrc {

// Whether the file at `path` must be treated as an encrypted database: true
// when it cannot be opened, or when its first 16 bytes (fewer, but at least
// one) are not the plain SQLite header; an empty file counts as plain.
bool IsEncryptedDatabaseFile(const QString& path);

// The meta-table key of a user's wrapped domain-database key:
// "domain_db_key_ciphertext:<server url>:<user id>:<database path>".
QString WrappedDomainKeyRowKey(const QString& serverUrl, const QString& userId, const QString& domainDbPath);

}  // namespace cdrc
