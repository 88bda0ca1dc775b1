/*
 * Drives an incremental pull from request to stored mark. RequestUpdate sends the mark kept in the
 * user settings, HttpApi's ReceiveValidData signal brings the reply to HandleValidRoot, and that
 * calls the concrete updater's DoUpdate, which can use MergeDataArray to store the items. The flag
 * busy_ spans the whole round trip, from RequestUpdate to the Finished signal.
 */
#include "api/sync/ApiDataUpdater.h"

#include "cdrc/JsonFieldReaders.h"
#include "db/Database.h"
#include "db/UserConfigInterface.h"

#include <QJsonArray>
#include <QJsonValue>

namespace cdrc {

ApiDataUpdater::ApiDataUpdater(UserConfigInterface* userConfig, const QString& serverUrl, const QString& endpoint,
                               QObject* parent)
    : HttpApi(serverUrl, endpoint, userConfig, parent),
      settings_(userConfig),
      serverUrl_(serverUrl),
      endpoint_(endpoint) {
    connect(this, &HttpApi::ReceiveValidData, this, [this](const QJsonObject& root) { HandleValidRoot(root); });
    // Finished is the one place that releases busy_; a request that ended without it would make
    // RequestUpdate drop later pulls.
    connect(this, &HttpApi::Finished, this, [this] { busy_ = false; });
}

QString ApiDataUpdater::KeyLastSyncTime() const { return endpoint_ + QStringLiteral("_last_sync_timestamp"); }

std::optional<int64_t> ApiDataUpdater::LastSyncSeconds() const {
    const QString stored = settings_ != nullptr ? settings_->GetUserConfig(KeyLastSyncTime()) : QString();
    bool ok = false;
    // Missing settings, an empty text or one such as "12.5" fail to parse and count as no mark,
    // while "-5" is returned as it is.
    const qlonglong seconds = stored.toLongLong(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return seconds;
}

QJsonObject ApiDataUpdater::BuildRequestPayload(const QDateTime& lastSyncTime) const {
    QJsonObject payload{{QStringLiteral("pageSize"), -1}};
    if (lastSyncTime.isValid()) {
        // Whole seconds, sent as text: 1700000000999 ms becomes "1700000000".
        payload.insert(QStringLiteral("lastSyncTime"), QString::number(lastSyncTime.toMSecsSinceEpoch() / 1000));
    }
    return payload;
}

void ApiDataUpdater::RequestUpdate() {
    if (busy_) {
        return;
    }
    busy_ = true;
    // Stays invalid when there is no mark, which makes BuildRequestPayload leave out lastSyncTime.
    QDateTime mark;
    if (const std::optional<int64_t> seconds = LastSyncSeconds()) {
        mark = QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC);
    }
    MakeApiCall(BuildRequestPayload(mark));
}

void ApiDataUpdater::HandleValidRoot(const QJsonObject& root) {
    const std::optional<uint64_t> serverTime = ParseUInt64Value(root.value(QLatin1String("serverTime")));
    if (!serverTime) {
        EmitError(Notification::kInvalidServerTime, {{QStringLiteral("api"), endpoint_}});
        return;
    }
    // Only a strictly later server time is merged; no mark is earlier than
    // every time. Compared as integers so that no value is lost to a
    // date-time conversion.
    const std::optional<int64_t> mark = LastSyncSeconds();
    // The sign is tested before the cast, since -1 as an unsigned number would be the largest
    // value and no server time could pass it. With a mark of 100, a server time of 100 is skipped
    // and 101 is merged.
    const bool later = !mark || *mark < 0 || *serverTime > static_cast<uint64_t>(*mark);
    if (!later) {
        return;
    }
    // After a failed merge the old mark stays, so the next pull asks for the same changes again.
    if (DoUpdate(root)) {
        if (settings_ != nullptr) {
            settings_->SetUserConfig(KeyLastSyncTime(), QString::number(*serverTime));
        }
    }
}

bool ApiDataUpdater::MergeDataArray(db::Database* database, const QJsonObject& root, const MergeFunction& merge,
                                    const std::function<void()>& afterCommit) {
    const QJsonValue data = root.value(QLatin1String("data"));
    if (!data.isArray()) {
        EmitError(Notification::kUpdaterInvalidDataArray);
        return false;
    }
    if (database == nullptr) {
        EmitError(Notification::kDbNotInitialized);
        return false;
    }
    const QJsonArray items = data.toArray();
    Notification failure;  // code 0 until a merge reports one
    // The failure is kept outside the lambda so that it is emitted once the transaction has ended,
    // not from within it. An empty array merges nothing and still counts as success, which lets
    // the mark move on.
    const bool committed = database->runTransaction([&](db::Database&) {
        for (const QJsonValue& item : items) {
            if (!item.isObject()) {
                failure = Notification(Notification::kUpdaterMergeFailed, Notification::kError);
                return false;
            }
            if (!merge(item.toObject(), &failure)) {
                return false;
            }
        }
        return true;
    });
    if (!committed) {
        // The code is still empty when the transaction itself failed or a merge returned false
        // without a reason; the general merge failure is emitted then.
        if (failure.code != Notification::kEmptyNotification) {
            Emit(failure);
        } else {
            EmitError(Notification::kUpdaterMergeFailed);
        }
        return false;
    }
    if (afterCommit) {
        afterCommit();
    }
    return true;
}

}  // namespace cdrc
