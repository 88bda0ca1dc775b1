#pragma once

#include "api/sync/ApiDataUpdater.h"

#include <string>

namespace cdrc {

namespace db {
class Database;
}

// Pulls the instances changed since the sync mark
// ("/api/instance/syncChanges") into table "instance".
class InstanceChangesUpdater : public ApiDataUpdater {
    Q_OBJECT

public:
    InstanceChangesUpdater(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                           QObject* parent = nullptr);
    ~InstanceChangesUpdater() override;

    bool DoUpdate(const QJsonObject& root) override;
    // Merges one instance object inside the caller's transaction.
    bool MergeInstanceObject(const QJsonObject& object, Notification* error);

private:
    db::Database* database_;
};

// Pulls the instances of one domain ("/api/instance/list").
class InstanceListUpdater : public ApiDataUpdater {
    Q_OBJECT

public:
    InstanceListUpdater(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                        const QString& domainCode, QObject* parent = nullptr);
    ~InstanceListUpdater() override;

    QString KeyLastSyncTime() const override;
    QJsonObject BuildRequestPayload(const QDateTime& lastSyncTime) const override;
    bool DoUpdate(const QJsonObject& root) override;
    bool MergeInstanceObject(const QJsonObject& object, Notification* error);

private:
    db::Database* database_;
    QString domainCode_;
};

// Pulls the instances of one domain as listed for approval
// ("/api/instance/listAudit"); their expiry is not taken.
class AuditListInstanceUpdater : public ApiDataUpdater {
    Q_OBJECT

public:
    AuditListInstanceUpdater(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                             const QString& domainCode, QObject* parent = nullptr);
    ~AuditListInstanceUpdater() override;

    QString KeyLastSyncTime() const override;
    QJsonObject BuildRequestPayload(const QDateTime& lastSyncTime) const override;
    bool DoUpdate(const QJsonObject& root) override;
    bool MergeInstanceObject(const QJsonObject& object, Notification* error);

private:
    db::Database* database_;
    QString domainCode_;
};

// Whether a server object for the instance is to be skipped because its
// volume binding waits for reclaim. True when answered (in *ignore).
bool ShouldIgnoreRemoteInstanceUpsert(db::Database* database, const std::string& instanceCode, bool* ignore,
                                      Notification* error);

// A deletion on the server: quarantines the instance's volume binding for
// the periodic reclaim, then deletes the instance row. Runs inside the
// caller's transaction.
bool DeleteRemoteInstanceWithVolumeQuarantine(db::Database* database, const std::string& instanceCode,
                                              Notification* error);

}  // namespace cdrc
