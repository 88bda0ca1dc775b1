#pragma once

// Folders of the program's own (its data, cache, logs and databases) are its
// user's alone, whatever the umask lets others see.

#include <QString>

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

}  // namespace cdrc::detail
