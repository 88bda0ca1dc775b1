#include "ops/instance/InstanceMountPoint.h"

#include "storage/MountTable.h"
#include "storage/StorageFiles.h"

#include <utility>

namespace cdrc {

namespace {

MountPointClassifier& Classifier() {
    static MountPointClassifier classifier;
    return classifier;
}

}  // namespace

void SetMountPointClassifierForTest(MountPointClassifier classifier) {
    Classifier() = std::move(classifier);
}

MountPointUse ClassifyInstanceMountPoint(const std::string& mountPoint, const std::string& mapperPath,
                                         std::string* source) {
    if (Classifier()) return Classifier()(mountPoint, mapperPath, source);
    std::string resolved;
    std::string holder;
    std::string mountSource;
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
