/*
 * Compares the device mounted on an instance's mount point with the instance's own mapper device,
 * to tell its own mount from a foreign one or none.
 */
#include "ops/instance/InstanceMountPoint.h"

#include "storage/MountTable.h"
#include "storage/StorageFiles.h"

namespace cdrc {

MountPointUse ClassifyInstanceMountPoint(const std::string& mountPoint, const std::string& mapperPath,
                                         std::string* source) {
    std::string resolved;
    std::string holder;
    std::string mountSource;
    // When the holder differs from the path, the mount found belongs to a directory above it and
    // nothing sits on the path itself.
    if (!storage::ResolveMountInfoForPath(mountPoint, &resolved, &holder, &mountSource) || resolved != holder) {
        return MountPointUse::kFree;
    }
    std::string device;
    if (!storage::BuildDevicePathFromMountSource(mountSource, &device)) device = mountSource;
    std::string realDevice;
    if (!storage::ResolveRealPath(device, &realDevice)) realDevice = device;
    std::string realMapper;
    if (storage::ResolveRealPath(mapperPath, &realMapper) && realDevice == realMapper) {
        return MountPointUse::kOwnMapping;
    }
    if (source) *source = mountSource;
    return MountPointUse::kOccupied;
}

}  // namespace cdrc
