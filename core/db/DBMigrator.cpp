/*
 * Picks the migration steps that lie between a stored version and the current one, and runs them
 * in order on a database. The caller reads the stored version, passes it to BuildMigrators with
 * the candidates, and then runs the kept steps on the meta or domain database. Writing the new
 * version back is a separate call that the run itself does not make.
 */
#include "db/DBMigrator.h"

#include "cdrc/ByteHelpers.h"
#include "db/Database.h"
#include "db/Records.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace cdrc::db {

Version CurrentDbVersion() { return Version(1, 1, 4); }

const std::string& LastAccessDbVersionKey() {
    static const std::string key = [] {
        static const char kName[] = "last_access_db_version";
        // The length leaves out the terminating zero, which would change the digest. The sized
        // string constructor below keeps zero bytes inside the digest.
        uint8_t digest[32];
        Hash256(reinterpret_cast<const uint8_t*>(kName), sizeof(kName) - 1, digest);
        return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
    }();
    return key;
}

DBMigrator::DBMigrator(const Version& fromVersion, const Version& toVersion, QObject* parent)
    : ActiveNotify(parent), from_(fromVersion), to_(toVersion) {}

bool DBMigrator::MigrateMetaDb(Database&) {
    emit MigrationStarted(from_, to_);
    emit MigrationFinished(from_, to_);
    return true;
}

bool DBMigrator::MigrateDomainDb(Database&) {
    emit MigrationStarted(from_, to_);
    emit MigrationFinished(from_, to_);
    return true;
}

DBMigratorBuilder::DBMigratorBuilder(QObject* parent) : ActiveNotify(parent) {}

void DBMigratorBuilder::BuildMigrators(const std::vector<std::shared_ptr<DBMigrator>>& candidates,
                                       const Version& lastAccess, const Version& current) {
    migrators_.clear();
    for (const auto& step : candidates) {
        // Both bounds are inclusive. With 1.1.0 stored and 1.1.4 current, a step from 1.1.0 to
        // 1.1.4 stays, while one from 1.0.0 to 1.1.0 is dropped.
        if (!step || step->FromVersion() < lastAccess || step->ToVersion() > current) continue;
        migrators_.push_back(step);
        // Unique: a step kept again by a later call is not relayed twice.
        connect(step.get(), &DBMigrator::MigrationStarted, this, &DBMigratorBuilder::MigrationStarted,
                Qt::UniqueConnection);
        connect(step.get(), &DBMigrator::MigrationFinished, this, &DBMigratorBuilder::MigrationFinished,
                Qt::UniqueConnection);
        connect(step.get(), &DBMigrator::MigrationFailed, this, &DBMigratorBuilder::MigrationFailed,
                Qt::UniqueConnection);
    }
    // Stable, so steps with the same from-version run in the order the candidates were given.
    std::stable_sort(migrators_.begin(), migrators_.end(),
                     [](const auto& a, const auto& b) { return a->FromVersion() < b->FromVersion(); });
}

Version DBMigratorBuilder::GetLastAccessDbVersion(Database& database) const {
    auto rows = database.getAllObjects<Meta>(kMetaTable, Col("cdrc_key") == Value::Text(LastAccessDbVersionKey()));
    if (!rows || rows->empty()) return Version();
    std::istringstream text(ToString(rows->front().cdrc_value));
    Version version;
    try {
        text >> version;
    } catch (const std::runtime_error&) {
        // The default version lies lowest, so steps from the earliest versions stay eligible.
        return Version();
    }
    return version;
}

void DBMigratorBuilder::SetLastAccessDbVersion(Database& database, const Version& version) {
    Meta row;
    row.cdrc_key = LastAccessDbVersionKey();
    row.cdrc_value = ToBlob(ToString(version));
    database.insertOrReplaceObject(kMetaTable, row);
}

// AllMigrationFinished also follows a failed step, so success shows in the return value and not in
// that signal.
bool DBMigratorBuilder::MigrateMetaDb(Database& database) {
    emit AllMigrationStarted();
    bool ok = true;
    for (const auto& step : migrators_) {
        if (!step->MigrateMetaDb(database)) {
            ok = false;
            break;
        }
    }
    emit AllMigrationFinished();
    return ok;
}

bool DBMigratorBuilder::MigrateDomainDb(Database& database) {
    emit AllMigrationStarted();
    bool ok = true;
    // Steps after a failed one are not tried, since they may build on what it should have changed.
    for (const auto& step : migrators_) {
        if (!step->MigrateDomainDb(database)) {
            ok = false;
            break;
        }
    }
    emit AllMigrationFinished();
    return ok;
}

}  // namespace cdrc::db
