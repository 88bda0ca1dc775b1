#pragma once

// What a relocation of a user's database may remove at a path: only files it
// can show are its own. The meta database keeps a record of them: the new
// file is recorded before the relocation creates it and again, with the
// file's identity, right after; the old one in the same transaction that
// points the user's row away from it. Each record goes once the files are
// gone. A relocation killed on the way leaves its files recorded, so a later
// relocation to that path may replace them.

#include <QString>

namespace cdrc {

namespace db {
class Database;
}  // namespace db

// Records the database at `path` (and its companion files) as a relocation's
// own, with the identity of the file when there is one; `role` says which
// side it was ("new" or "old").
bool RecordRelocationFiles(db::Database& meta, const QString& path, const QString& role);
// Drops the record of `path`.
bool ForgetRelocationFiles(db::Database& meta, const QString& path);
// Whether the files at `path` are a relocation's leftovers: the file is the
// very one recorded (not a link, not another file put there since), and no
// user's row names it.
bool IsRelocationLeftover(db::Database& meta, const QString& path);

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

// A path as the file system resolves it; for a file that does not exist yet,
// its folder resolved and its name as given.
QString CanonicalDatabasePath(const QString& path);

}  // namespace cdrc
