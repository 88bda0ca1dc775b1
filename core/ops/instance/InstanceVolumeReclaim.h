#pragma once

// The local halves of an instance deletion: deleting the instance row with
// its volume binding, or quarantining the binding ("reclaim_pending") while
// the row goes, each in one transaction; and the reclaim of a quarantined
// volume through the disk provisioner. Engine thread only; private to the
// operations.

#include "cdrc/Notification.h"
#include "db/Records.h"

#include <QString>

#include <string>

namespace cdrc {

struct Platform;

namespace db {
class Database;
}

// Deletes the row of a failed temporary instance and its binding, except a
// binding in "reclaim_pending", which stays for the background reclaim. 71
// without a database, the read's 80 or 81, 83 when the transaction rolls back.
bool DeleteInstanceRecord(db::Database* database, const QString& instanceCode, Notification* error);

// Deletes the row of an instance the server has deleted and keeps its volume
// in quarantine: the row's trimmed volume id, or the binding's when the row
// has none, goes into a binding in "reclaim_pending"; with no volume at all
// the binding is deleted. `quarantinedVolumeId` gets the volume (possibly
// empty). 71 without a database or row code; 326 {volume_id} when the row and
// the binding name different volumes or a write fails.
bool QuarantineAndDeleteInstanceRecord(db::Database* database, const db::Instance& row,
                                       std::string* quarantinedVolumeId, Notification* error);

// Unmounts (only from the instance's own mount point), closes, probes and
// resets the instance's volume through the platform's provisioner, then
// drops its binding; a volume reported missing whose pre-bound disk is still
// plain only loses its binding. On false the binding is left as it was and
// `error` says which step stopped.
bool ReclaimInstanceVolume(const Platform& platform, db::Database* database, const QString& instanceCode,
                           const QString& volumeId, Notification* error);

}  // namespace cdrc
