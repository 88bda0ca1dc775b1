/*
 * Binds a reader to its REST end-point through HttpApi and keeps the database pointer that its
 * local reads use.
 */
#include "api/readers/DbCachedApi.h"

namespace cdrc {

DbCachedApi::DbCachedApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                         const QString& endpoint, QObject* parent)
    : HttpApi(serverUrl, endpoint, userConfig, parent), database_(database) {}

void DbCachedApi::ReadFromRemote(const QJsonObject& payload) { MakeApiCall(payload); }

}  // namespace cdrc
