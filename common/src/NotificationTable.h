#pragma once

#include <array>
#include <cstddef>

#include "cdrc/Notification.h"

namespace cdrc::detail {

inline constexpr std::size_t kNotificationCodeCount = Notification::kCodeCount;

// Enumerator name of every code, index = code.
extern const std::array<const char*, kNotificationCodeCount> kNotificationCodeNames;
// English template of codes 1 .. kNotificationCodeCount - 1, index = code - 1.
extern const std::array<const char*, kNotificationCodeCount - 1> kNotificationTemplates;

}  // namespace cdrc::detail
