#pragma once

// What the executor's operations reach outside the process: the disk
// provisioner, the kernel guard, the clock, fresh volume identities, the
// mount table, the disk root of instance files and the files a program needs
// to be whitelisted. The executor gets one Platform when it is made; every
// piece left empty is the production one, so production passes a default
// value and tests fill in the fakes they need.

#include "cdrc/ArgvWhitelistSpec.h"
#include "cdrc/Notification.h"
#include "ops/formats/InstanceApplyFiles.h"
#include "ops/instance/InstanceMountPoint.h"
#include "storage/StorageFiles.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

namespace cdrc {

namespace kernel {
class SarnixClient;
}
namespace storage {
class DiskProvisioner;
}

struct Platform {
    // Not owned; kept alive by the giver while the executor runs. Null: the
    // process's provisioner or client (storage::GetDiskProvisioner,
    // kernel::GetSarnixClient), looked up at every use.
    storage::DiskProvisioner* disk_provisioner = nullptr;
    kernel::SarnixClient* kernel_client = nullptr;
    // Milliseconds since the Unix epoch, read by the reclaim back-off; empty:
    // the system clock.
    std::function<int64_t()> clock_ms;
    // A candidate identity for a volume's first bind; empty: a new random
    // UUID, lower case, without braces.
    std::function<std::string()> volume_id_generator;
    // What sits on an instance's mount point; empty: the process's mount table
    // (ClassifyInstanceMountPoint).
    MountPointClassifier mount_point_classifier;
    // The directory of an instance's files on a disk; empty:
    // storage::ResolveDiskRootDir, which this system cannot answer.
    storage::DiskRootDirResolver disk_root_dir_resolver;
    // The files that whitelisting a program needs (the record is always null
    // here); empty: instance_apply::BuildWhitelistApplyFiles, which this
    // system cannot answer.
    instance_apply::WhitelistApplyFilesBuilder whitelist_apply_files_builder;

    // Each piece, or its production stand-in when left empty.
    storage::DiskProvisioner* Disk() const;
    kernel::SarnixClient* Kernel() const;
    int64_t NowMs() const;
    std::string NewVolumeId() const;
    MountPointUse ClassifyMountPoint(const std::string& mountPoint, const std::string& mapperPath,
                                     std::string* source) const;
    bool ResolveDiskRootDir(const std::string& diskPath, std::string* rootDir, Notification* error) const;
    instance_apply::WhitelistApplyFiles BuildWhitelistApplyFiles(const QString& programPath,
                                                                 const ArgvWhitelistSpec& spec) const;
};

}  // namespace cdrc
