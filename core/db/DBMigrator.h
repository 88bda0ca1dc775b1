#pragma once

#include "cdrc/ActiveNotify.h"
#include "cdrc/Notification.h"
#include "cdrc/Version.h"

#include <memory>
#include <string>
#include <vector>

namespace cdrc::db {

class Database;

// The current version of the local databases.
Version CurrentDbVersion();

// Key of the stored database version in table "meta": the 32 raw bytes of
// the Keccak-256 digest of "last_access_db_version".
const std::string& LastAccessDbVersionKey();

// One migration step from one database version to another. The defaults
// report the step as started and finished and succeed; a concrete step
// overrides them and may report MigrationFailed with its reason.
class DBMigrator : public ActiveNotify {
    Q_OBJECT
public:
    DBMigrator(const Version& fromVersion, const Version& toVersion, QObject* parent = nullptr);

    virtual bool MigrateMetaDb(Database& database);
    virtual bool MigrateDomainDb(Database& database);

    const Version& FromVersion() const { return from_; }
    const Version& ToVersion() const { return to_; }

signals:
    void MigrationStarted(cdrc::Version old_version, cdrc::Version new_version);
    void MigrationFinished(cdrc::Version old_version, cdrc::Version new_version);
    void MigrationFailed(cdrc::Version old_version, cdrc::Version new_version, cdrc::Notification reason);

private:
    Version from_;
    Version to_;
};

// Selects the steps between two versions, runs them in order and keeps the
// version last written to a database in that database's "meta" table.
class DBMigratorBuilder : public ActiveNotify {
    Q_OBJECT
public:
    explicit DBMigratorBuilder(QObject* parent = nullptr);

    // Keeps the candidates whose from-version is at least `lastAccess` and
    // whose to-version is at most `current`, ordered by from-version, and
    // relays their three signals.
    void BuildMigrators(const std::vector<std::shared_ptr<DBMigrator>>& candidates, const Version& lastAccess,
                        const Version& current);
    const std::vector<std::shared_ptr<DBMigrator>>& Migrators() const { return migrators_; }

    // 0.0.0 when there is no stored version, it cannot be read, or it is not a version.
    Version GetLastAccessDbVersion(Database& database) const;
    // A failed write is left to the database's error trace.
    void SetLastAccessDbVersion(Database& database, const Version& version);

    // Run the kept steps in order and stop at the first that fails; true
    // when all succeeded (also for no step).
    bool MigrateMetaDb(Database& database);
    bool MigrateDomainDb(Database& database);

signals:
    void AllMigrationStarted();
    void AllMigrationFinished();
    void MigrationStarted(cdrc::Version old_version, cdrc::Version new_version);
    void MigrationFinished(cdrc::Version old_version, cdrc::Version new_version);
    void MigrationFailed(cdrc::Version old_version, cdrc::Version new_version, cdrc::Notification reason);

private:
    std::vector<std::shared_ptr<DBMigrator>> migrators_;
};

}  // namespace cdrc::db
