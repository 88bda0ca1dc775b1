#include "ops/OpTask.h"

namespace cdrc {

// Volumes are reclaimed by the instance deletion, which queues the ones it
// could not finish for this pass; without it there is nothing to retry.
void OpTask::RetryPendingVolumeReclaims() {}

}  // namespace cdrc
