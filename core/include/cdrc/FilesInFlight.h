#pragma once

// The record of the files the program has in flight (the temporaries of its
// file jobs, the names its imports hold): what lets a start remove exactly
// what a killed run of the program made and left behind, wherever it lies,
// and never a file of the user's, whatever its name.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace tcrypto {
class recorded_file;
}

namespace cdrc {

// What a start removed of what ended runs left behind.
struct LeftoverSweep {
    int removed = 0;  // files removed
    int kept = 0;     // recorded files left for a later start (in use, unreadable)
    int records = 0;  // records of ended runs settled
    // Recorded files left for good, said once: their file system tells
    // nothing that proves them the files made (no birth time, no generation).
    QStringList unproven;
};

// Keeps this process's record in `folder` (created owner-only when missing)
// from now on. False when the folder cannot be used, with why in `reason`
// (the folder is a link, not a folder, another user's or open to others, or
// the system's reason): nothing is recorded then, and what a kill leaves
// behind stays.
bool KeepFilesInFlightRecord(const QString& folder, QString* reason = nullptr);

// Removes, for every run recorded in `folder` that has ended, each recorded
// file that is still the very file recorded. Runs that are still going on
// (this one among them) are not touched, and nothing is read in a folder
// that KeepFilesInFlightRecord would refuse.
LeftoverSweep RemoveLeftoversOfEndedRuns(const QString& folder);

// Writes `content` to `path` whole: through a recorded temporary beside it,
// owner-only, synced and put in place over `path` (a link there is replaced,
// never followed; only the very file written is ever put there, never what
// another process put at the temporary's name). A kill leaves at most the
// temporary, which the next start removes. False, with the system's reason
// in `reason`, when any step fails (ESTALE's when the temporary's name no
// longer held the file written); `path` is then as it was, but for a failed
// sync of the folder after the file was put in place (the new content is in
// place then, its name not yet durable).
bool WriteFileWhole(const QString& path, const QByteArray& content, QString* reason = nullptr);

// A received file in the making ("<final name>.part"), recorded before its
// name appears: a kill leaves it to the next start, which removes it while
// it is still the very file made. Destroyed without forget() or remove(),
// it stays recorded.
class PartFileInFlight {
public:
    PartFileInFlight();
    ~PartFileInFlight();
    PartFileInFlight(const PartFileInFlight&) = delete;
    PartFileInFlight& operator=(const PartFileInFlight&) = delete;

    // Creates `path` (write-only, owner-only, never through a link) and hands
    // its descriptor to `fd`. False with the errno value in `error` when it
    // cannot be created (EEXIST when the name is taken, a link included).
    bool create(const QString& path, int* fd, int* error);
    // Renamed to its final name: no longer a leftover, the file stays.
    void forget();
    // Removes the file while it is still the very file made, then forgets it.
    bool remove();

private:
    std::unique_ptr<tcrypto::recorded_file> file_;
};

}  // namespace cdrc
