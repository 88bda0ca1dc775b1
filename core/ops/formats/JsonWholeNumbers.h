#pragma once

#include <QJsonValue>

#include <cmath>
#include <cstdint>
#include <limits>

namespace cdrc::instance_apply {

// A JSON number that is a whole number within the 32-bit range.
inline bool ReadWholeInt32(const QJsonValue& value, int32_t* out) {
    if (!value.isDouble()) return false;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d || d < std::numeric_limits<int32_t>::min() ||
        d > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    *out = static_cast<int32_t>(d);
    return true;
}

}  // namespace cdrc::instance_apply
