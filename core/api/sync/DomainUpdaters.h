#pragma once

#include "api/sync/ApiDataUpdater.h"

namespace cdrc {

namespace db {
class Database;
}

// Pulls the domains changed since the sync mark ("/api/domain/syncChanges")
// into table "domain", with each domain's visible users.
class DomainChangesUpdater : public ApiDataUpdater {
    Q_OBJECT

public:
    DomainChangesUpdater(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                         QObject* parent = nullptr);
    ~DomainChangesUpdater() override;

    bool DoUpdate(const QJsonObject& root) override;
    // Merges one domain object inside the caller's transaction.
    bool MergeDomainObject(const QJsonObject& object, Notification* error);

    // Where the stored visible users of each domain are, read once per reply.
    struct VisibleUserIndex;

private:
    db::Database* database_;
    VisibleUserIndex* batch_ = nullptr;  // set while DoUpdate merges a reply
};

// Pulls the domain list ("/api/domain/list") into table "domain" only.
class DomainListUpdater : public ApiDataUpdater {
    Q_OBJECT

public:
    DomainListUpdater(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                      QObject* parent = nullptr);
    ~DomainListUpdater() override;

    bool DoUpdate(const QJsonObject& root) override;
    bool MergeDomainObject(const QJsonObject& object, Notification* error);

private:
    db::Database* database_;
};

}  // namespace cdrc
