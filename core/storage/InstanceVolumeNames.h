#pragma once

// The names under which an instance's encrypted volume is known on this
// machine (device-mapper name, mapper device path, mount point), the reverse
// mapping from those names to the instance code, and the classification of a
// path on an instance volume. Texts are UTF-8 byte strings.

#include "cdrc/Notification.h"

#include <cstddef>
#include <string>

namespace cdrc::storage {

// Instance codes come from the server and from synchronisation and end up in
// mapper names and mount paths handed to a privileged provisioner, so only
// ASCII letters, digits, "-" and "_" are accepted, 1 to 128 of them (the
// temporary "TMP_I" codes fit).
inline constexpr std::size_t kMaxInstanceCodeLength = 128;
bool IsValidInstanceCode(const std::string& code);
// True for a valid code. Otherwise false, with kStorageInstanceCodeEmpty (211)
// for an empty code and kStorageInvalidInstanceCode (327, `instance_code`) for
// any other refused code, when `error` is given.
bool CheckInstanceCode(const std::string& code, Notification* error);

// "qv-" + code, "/dev/mapper/qv-" + code and "/mnt/" + code, untrimmed; an
// empty text for a code that IsValidInstanceCode refuses.
std::string LuksMapperNameForInstance(const std::string& instanceCode);
std::string LuksMapperPathForInstance(const std::string& instanceCode);
std::string MountPointForInstance(const std::string& instanceCode);

// The code K of "/mnt/K" or "/mnt/K/..."; empty otherwise, and empty when K is
// not a valid code.
std::string InstanceCodeFromMountPath(const std::string& path);
// The code K of "/dev/mapper/qv-K" (no further "/"); empty otherwise, and
// empty when K is not a valid code.
std::string InstanceCodeFromMapperPath(const std::string& path);

// Where a path lies with respect to instance volumes.
struct InstancePathInfo {
    std::string path;
    std::string instance_code;
    std::string mount_point;
    bool mapper_backed = false;     // mounted at the instance's mount point from its mapper path
    bool is_instance_root = false;  // the path is the instance's mount point itself
};

// Classifies `path`, given whether it is mounted and, if so, the mount point
// and mount source of the mount that holds it.
InstancePathInfo ResolveInstancePathFromMountInfo(bool mounted, const std::string& path, const std::string& mountPoint,
                                                  const std::string& mountSource);
// Classifies a path through the process's mount table; the record's path is
// the canonical path (empty when the path cannot be resolved). An empty path
// gives the default record.
InstancePathInfo ResolveInstancePath(const std::string& path);

}  // namespace cdrc::storage
