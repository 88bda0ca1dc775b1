#pragma once

// What a start does about the files killed runs of the program left behind
// (a job's temporary, an import's reserved name, a receive's ".part"): this
// run records its own files in flight, and what ended runs recorded and
// never finished with is removed, wherever it lies. Nothing else is touched:
// a name is no proof.

#include "cdrc/FilesInFlight.h"

#include <QString>

namespace LeftoverFiles {

// The record's folder: "files-in-flight" in the application-local data
// location, beside the profile roots, so that a start with either server
// profile settles what a run with the other left; in `rootDir` when that
// location is unknown.
QString recordFolder(const QString& rootDir);

// What the start's settling did: what it removed, and
struct Settled : cdrc::LeftoverSweep {
    QString folder;  // the record's
    // why this run keeps no record of its files in flight there (what its
    // killed jobs leave then stays for good); empty when it keeps one.
    QString noRecord;
};

// Keeps this run's record in `folder` from now on, then removes what ended
// runs left behind. Returns what was removed and whether the record is
// kept, for the log.
Settled settle(const QString& folder);

// Writes what the start's settling did to the program's log, in one line.
void log(const Settled& settled);

}  // namespace LeftoverFiles
