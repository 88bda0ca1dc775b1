#pragma once

// The one file of a single-file apply (an export, or a program applied for on
// its own), read through one open descriptor so that its type, size and hash
// all describe the same file.

#include <QString>

#include <cstdint>

namespace cdrc {

struct SingleApplyFile {
    QString hash;  // SHA-256, 64 lower-case hex digits
    uint64_t size = 0;
};

enum class SingleApplyFileRead {
    kOk,
    kNotRegularFile,  // missing, or not a regular file
    kUnreadable,      // cannot be opened or read
    kMoved,           // pinned: no longer the file at that real path
};

// With `pinned`, `path` is a real path that was checked beforehand: the file is
// opened without following a link and must still be the one at that path
// (every directory on the way included), or the answer is kMoved. The file is
// opened without blocking, so a pipe put in its place cannot stall the caller.
SingleApplyFileRead ReadSingleApplyFile(const QString& path, bool pinned, SingleApplyFile* out);

}  // namespace cdrc
