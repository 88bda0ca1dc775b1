/*
 * Expresses the life of an instance volume as permissions per phase and a short list of recordable
 * phase changes. The functions keep no state and perform no storage work; the results tell the
 * caller what it may do.
 */
#include "storage/InstanceStoragePhase.h"

namespace cdrc::storage {

InstanceVolumePhasePolicy GetInstanceVolumePhasePolicy(InstanceStoragePhase phase) {
    // Starts with every flag false, so a case only grants rights, and a phase without a case of
    // its own permits nothing.
    InstanceVolumePhasePolicy policy;
    switch (phase) {
    case InstanceStoragePhase::kLuksFormatPending:
        policy.allow_mount = true;
        policy.allow_luks_format = true;
        policy.persist_next_phase = true;
        break;
    case InstanceStoragePhase::kInnerFsPending:
        policy.allow_mount = true;
        policy.allow_inner_fs_format = true;
        policy.persist_next_phase = true;
        break;
    case InstanceStoragePhase::kReady: policy.allow_mount = true; break;
    // Neither format flag is set here: a volume without a binding may be mounted and recorded, but
    // not written anew.
    case InstanceStoragePhase::kUnboundVolume:
        policy.allow_mount = true;
        policy.unbound_volume = true;
        policy.persist_next_phase = true;
        break;
    case InstanceStoragePhase::kPrebindReady:
    case InstanceStoragePhase::kReclaimPending:
    default: break;
    }
    return policy;
}

bool CanPersistInstanceStoragePhaseTransition(InstanceStoragePhase from, InstanceStoragePhase to, bool enabled) {
    if (!enabled) return false;
    using P = InstanceStoragePhase;
    // Steps cannot be skipped or reversed: 1 -> 3 and 3 -> 2 are false even when enabled, and so
    // is staying in the same phase.
    return (from == P::kLuksFormatPending && to == P::kInnerFsPending) ||
           (from == P::kInnerFsPending && to == P::kReady) || (from == P::kUnboundVolume && to == P::kReady);
}

bool ShouldFormatInnerFilesystem(int mountErrno, const InstanceVolumePhasePolicy& policy) {
    return mountErrno == 22 && policy.allow_inner_fs_format;
}

bool IsRecordedSizeAcceptable(int64_t recordedSize, int64_t actualSize) {
    // The comparison is exact: a recorded 1000 refuses an actual 1001, while a recorded 0 accepts
    // either.
    return recordedSize <= 0 || recordedSize == actualSize;
}

}  // namespace cdrc::storage
