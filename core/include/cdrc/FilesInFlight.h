#pragma once

// The record of the files the program has in flight (the temporaries of its
// file jobs, the names its imports hold): what lets a start remove exactly
// what a killed run of the program made and left behind, wherever it lies,
// and never a file of the user's, whatever its name.

#include <QByteArray>
#include <QString>

namespace cdrc {

// What a start removed of what ended runs left behind.
struct LeftoverSweep {
    int removed = 0;  // files removed
    int kept = 0;     // recorded files left for a later start (in use, unreadable)
    int records = 0;  // records of ended runs settled
};

// Keeps this process's record in `folder` (created owner-only when missing)
// from now on. False when the folder cannot be used: nothing is recorded
// then, and what a kill leaves behind stays.
bool KeepFilesInFlightRecord(const QString& folder);

// Removes, for every run recorded in `folder` that has ended, each recorded
// file that is still the very file recorded. Runs that are still going on
// (this one among them) are not touched.
LeftoverSweep RemoveLeftoversOfEndedRuns(const QString& folder);

// Writes `content` to `path` whole: through a recorded temporary beside it,
// owner-only, synced and renamed over `path` (a link there is replaced, never
// followed). A kill leaves at most the temporary, which the next start
// removes. False, with the system's reason in `reason`, when any step fails;
// `path` is then as it was, but for a failed sync of the folder after the
// rename (the new content is in place then, its name not yet durable).
bool WriteFileWhole(const QString& path, const QByteArray& content, QString* reason = nullptr);

}  // namespace cdrc
