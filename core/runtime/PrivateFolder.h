#pragma once

// A folder of one user's alone inside a folder that every account can write
// to (the temporary folder): whoever else could put a file or a link in it
// could read, replace or redirect what we keep there.

#include <QString>

#include <sys/types.h>
#include <unistd.h>

namespace cdrc::detail {

// Makes `path` usable as `owner`'s private folder: created with mode 0700
// when missing; an existing one must be a real folder (not a link) owned by
// `owner` that nobody else can write to, and loses any read or search right
// of others. False when it cannot be used.
bool EnsurePrivateFolder(const QString& path, uid_t owner = ::geteuid());

}  // namespace cdrc::detail
