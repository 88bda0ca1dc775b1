#pragma once

// What a relocation of a user's database may remove at a path: only files it
// can show are its own. The meta database keeps a record of them: the new
// file is recorded, with the identity of the very file, before its name
// appears; the old one in the same transaction that points the user's row
// away from it. Each record goes once the files are gone. A relocation killed
// on the way leaves its files recorded: the next start removes them, as does
// a later relocation to that path.

#include <QString>

namespace cdrc {

namespace db {
class Database;
}  // namespace db

// Records the database file at `path` as a relocation's own, with the
// identity of the file there and the process that records it; `role` says
// which side it was ("new" or "old"). False when there is no regular file of
// this user's at `path` or the record cannot be written.
bool RecordRelocationFiles(db::Database& meta, const QString& path, const QString& role);
// Drops the record of `path`.
bool ForgetRelocationFiles(db::Database& meta, const QString& path);
// Whether the files at `path` are a relocation's leftovers: the file is the
// very one recorded (the one rule the program proves its files by), the
// relocation that recorded it is not running in another process, and no
// user's row names it.
bool IsRelocationLeftover(db::Database& meta, const QString& path);

enum class TargetCreation { Created, Taken, Failed };
// Makes the empty file of a new database at `path`, owner-only and never
// through a link, recorded as a relocation's "new" file before its name
// appears. Taken when anything is at the name already (a dangling link
// included); nothing there is touched then.
TargetCreation CreateRelocationTarget(db::Database& meta, const QString& path);

// Removes the database at `path` and its companion files when it is a
// relocation's leftover, and drops the record once nothing of it is left.
// True when nothing is left at `path`.
bool RemoveRelocationLeftover(db::Database& meta, const QString& path);
// Settles the records of relocations that ended: removes what each left that
// is still a leftover, and drops the records of files that are gone or can
// no longer be shown to be ours. Records of relocations running in another
// process stay. Gives the number of databases removed.
int RemoveRelocationLeftovers(db::Database& meta);

// Whether a database file or any of its companion files is at `path`
// (anything: a link, a folder, a pipe).
bool AnyDatabaseFileExists(const QString& path);

// The target of a relocation running in this process, while it runs; a
// second relocation to the same file is turned away instead of taking the
// first one's files for leftovers.
class RelocationTargetClaim {
public:
    explicit RelocationTargetClaim(const QString& path);
    ~RelocationTargetClaim();
    RelocationTargetClaim(const RelocationTargetClaim&) = delete;
    RelocationTargetClaim& operator=(const RelocationTargetClaim&) = delete;

    bool Held() const { return held_; }

private:
    QString path_;
    bool held_ = false;
};

// Whether two paths name one file (the same path resolved, or links to it).
bool SameDatabaseFile(const QString& a, const QString& b);

// A path as the file system resolves it; for a file that does not exist yet,
// its folder resolved and its name as given.
QString CanonicalDatabasePath(const QString& path);

}  // namespace cdrc
