#pragma once

#include <cdrc/Notification.h>

namespace cdrc::db {

// Writes the failure `code` (an error without parameters) into `error` when
// the caller asked for it.
inline void ReportFailure(Notification* error, Notification::NotificationCode code) {
    if (error) *error = Notification(code, Notification::kError);
}

}  // namespace cdrc::db
