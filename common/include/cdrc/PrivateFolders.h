#pragma once

// Folders of the program's own (its data, cache, logs and databases) are its
// user's alone, whatever the umask lets others see. The core (its log file and
// databases) and the program (data root, cache, logs, reports) share these.

#include <QString>

#include <sys/types.h>
#include <unistd.h>

namespace cdrc::detail {

// Creates `path` and every missing folder above it, each readable and
// writable by its owner only (0700). Folders that already exist are left as
// they are. True when `path` is a folder afterwards.
bool MakePrivatePath(const QString& path);

// Narrows a folder of the program's own that exists to its owner (0700), as
// earlier versions left it open to everybody. A link, or a folder that
// belongs to another user, is left alone. True when the folder is owner-only
// afterwards.
bool RestrictToOwner(const QString& folder);

// Makes `path` usable as `owner`'s private folder inside a folder that every
// account can write to (the temporary folder), where whoever else could put a
// file or a link in it could read, replace or redirect what we keep there:
// created with mode 0700 when missing; an existing one must be a real folder
// (not a link) owned by `owner` that nobody else can write to, and loses any
// read or search right of others. False when it cannot be used.
bool EnsurePrivateFolder(const QString& path, uid_t owner = ::geteuid());

}  // namespace cdrc::detail
