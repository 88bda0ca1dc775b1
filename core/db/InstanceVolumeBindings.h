#pragma once

#include "db/Database.h"
#include "db/Records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Which disk volume an instance owns and how far its preparation got (table
// "instance_volume_binding", one row per instance code). The functions report
// success as a bool only and never build a notification: callers turn a false
// into their own.
namespace cdrc::db {

// Stored as text: "prebind_ready", "luks_format_pending", "inner_fs_pending",
// "ready", "reclaim_pending".
enum class InstanceVolumePhase : int32_t {
    kPrebindReady = 0,
    kLuksFormatPending = 1,
    kInnerFsPending = 2,
    kReady = 3,
    kReclaimPending = 4,
};

// The stored text; empty for a value outside the five phases.
std::string InstanceVolumePhaseToString(InstanceVolumePhase phase);
// The phase whose text equals `text` byte for byte; no value for any other text.
std::optional<InstanceVolumePhase> ParseInstanceVolumePhase(const std::string& text);

// False when the look-up could not run (null database or out, empty code,
// failed select); otherwise true with the row in `out`, or no value when the
// code has no binding.
bool ReadInstanceVolumeBinding(Database* database, const std::string& instanceCode,
                               std::optional<InstanceVolumeBinding>* out);

// Upsert by instance code; refuses an empty code or a phase that is none of the five.
bool SaveInstanceVolumeBinding(Database* database, const InstanceVolumeBinding& binding);

// True when the delete ran, also when no row matched.
bool DeleteInstanceVolumeBinding(Database* database, const std::string& instanceCode);

// Deletes the binding unless it is quarantined ("reclaim_pending"), which
// must survive until its volume is reclaimed. True when there is none, when it
// stays because it is quarantined, or when it was deleted; false for a failed
// read, a damaged phase or a failed delete.
bool DeleteInstanceVolumeBindingUnlessReclaimPending(Database* database, const std::string& instanceCode);

// Moves the binding from the old code to the new one. Runs inside the
// caller's transaction, whose rollback a false result is meant to trigger.
// False when the new code already has a binding; true when the old code has
// none (nothing to move).
bool RenameInstanceVolumeBindingInTransaction(Database* database, const std::string& oldCode,
                                              const std::string& newCode);
// The same in a transaction of its own (nested in the caller's, if any).
bool RenameInstanceVolumeBinding(Database* database, const std::string& oldCode, const std::string& newCode);

// Puts the instance's binding (a new one when it has none) in phase
// "reclaim_pending" with the given volume id, giving it a random pre-bind
// UUID when it has none. Refused while another instance's binding holds that
// volume id. Runs inside the caller's transaction.
bool QuarantineInstanceVolumeBindingInTransaction(Database* database, const std::string& instanceCode,
                                                  const std::string& volumeId);

// Every binding with that volume id / pre-bind UUID, ordered by instance
// code; an empty key matches nothing. False when the look-up could not run.
bool ReadInstanceVolumeBindingsByVolumeId(Database* database, const std::string& volumeId,
                                          std::vector<InstanceVolumeBinding>* out);
bool ReadInstanceVolumeBindingsByPrebindUuid(Database* database, const std::string& prebindUuid,
                                             std::vector<InstanceVolumeBinding>* out);
// Every quarantined binding, ordered by instance code.
bool ListReclaimPendingInstanceVolumeBindings(Database* database, std::vector<InstanceVolumeBinding>* out);

}  // namespace cdrc::db
