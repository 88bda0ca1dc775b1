#pragma once

#include "api/sync/ApiDataUpdater.h"
#include "db/AuditApprovalScope.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>

namespace cdrc {

namespace db {
class Database;
}

// Pulls the user's messages changed since the sync mark from
// "/api/message/list" into table "message", then hands the audit results
// announced by those messages on with AuditResultsReceived.
class MessageListUpdater : public ApiDataUpdater {
    Q_OBJECT

public:
    // A message type below 1 means no type filter (stored as 0); a read filter
    // other than 0 or 1 means no read filter (stored as -1).
    MessageListUpdater(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                       const QString& recipient, int messageType, int readFilter, QObject* parent = nullptr);
    ~MessageListUpdater() override;

    QString KeyLastSyncTime() const override;
    QJsonObject BuildRequestPayload(const QDateTime& lastSyncTime) const override;
    bool DoUpdate(const QJsonObject& root) override;

    // Stores or deletes one message inside the caller's transaction.
    bool MergeMessageObject(const QJsonObject& object, Notification* error);
    // The audit results named by the messages of a reply's data array, each
    // application (type and code) once.
    QList<AuditApprovalScope> CollectAuditResultScopes(const QJsonArray& data) const;

    // Where the stored rows of each message code are, read once per reply.
    struct MessageIndex;

signals:
    void AuditResultsReceived(const QList<cdrc::AuditApprovalScope>& scopes);

private:
    db::Database* database_;
    QString recipient_;
    int32_t messageType_;
    int32_t readFilter_;
    MessageIndex* batch_ = nullptr;  // set while DoUpdate merges a reply
};

}  // namespace cdrc
