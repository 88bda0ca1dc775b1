/*
 * Builds the mapper and mount names of an instance from its code, and recovers the code from such
 * names. Both directions pass through the same validity check, so a refused code gives an empty
 * text instead of a partial path. Path classification first looks at the mount that holds the
 * path, and falls back to the text of the path when the mount names no instance.
 */
#include "storage/InstanceVolumeNames.h"

#include "storage/MountTable.h"

#include <QString>

namespace cdrc::storage {

namespace {

const char kMapperName[] = "qv-";
const char kMapperDir[] = "/dev/mapper/";
const char kMountDir[] = "/mnt/";

// Neither "." nor "/" is accepted, so a code cannot add a path component or climb out of the mount
// directory with "..". The explicit ranges also keep the result independent of the locale.
bool IsCodeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // compare limits the length to what the text has, so a text shorter than the prefix is simply
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool IsValidInstanceCode(const std::string& code) {
    if (code.empty() || code.size() > kMaxInstanceCodeLength) return false;
    for (char c : code) {
        if (!IsCodeChar(c)) return false;
    }
    return true;
}

bool CheckInstanceCode(const std::string& code, Notification* error) {
    if (IsValidInstanceCode(code)) return true;
    if (error) {
        *error = code.empty()
                     ? Notification(Notification::kStorageInstanceCodeEmpty, Notification::kError)
                     : Notification(Notification::kStorageInvalidInstanceCode, Notification::kError,
                                    {{"instance_code", QString::fromUtf8(code.data(), static_cast<int>(code.size()))}});
    }
    return false;
}

std::string LuksMapperNameForInstance(const std::string& instanceCode) {
    return IsValidInstanceCode(instanceCode) ? kMapperName + instanceCode : std::string();
}

std::string LuksMapperPathForInstance(const std::string& instanceCode) {
    return IsValidInstanceCode(instanceCode) ? kMapperDir + LuksMapperNameForInstance(instanceCode) : std::string();
}

std::string MountPointForInstance(const std::string& instanceCode) {
    return IsValidInstanceCode(instanceCode) ? kMountDir + instanceCode : std::string();
}

std::string InstanceCodeFromMountPath(const std::string& path) {
    const std::string prefix = kMountDir;
    if (!StartsWith(path, prefix)) return {};
    const std::string rest = path.substr(prefix.size());
    // Without a further "/" find gives npos and substr takes the whole rest. "/mnt/abc/x" and
    // "/mnt/abc" both give "abc"; "/mnt/" gives an empty code, which the check below refuses.
    const std::string code = rest.substr(0, rest.find('/'));
    return IsValidInstanceCode(code) ? code : std::string();
}

std::string InstanceCodeFromMapperPath(const std::string& path) {
    const std::string prefix = std::string(kMapperDir) + kMapperName;
    if (!StartsWith(path, prefix)) return {};
    const std::string rest = path.substr(prefix.size());
    // The whole rest must be a code: "/dev/mapper/qv-abc/x" is refused because "/" is not a code
    // character.
    return IsValidInstanceCode(rest) ? rest : std::string();
}

InstancePathInfo ResolveInstancePathFromMountInfo(bool mounted, const std::string& path, const std::string& mountPoint,
                                                  const std::string& mountSource) {
    InstancePathInfo info;
    info.path = path;
    if (mounted) {
        // The mount source takes precedence over the mount point, so a volume mounted in an
        // unusual place is still attributed to its own instance.
        std::string code = InstanceCodeFromMapperPath(mountSource);
        if (code.empty()) code = InstanceCodeFromMountPath(mountPoint);
        if (!code.empty()) {
            info.instance_code = code;
            info.mount_point = MountPointForInstance(code);
            // mount_point is the expected place, not the actual one. With "/dev/mapper/qv-abc"
            // mounted at "/mnt/other", the code is "abc", mount_point is "/mnt/abc" and
            // mapper_backed is false.
            info.mapper_backed = mountPoint == info.mount_point && mountSource == LuksMapperPathForInstance(code);
        }
    }
    // Covers a path such as "/mnt/abc/x" while no volume is mounted there: the holding mount may
    // be "/", which names no instance, but the path still does.
    if (info.instance_code.empty()) {
        const std::string code = InstanceCodeFromMountPath(path);
        if (!code.empty()) {
            info.instance_code = code;
            info.mount_point = MountPointForInstance(code);
            info.mapper_backed = false;
        }
    }
    // An exact text comparison, so "/mnt/abc/" would not count as the root; the path should come
    // in canonical form.
    info.is_instance_root = !info.instance_code.empty() && info.path == info.mount_point;
    return info;
}

InstancePathInfo ResolveInstancePath(const std::string& path) {
    if (path.empty()) return {};
    std::string resolved;
    std::string mountPoint;
    std::string mountSource;
    // On failure the three texts are empty, and the classification then yields a record without
    // path or code.
    const bool mounted = ResolveMountInfoForPath(path, &resolved, &mountPoint, &mountSource);
    return ResolveInstancePathFromMountInfo(mounted, resolved, mountPoint, mountSource);
}

}  // namespace cdrc::storage
