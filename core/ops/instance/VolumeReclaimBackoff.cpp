#include "ops/instance/VolumeReclaimBackoff.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

namespace cdrc {

namespace {

std::function<int64_t()>& ReclaimClock() {
    static std::function<int64_t()> clock;
    return clock;
}

}  // namespace

int64_t NextVolumeReclaimBackoffMs(int attempt) {
    constexpr int64_t kBaseMs = 30000;
    constexpr int64_t kLimitMs = 1800000;
    const int shift = attempt <= 0 ? 0 : std::min(attempt, 7) - 1;
    return std::min(kBaseMs << shift, kLimitMs);
}

int64_t VolumeReclaimClockMs() {
    if (ReclaimClock()) return ReclaimClock()();
    return QDateTime::currentMSecsSinceEpoch();
}

void SetVolumeReclaimClockForTest(std::function<int64_t()> clock) {
    ReclaimClock() = std::move(clock);
}

}  // namespace cdrc
