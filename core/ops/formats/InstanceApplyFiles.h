#pragma once

// Records of the files of an instance application, built from paths, and the
// list of files that whitelisting one program needs.

#include "cdrc/ArgvWhitelistSpec.h"
#include "cdrc/InstanceApplyFileInfo.h"
#include "cdrc/Notification.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace cdrc::instance_apply {

// SHA-256 of the whole file as 64 lower-case hex digits; empty when the file
// cannot be opened or read (a directory, for one).
QString Sha256File(const QString& path);
// The same for what is left to read from an open file descriptor, which stays
// open; empty when a read fails.
QString Sha256Descriptor(int fd);

// Fills name, path, hash and size of `out` from the file (the path untrimmed);
// the other fields stay. Fails with kInstanceApplyNullOutput (227),
// kInstanceApplyFileNotFound (237), kInstanceApplyFileSizeFailed (238) or
// kInstanceApplyHashFailed (239).
bool BuildApplyFileFromPath(const QString& path, InstanceApplyFileInfo* out, Notification* error);

struct WhitelistApplyFiles {
    bool ok = false;
    QList<InstanceApplyFileInfo> files;  // when ok: one complete record per file, the program marked master
    QStringList notes;
    Notification error;  // when not ok
};

// The files that whitelisting a program needs. Resolving a program's
// dependencies is not available on this system: every form answers
// kInstanceApplyPlatformUnsupported (240).
WhitelistApplyFiles BuildWhitelistApplyFiles(const QString& programPath);
WhitelistApplyFiles BuildWhitelistApplyFiles(const QString& programPath, const InstanceApplyFileInfo& program);
WhitelistApplyFiles BuildWhitelistApplyFiles(const QString& programPath, const ArgvWhitelistSpec& spec);
WhitelistApplyFiles BuildWhitelistApplyFiles(const QString& programPath, const InstanceApplyFileInfo& program,
                                             const ArgvWhitelistSpec& spec);

// Another way to find those files, standing for every form above (the record
// and the argv whitelist are null when the form has none); the operations
// take one from their platform (ops/Platform.h) in place of the above.
using WhitelistApplyFilesBuilder = std::function<WhitelistApplyFiles(
    const QString& programPath, const InstanceApplyFileInfo* program, const ArgvWhitelistSpec* spec)>;

}  // namespace cdrc::instance_apply
