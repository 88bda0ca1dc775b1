#pragma once

// What sits on an instance's mount point, as recovery needs to know it.
// Private to the operations.

#include <functional>
#include <string>

namespace cdrc {

enum class MountPointUse {
    kFree,        // nothing is mounted on the path itself, or the mount table cannot tell
    kOwnMapping,  // the instance's own mapping is mounted there
    kOccupied,    // something else is mounted there, or its source cannot be compared
};

// Classifies through the process's mount table; for kOccupied `source` gets
// the mount source found on the mount point.
MountPointUse ClassifyInstanceMountPoint(const std::string& mountPoint, const std::string& mapperPath,
                                         std::string* source);

// Another way to tell, with the same contract; the operations take one from
// their platform (ops/Platform.h) in place of the above.
using MountPointClassifier =
    std::function<MountPointUse(const std::string& mountPoint, const std::string& mapperPath, std::string* source)>;

}  // namespace cdrc
