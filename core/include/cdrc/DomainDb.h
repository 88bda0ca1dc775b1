#pragma once

#include "cdrc/ActiveNotify.h"
#include "cdrc/Version.h"

#include <QString>

#include <memory>

namespace cdrc::db {

class Database;

// Owner of one signed-in user's domain database: creates the file's folder,
// opens the file with the cipher key, routes every database error into the
// core log, creates or completes the schema and runs the version gate.
// cdrc::UserAssets::GetDomainDb() hands it out, so that callers can tell
// whether the user's database opened (IsInitialized()); the SQL layer behind
// it stays inside the core.
//
// Initialize(), ReleaseDatabase() and the destructor run only while no other
// thread uses the database; after a successful Initialize() the database
// itself may be used from several threads at once.
class DomainDb : public ActiveNotify {
    Q_OBJECT
public:
    // An empty key text leaves the file unencrypted. Opens nothing.
    DomainDb(const QString& path, const QString& cipherKey, QObject* parent = nullptr);
    ~DomainDb() override;

    // True when the database is ready; logs and returns false on failure.
    bool Initialize();
    // True from a successful Initialize() until ReleaseDatabase().
    bool IsInitialized() const { return initialized_; }
    // The open database, initialising first when needed; null when that fails.
    db::Database* Database();
    void ReleaseDatabase();
    // 0.0.0 while not initialised.
    Version GetLastAccessDbVersion() const;

private:
    QString path_;
    QString cipherKey_;
    std::unique_ptr<db::Database> database_;
    bool initialized_ = false;
};

}  // namespace cdrc::db
