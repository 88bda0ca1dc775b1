/*
 * Picks the supplied replacement or the production piece for each thing the operations need from
 * outside. The choice is made anew on each call and nothing is cached, so a piece filled in later
 * counts from the next use.
 */
#include "ops/Platform.h"

#include "kernel/SarnixClient.h"
#include "storage/DiskProvisioner.h"

#include <QDateTime>
#include <QUuid>

namespace cdrc {

storage::DiskProvisioner* Platform::Disk() const {
    return disk_provisioner != nullptr ? disk_provisioner : storage::GetDiskProvisioner();
}

kernel::SarnixClient* Platform::Kernel() const {
    return kernel_client != nullptr ? kernel_client : kernel::GetSarnixClient();
}

// An empty std::function tests false; calling it would throw, hence the check before the call here
// and in the methods below.
int64_t Platform::NowMs() const { return clock_ms ? clock_ms() : QDateTime::currentMSecsSinceEpoch(); }

std::string Platform::NewVolumeId() const {
    if (volume_id_generator) return volume_id_generator();
    // The lower-casing applies only to the UUID made here; a supplied generator's text is passed
    // on as it comes.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

MountPointUse Platform::ClassifyMountPoint(const std::string& mountPoint, const std::string& mapperPath,
                                           std::string* source) const {
    if (mount_point_classifier) return mount_point_classifier(mountPoint, mapperPath, source);
    return ClassifyInstanceMountPoint(mountPoint, mapperPath, source);
}

bool Platform::ResolveDiskRootDir(const std::string& diskPath, std::string* rootDir, Notification* error) const {
    if (disk_root_dir_resolver) return disk_root_dir_resolver(diskPath, rootDir, error);
    return storage::ResolveDiskRootDir(diskPath, rootDir, error);
}

instance_apply::WhitelistApplyFiles Platform::BuildWhitelistApplyFiles(const QString& programPath,
                                                                       const ArgvWhitelistSpec& spec) const {
    // The replacement gets the spec by address, so it may use that pointer only during the call.
    if (whitelist_apply_files_builder) return whitelist_apply_files_builder(programPath, nullptr, &spec);
    return instance_apply::BuildWhitelistApplyFiles(programPath, spec);
}

}  // namespace cdrc
