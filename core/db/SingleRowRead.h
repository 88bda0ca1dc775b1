#pragma once

#include "db/Database.h"
#include "db/DbFailure.h"

#include <cdrc/Notification.h>

#include <optional>
#include <string_view>
#include <utility>

namespace cdrc::db {

// The first row of `table` matching `where`, for look-ups by a unique code.
// No value with 71 (null database), `loadFailed` (select failed) or
// `notFound` (no row), written to `error` when it is not null.
template <class R>
std::optional<R> ReadSingleRow(Database* database, std::string_view table, const Expr& where,
                               Notification::NotificationCode loadFailed, Notification::NotificationCode notFound,
                               Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return std::nullopt;
    }
    auto rows = database->getAllObjects<R>(table, Select(where));
    if (!rows) {
        ReportFailure(error, loadFailed);
        return std::nullopt;
    }
    if (rows->empty()) {
        ReportFailure(error, notFound);
        return std::nullopt;
    }
    return std::move(rows->front());
}

}  // namespace cdrc::db
