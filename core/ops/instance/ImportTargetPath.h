#pragma once

// Where an imported file lands in an instance's disk root. Private to the
// operations.

#include "tcrypto/file_record.h"

#include <QString>

#include <memory>

namespace cdrc {

// The target name for a source path: its last component, without a final
// ".sealed" (letter case as written) for a sealed file.
struct ImportTargetName {
    QString name;
    bool sealed = false;
};
ImportTargetName ImportTargetNameFor(const QString& sourcePath);

// The first free path for `target`: the target itself, else "base (n).suffix"
// (or "base (n)" without a suffix) for n = 1, 2, ... in the target's folder.
// The chosen path is created empty and exclusively (`reserved`), so that an
// import running at the same time moves on to the next free name; when it
// cannot be created for another reason than being taken, it is returned
// unreserved and the job's write will report the failure. An empty target
// comes back as it is.
//
// The reservation is in the record of files in flight until the import ends:
// a failed import removes it (while it is still that empty file), a
// successful one forgets it (the job's output has replaced it), and one that
// a kill cut short is removed by the program's next start.
struct ReservedTarget {
    QString path;
    bool reserved = false;
    // Shared by every handler of the import.
    std::shared_ptr<tcrypto::recorded_file> file;
};
ReservedTarget ReserveUniqueTargetPath(const QString& target);

}  // namespace cdrc
