#pragma once

#include "api/sync/ApiDataUpdater.h"
#include "api/sync/AuditMerge.h"

#include <cstdint>

namespace cdrc {

namespace db {
class Database;
}

// Pulls the audits changed since the sync mark
// ("/api/instanceApply/syncChanges"), whole audits with their file lists.
// An apply type above 0 and a non-empty instance code filter what the
// server sends and keep a sync mark of their own.
class AuditChangesUpdater : public ApiDataUpdater {
    Q_OBJECT

public:
    AuditChangesUpdater(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                        QObject* parent = nullptr);
    AuditChangesUpdater(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                        int applyType, const QString& instanceCode, QObject* parent = nullptr);
    ~AuditChangesUpdater() override;

    QString KeyLastSyncTime() const override;
    QJsonObject BuildRequestPayload(const QDateTime& lastSyncTime) const override;
    bool DoUpdate(const QJsonObject& root) override;
    bool MergeAuditObject(const QJsonObject& object, Notification* error);

private:
    audit::AuditMergeOptions MergeOptions() const;

    db::Database* database_;
    int32_t applyType_;
    QString instanceCode_;
};

// Pulls the file records of the audits of one apply type and, optionally,
// one domain ("/api/instanceApply/listAudit"); each element of the reply is
// one file record carrying its audit's identity.
class AuditListWhitelistUpdater : public ApiDataUpdater {
    Q_OBJECT

public:
    AuditListWhitelistUpdater(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                              int applyType, const QString& domainCode, QObject* parent = nullptr);
    ~AuditListWhitelistUpdater() override;

    QString KeyLastSyncTime() const override;
    QJsonObject BuildRequestPayload(const QDateTime& lastSyncTime) const override;
    bool DoUpdate(const QJsonObject& root) override;
    bool MergeAuditObject(const QJsonObject& object, Notification* error);

private:
    audit::AuditMergeOptions MergeOptions() const;

    db::Database* database_;
    int32_t applyType_;
    QString domainCode_;
};

}  // namespace cdrc
