#pragma once

#include <cstdint>
#include <functional>

namespace cdrc {

// Milliseconds to wait before the next reclaim attempt of an instance volume
// after `attempt` failed ones: 30000 up to attempt 1, doubled for each further
// attempt, and 1800000 from attempt 7 on.
int64_t NextVolumeReclaimBackoffMs(int attempt);

// The clock the reclaim back-off reads: milliseconds since the Unix epoch.
int64_t VolumeReclaimClockMs();
// Test seam: answers VolumeReclaimClockMs while set; an empty function
// restores the system clock.
void SetVolumeReclaimClockForTest(std::function<int64_t()> clock);

}  // namespace cdrc
