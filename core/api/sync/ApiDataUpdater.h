#pragma once

#include "api/HttpApi.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace cdrc {

namespace db {
class Database;
}

// Base of every updater that pulls one kind of server object into the
// domain database: asks for the changes since its sync mark, lets the
// concrete updater merge the reply in one transaction, and moves the mark to
// the reply's serverTime only after a successful merge. At most one pull runs
// at a time; a request made meanwhile is dropped.
class ApiDataUpdater : public HttpApi {
    Q_OBJECT

public:
    ApiDataUpdater(UserConfigInterface* userConfig, const QString& serverUrl, const QString& endpoint,
                   QObject* parent = nullptr);

    // Starts one pull unless one is running. Outcome: ErrorOccurred on any
    // failure of the request, the reply or the merge, then always Finished.
    virtual void RequestUpdate();
    // Settings key of the sync mark: the end-point path, the filter suffixes
    // of a filtered updater, then "_last_sync_timestamp".
    virtual QString KeyLastSyncTime() const;
    // {pageSize: -1, lastSyncTime: "<seconds>"}; lastSyncTime only for a valid mark.
    virtual QJsonObject BuildRequestPayload(const QDateTime& lastSyncTime) const;
    // Merges an accepted reply whose serverTime is later than the mark.
    virtual void HandleValidRoot(const QJsonObject& root);
    // Merges the reply's data into the domain database; true when all was stored.
    virtual bool DoUpdate(const QJsonObject& root) = 0;

    bool IsBusy() const { return busy_; }

    // The stored mark in seconds since the Unix epoch; nothing when there is
    // none or it is not a signed 64-bit decimal number.
    std::optional<int64_t> LastSyncSeconds() const;

protected:
    using MergeFunction = std::function<bool(const QJsonObject& item, Notification* error)>;

    // The merge every DoUpdate shares: the root's data must be an array
    // (else 241); its elements are merged in order inside one transaction,
    // the first failure rolls the whole reply back and is emitted once.
    // `afterCommit` runs only when the transaction was committed.
    bool MergeDataArray(db::Database* database, const QJsonObject& root, const MergeFunction& merge,
                        const std::function<void()>& afterCommit = {});

    UserConfigInterface* Settings() const { return settings_; }

private:
    UserConfigInterface* settings_;
    QString serverUrl_;
    QString endpoint_;
    bool busy_ = false;
};

}  // namespace cdrc
