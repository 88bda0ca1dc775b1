#pragma once

// Small helpers shared by the merges of server objects into the domain
// database: every merge reports its first failure through an optional
// notification pointer and returns false.

#include "cdrc/Notification.h"

#include <QString>

#include <initializer_list>

namespace cdrc::merge {

inline bool Fail(Notification* error, const Notification& failure) {
    if (error != nullptr) {
        *error = failure;
    }
    return false;
}

inline bool Fail(Notification* error, Notification::NotificationCode code,
                 std::initializer_list<Notification::Param> params = {}) {
    return Fail(error, Notification(code, Notification::kError, params));
}

// 274 "Updater error: invalid {field}." naming the server key.
inline bool FailInvalidField(Notification* error, const char* key) {
    return Fail(error, Notification::kUpdaterInvalidFieldValue, {{QStringLiteral("field"), QString::fromLatin1(key)}});
}

}  // namespace cdrc::merge
