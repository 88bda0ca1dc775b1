#pragma once

// Small text, path and file helpers of the storage layer, and the disk root
// directory of instance files. Texts are UTF-8 byte strings.

#include "cdrc/Notification.h"

#include <cstdint>
#include <functional>
#include <string>

namespace cdrc::storage {

// Removes spaces, tabs, line feeds and carriage returns from both ends
// (vertical tab and form feed stay).
std::string Trim(const std::string& text);
// Every backslash replaced by "/"; nothing else changes.
std::string NormalizePath(const std::string& path);
// The file status call succeeds (any file type; links followed).
bool FileExists(const std::string& path);
// The part after the last "/" or backslash; the whole path without either;
// empty when the path ends with one.
std::string GetFileName(const std::string& path);
// Size in bytes from the file status call; -1 when it fails.
int64_t GetFileSize(const std::string& path);

// The canonical absolute path, every symbolic link resolved; the path must
// exist. False with `realPath` cleared otherwise.
bool ResolveRealPath(const std::string& path, std::string* realPath);

// The directory under which an instance's files live for a disk path. Finding
// it belongs to a disk provisioner, which this system does not have: the
// answer is false, an empty root and kStoragePlatformUnsupported (225).
bool ResolveDiskRootDir(const std::string& diskPath, std::string* rootDir, Notification* error);

// Another way to find that directory, with the same contract; the operations
// take one from their platform (ops/Platform.h) in place of the above.
using DiskRootDirResolver = std::function<bool(const std::string& diskPath, std::string* rootDir, Notification* error)>;

}  // namespace cdrc::storage
