#pragma once

#include <cstdint>

namespace cdrc {

// Milliseconds to wait before the next reclaim attempt of an instance volume
// after `attempt` failed ones: 30000 up to attempt 1, doubled for each further
// attempt, and 1800000 from attempt 7 on.
int64_t NextVolumeReclaimBackoffMs(int attempt);

}  // namespace cdrc
