#pragma once

// What may be done to an instance volume in each storage phase, and which
// phase changes the mount step may record. The policy a disk provisioner
// follows; pure functions.

#include <cstdint>

namespace cdrc::storage {

// Values 0 to 3 equal the stored volume-binding phases (db::InstanceVolumePhase);
// 4 and 5 arise when a binding is read for a mount.
enum class InstanceStoragePhase : int32_t {
    kPrebindReady = 0,       // the disk is reserved, no encrypted volume yet
    kLuksFormatPending = 1,  // a volume id is reserved, the container may not be written yet
    kInnerFsPending = 2,     // the container exists, the inner filesystem may be missing
    kReady = 3,
    kUnboundVolume = 4,   // a recorded volume id but no binding row
    kReclaimPending = 5,  // being reclaimed: never mounted
};

struct InstanceVolumePhasePolicy {
    bool allow_mount = false;
    bool allow_luks_format = false;
    bool allow_inner_fs_format = false;
    bool unbound_volume = false;
    bool persist_next_phase = false;

    friend bool operator==(const InstanceVolumePhasePolicy&, const InstanceVolumePhasePolicy&) = default;
};

// All flags false for kPrebindReady, kReclaimPending and any value outside the six.
InstanceVolumePhasePolicy GetInstanceVolumePhasePolicy(InstanceStoragePhase phase);

// With `enabled`, true exactly for 1 -> 2, 2 -> 3 and 4 -> 3; false otherwise.
bool CanPersistInstanceStoragePhaseTransition(InstanceStoragePhase from, InstanceStoragePhase to, bool enabled);

// A mount that failed with EINVAL (22) finds no usable filesystem: format the
// inner filesystem when the policy allows it.
bool ShouldFormatInnerFilesystem(int mountErrno, const InstanceVolumePhasePolicy& policy);

// Nothing recorded (0 or negative) or equal to the actual size.
bool IsRecordedSizeAcceptable(int64_t recordedSize, int64_t actualSize);

}  // namespace cdrc::storage
