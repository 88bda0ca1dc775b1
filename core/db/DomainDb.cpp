/*
 * Opens a domain's database on demand and closes it again. Initialize() prepares the folder, sets
 * key and error trace, creates the schema and brings an older stored version up to the current
 * one; Database() runs it on first use and hands out a pointer that this object keeps owning.
 * initialized_ is set only after those steps, so a failed attempt releases the database and the
 * next call starts over.
 */
#include "cdrc/DomainDb.h"

#include "cdrc/PrivateFolders.h"
#include "db/DBMigrator.h"
#include "db/Database.h"
#include "db/Schema.h"
#include "runtime/Log.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

namespace cdrc::db {

namespace {

// Every database error becomes one logged 284 kDomainDbError; the failing
// operation reports its own failure to its caller.
void TraceDomainDbError(const DbError& error) {
    try {
        Notification notification(Notification::kDomainDbError, Notification::kError,
                                  {
                                      {QStringLiteral("code"), QString::fromLatin1(ErrorCodeName(error.code))},
                                      {QStringLiteral("msg"), QString::fromStdString(error.message)},
                                      {QStringLiteral("path"), error.path},
                                      {QStringLiteral("sql"), QString::fromStdString(error.sql)},
                                  });
        LogNotification(QStringLiteral("DomainDb error."), notification);
    } catch (const std::exception&) {
        // A trace must never turn a database error into an exception.
    }
}

}  // namespace

DomainDb::DomainDb(const QString& path, const QString& cipherKey, QObject* parent)
    : ActiveNotify(parent), path_(path), cipherKey_(cipherKey) {}

DomainDb::~DomainDb() { ReleaseDatabase(); }

bool DomainDb::Initialize() {
    if (initialized_) return true;

    const QString folder = QFileInfo(path_).absolutePath();
    // Owner-only; a failure surfaces at the first statement.
    if (!folder.isEmpty()) detail::MakePrivatePath(folder);

    // Drops a database left over when an earlier attempt ended in an exception; the failure
    // returns below release it themselves.
    ReleaseDatabase();
    database_ = std::make_unique<db::Database>(path_);
    // The key has to be set before the schema call, because a connection opened earlier would not
    // use it.
    if (!cipherKey_.isEmpty()) database_->setCipherKey(cipherKey_.toUtf8(), db::Database::kDefaultPageSize);
    database_->setErrorTrace(&TraceDomainDbError);

    if (!CreateDomainDbSchema(*database_)) {
        LogError(QStringLiteral("CreateDomainDbSchema failed"), {{QStringLiteral("path"), path_}});
        ReleaseDatabase();
        return false;
    }

    DBMigratorBuilder builder(nullptr);
    const Version stored = builder.GetLastAccessDbVersion(*database_);
    const Version current = CurrentDbVersion();
    // A stored version equal to Version() has nothing to migrate and only gets the current one
    // recorded. A file newer than this code is left as it is.
    if (stored < current) {
        if (stored != Version()) {
            builder.BuildMigrators({}, stored, current);
            if (!builder.MigrateDomainDb(*database_)) {
                LogError(QStringLiteral("DomainDb migration failed"), {{QStringLiteral("path"), path_}});
                ReleaseDatabase();
                return false;
            }
        }
        builder.SetLastAccessDbVersion(*database_, current);
    }

    initialized_ = true;
    return true;
}

db::Database* DomainDb::Database() {
    if (initialized_) return database_.get();
    return Initialize() ? database_.get() : nullptr;
}

// Pointers handed out by Database() dangle after this, and no other thread may still be using
// them. Repeated calls do nothing more.
void DomainDb::ReleaseDatabase() {
    initialized_ = false;
    if (!database_) return;
    database_->removeErrorTrace();
    database_->close();
    database_.reset();
}

Version DomainDb::GetLastAccessDbVersion() const {
    // Unlike Database(), this does not open the file: before a successful Initialize() the answer
    // is a default Version().
    if (!initialized_ || !database_) return Version();
    DBMigratorBuilder builder(nullptr);
    return builder.GetLastAccessDbVersion(*database_);
}

}  // namespace cdrc::db
