#pragma once

// Copying one user's domain database into another file, table by table, on
// the calling thread.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

namespace cdrc {

namespace db {
class Database;
}  // namespace db

// The number of tables of a domain database.
int DomainDbTableCount();

// Copies every row of every domain table of the database at `sourcePath`
// (keyed with `key`; empty: unencrypted) into `target`, whose schema is
// complete, in one transaction: committed only when each table of the target
// holds as many rows as the source's. The source is only read, so another
// connection may hold it for writing meanwhile (and keep others from
// committing to it while it is copied). `onTable` is called after each table
// with the number of tables done. Gives the reason of a failure, or nothing;
// after a failure or a cancellation the target holds what it held before.
std::optional<QString> CopyDomainDb(db::Database& target, const QString& sourcePath, const QByteArray& key,
                                    const std::function<void(int tablesDone)>& onTable,
                                    const std::atomic<bool>& cancel);

// Makes every table of `database` refuse inserts, updates and deletes from
// the commit of the caller's transaction on: a database that has moved
// elsewhere, for connections that still have the old file open.
bool RefuseWritesFromNowOn(db::Database& database);
// Whether `database` refuses writes so; no value when it cannot be read.
std::optional<bool> RefusesWrites(db::Database& database);
// Makes `database` take writes again, from the commit of the caller's
// transaction on.
bool AllowWritesAgain(db::Database& database);

// A relocation killed after the user's database (at `path`, open as
// `database`) was closed to writers and before the user's row followed
// leaves a database that refuses writes while the row still names it, and
// that holds every commit. Found so, and while nothing else settles it (a
// running relocation holds its write lock), it takes writes again. Gives
// whether it did; nothing happens when the row names another file.
bool ResumeWritesAfterUnfinishedRelocation(db::Database& database, const QString& path, const QString& metaDbPath,
                                           const QString& serverUrl, const QString& userId);

}  // namespace cdrc
