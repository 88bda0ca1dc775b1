#pragma once

// The files a relocation of a user's database works on, and what it may
// remove of them: only files it can show are its own, by the program's one
// rule for its files (tcrypto/file_record.h): the name holds, never through a
// link, a regular file of this user's that is the very file made.
//
// While a relocation runs it holds each of its files open (RelocationFiles)
// and proves by that, at every step that relies on a file, that the file's
// name still holds it and that the database connection using it has that
// very file open. What must outlive a kill is recorded in the meta database:
// the new files, with their identities, before their names appear; the old
// ones in the transaction that points the user's row away from them. The
// next start removes what a killed relocation left, and only what its record
// proves; a record it cannot check now stays for a later start.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace cdrc {

namespace db {
class Database;
}  // namespace db

enum class TargetCreation { Created, Taken, Failed };

// The user's current database and the new one of one relocation, each from
// the moment the relocation takes it to the relocation's end. Each file is
// held open by path only: an inode held open is never given to another file,
// so a name can be told to hold the very file by its device and inode; and
// letting such a descriptor go drops none of the locks SQLite holds on the
// file (closing any other descriptor of it drops every lock this process
// holds there, those of every database connection on it included).
class RelocationFiles {
public:
    RelocationFiles();
    ~RelocationFiles();
    RelocationFiles(const RelocationFiles&) = delete;
    RelocationFiles& operator=(const RelocationFiles&) = delete;

    // Takes the user's current database at `path`. Gives why it cannot be
    // taken (a symbolic link, not a regular file, another user's file, not
    // to be opened), or nothing.
    std::optional<QString> TakeCurrent(const QString& path);

    // Makes the new database at `path` with its write-ahead log and shared
    // memory files beside it, each made as the program makes its files:
    // without a name where the file system can, recorded in `meta` as the
    // relocation's "new" files, then named (elsewhere by name, recorded right
    // after). The database gets its first page, keyed with `key`, before its
    // companions are named, so that no connection makes a companion file of
    // its own (a rollback journal included) that the record does not name.
    // Taken when anything is at one of the names already (a dangling link
    // included); nothing there is touched then.
    TargetCreation MakeTarget(db::Database& meta, const QString& path, const QByteArray& key);

    // Why the calling thread's connection of `database` does not have the
    // target (the current database) open under a path that names it still,
    // or nothing.
    std::optional<QString> ProveTargetOpenIn(db::Database& database) const;
    std::optional<QString> ProveCurrentOpenIn(db::Database& database) const;
    // Why the two paths no longer name the two files, or nothing.
    std::optional<QString> ProveBothNamed() const;

    // In the caller's transaction on `meta`, as the user's row moves to the
    // target: drops the record of the target's files and records the current
    // database, with its companion files there now, as the relocation's
    // "old" files (by the identities of the files held, never of whatever a
    // name holds).
    bool RecordCurrentAsOld(db::Database& meta);
    // Removes the target's files (after a failure), or the current
    // database's (after the row moved), the database first: each only while
    // its name holds the very file held, a companion only once its database
    // is gone. The record goes once nothing of them is left. True when
    // nothing of them is left.
    bool RemoveTarget(db::Database& meta);
    bool RemoveCurrent(db::Database& meta);

private:
    struct Side;
    std::unique_ptr<Side> current_;
    std::unique_ptr<Side> target_;
};

// What the files recorded at a path are to the program now.
enum class Leftover {
    // Left by a relocation that ended: the very files recorded, named by no
    // user's row.
    Ours,
    // Gone, or the name holds another file now (or a user's row names it):
    // the record proves nothing any more.
    NotOurs,
    // Not to be checked now (the folder or its drive is not there, a file's
    // status or the meta database cannot be read, the relocation that wrote
    // the record runs on in another process): the record stays.
    CannotTellNow,
};
Leftover CheckRelocationLeftover(db::Database& meta, const QString& path);
// Removes the database at `path` when it is a relocation's leftover, then
// those of its recorded companion files that are still the very ones
// recorded, and drops the record once nothing of it is left to settle (a
// companion that cannot be checked now stays recorded). Gives what the files
// were found to be; CannotTellNow too when a removal failed.
Leftover RemoveRelocationLeftover(db::Database& meta, const QString& path);
// Settles the records of relocations that ended: removes what each left,
// drops the records that prove nothing any more and keeps those that cannot
// be checked now. Gives the number of databases removed.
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
