#pragma once

// The system's only way to touch an instance's encrypted volume. An
// implementation for a platform with encrypted block devices is not part of
// the system; the built-in one answers kStoragePlatformUnsupported (225) to
// everything. Texts are UTF-8 byte strings.

#include "cdrc/Notification.h"
#include "storage/BlockSignature.h"
#include "storage/InstanceStoragePhase.h"

#include <cstdint>
#include <functional>
#include <string>

namespace cdrc::storage {

// The disk a new instance will use.
struct CreateDiskTarget {
    std::string disk_partition;  // the disk path as the instance records it
    std::string device_path;
    int64_t size = 0;          // bytes
    std::string prebind_uuid;  // the disk's current plain ext4 filesystem; never empty on success
};

struct MountInfo {
    std::string device;
    std::string mount_point;  // empty: not mounted
    std::string fs_type;
    std::string mount_options;
};

struct InstanceVolumeState {
    std::string volume_id;
    std::string device;   // the block device that carries the volume
    std::string mapping;  // in the form CloseInstanceMapping takes
    std::string mapper;   // the mapping as notifications name it
    bool mapping_active = false;
};

struct MountInstanceVolumeRequest {
    std::string disk_partition;
    std::string prebind_uuid;  // empty when the instance has no binding
    std::string volume_id;
    std::string instance_code;
    std::string domain_private_key_hex;  // unlocks the volume; held only for the call
    InstanceStoragePhase phase = InstanceStoragePhase::kLuksFormatPending;
    int64_t volume_size = 0;
    // Records a reached phase in the volume binding; true when that worked.
    std::function<bool(InstanceStoragePhase)> persist_phase;
};

struct MountedInstanceVolume {
    std::string mount_point;
    std::string mapping;  // in the form CloseInstanceMapping takes
    std::string disk_partition;
    std::string volume_id;
    bool mounted_now = false;  // this call mounted the volume
    bool mapped_now = false;   // this call opened the mapping
};

class DiskProvisioner {
public:
    virtual ~DiskProvisioner() = default;

    virtual bool ResolveCreateDiskTarget(const std::string& diskPath, CreateDiskTarget* target,
                                         Notification* error) = 0;
    virtual bool ResolveMapperMount(const std::string& device, MountInfo* info, Notification* error) = 0;
    virtual bool MountInstanceVolume(const MountInstanceVolumeRequest& request, MountedInstanceVolume* mounted,
                                     Notification* error) = 0;
    virtual bool LocateVolume(const std::string& volume, std::string* device, Notification* error) = 0;
    virtual bool InspectInstanceVolume(const std::string& instanceCode, const std::string& volumeId, bool expectMapping,
                                       InstanceVolumeState* state, Notification* error) = 0;
    virtual bool LocatePrebindVolume(const std::string& prebindUuid, std::string* device, Notification* error) = 0;
    virtual DeviceFormatSafety ProbeDeviceInUse(const std::string& device) = 0;
    virtual bool UnmountInstanceVolume(const std::string& mountPoint, Notification* error) = 0;
    virtual bool ResetInstanceVolume(const std::string& device, const std::string& prebindUuid,
                                     Notification* error) = 0;
    virtual bool CloseInstanceMapping(const std::string& mapping, Notification* error) = 0;
};

// The installed provisioner, or the built-in one (created on first use,
// alive until the process ends). Callers never delete the result. It is the
// provisioner of every executor whose platform names none (ops/Platform.h).
DiskProvisioner* GetDiskProvisioner();
// Installs a provisioner (not owned; keep it alive while installed); null
// restores the built-in one. Install before any instance operation runs.
void SetDiskProvisionerForTest(DiskProvisioner* provisioner);

}  // namespace cdrc::storage
