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

}  // namespace cdrc
