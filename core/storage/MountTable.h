#pragma once

// The process's mount table (/proc/self/mountinfo) and mount sources.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cdrc::storage {

// One line of the mount table, octal escapes ("\040" for a space, ...) decoded.
struct MountEntry {
    unsigned major = 0;  // device number of the mounted filesystem
    unsigned minor = 0;
    std::string root;  // the directory of the filesystem that is mounted
    std::string mount_point;
    std::string fs_type;
    std::string source;
};

// No value for a line that does not have the mount table's layout.
std::optional<MountEntry> ParseMountInfoLine(std::string_view line);
// Every parseable line of /proc/self/mountinfo, in table order; empty when it
// cannot be read.
std::vector<MountEntry> ReadMountTable();
// The mount that holds the canonical absolute `path`: the longest mount point
// that equals the path or is one of its parent directories, the later entry
// when several are stacked on it. Null when none does.
const MountEntry* FindMountForPath(const std::vector<MountEntry>& table, const std::string& path);

// The mount holding `path`: its canonical path, mount point and mount source;
// true when found. False with the outputs cleared when the path cannot be
// resolved or no mount holds it.
bool ResolveMountInfoForPath(const std::string& path, std::string* resolvedPath, std::string* mountPoint,
                             std::string* mountSource);

// The block-device path a mount source of the mount table names: the source
// itself when it is an absolute path to a block device (a mapper path stays a
// mapper path). False with `devicePath` cleared for anything else (tmpfs,
// overlay, a device that no longer exists, ...).
bool BuildDevicePathFromMountSource(const std::string& mountSource, std::string* devicePath);

}  // namespace cdrc::storage
