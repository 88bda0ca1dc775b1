#pragma once

// Settings files of the program are their user's alone. Qt writes a settings
// file that does not exist yet, and the folders above it, with the rights
// the umask leaves, but keeps the rights of a file that exists: so the file
// is made, empty and owner-only, before anything is written to it.

#include <QString>

namespace PrivateSettings {

// Makes the missing folders above `path` (0700) and an empty `path` (0600)
// when it does not exist; an existing file keeps its rights.
void prepare(const QString& path);

}  // namespace PrivateSettings
