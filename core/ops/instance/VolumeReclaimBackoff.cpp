/*
 * Computes a doubling, capped wait from the number of failed attempts.
 */
#include "ops/instance/VolumeReclaimBackoff.h"

#include <algorithm>

namespace cdrc {

int64_t NextVolumeReclaimBackoffMs(int attempt) {
    constexpr int64_t kBaseMs = 30000;
    constexpr int64_t kLimitMs = 1800000;
    // Attempt 3 shifts by 2, giving 120000; attempt 7 shifts by 6, giving 1920000, which the limit
    // cuts. Capping the attempt also keeps the shift from overflowing.
    const int shift = attempt <= 0 ? 0 : std::min(attempt, 7) - 1;
    return std::min(kBaseMs << shift, kLimitMs);
}

}  // namespace cdrc
