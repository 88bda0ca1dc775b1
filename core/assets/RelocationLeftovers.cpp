#include "assets/RelocationLeftovers.h"

#include "cdrc/ByteHelpers.h"
#include "db/Database.h"
#include "db/Records.h"
#include "runtime/Log.h"
#include "tcrypto/file_identity.h"
#include "tcrypto/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace cdrc {

namespace {

// Rows of the meta database's "meta" table, one per recorded path.
constexpr char kRecordPrefix[] = "relocation_files:";

// The companion files SQLite keeps beside a database file.
const char* const kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};
// Those a database in write-ahead-log mode has: a relocation makes them
// beside its new database, and takes them with the current one.
const char* const kLogCompanions[] = {"-wal", "-shm"};

std::string RecordKey(const QString& path) {
    return (QLatin1String(kRecordPrefix) + CanonicalDatabasePath(path)).toUtf8().toStdString();
}

std::string Encoded(const QString& path) { return QFile::encodeName(path).toStdString(); }

// A process as it can be told from any later one with its id: the id and
// the moment it started (in clock ticks since boot). Empty when the process
// does not exist.
QString ProcessMark(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << stat.rdbuf();
    const std::string line = text.str();
    // The command name, in parentheses, may hold spaces: the fields after it.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return QString();
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // State is field 3 and the start time field 22 of the whole line.
    for (int index = 3; index <= 22 && (fields >> field); ++index) {
        if (index == 22) return QStringLiteral("%1.%2").arg(pid).arg(QString::fromStdString(field));
    }
    return QString();
}

QString OwnMark() { return ProcessMark(::getpid()); }

// Whether the relocation that wrote a record runs on in another process.
bool RunsElsewhere(const QString& owner) {
    bool ok = false;
    const qint64 pid = owner.section(QLatin1Char('.'), 0, 0).toLongLong(&ok);
    if (!ok || pid <= 0 || pid == ::getpid()) return false;
    return ProcessMark(pid) == owner;
}

// One file of a record: "" for the database itself, or a companion's suffix.
struct RecordedFile {
    std::string suffix;
    tcrypto::file_identity identity;
};

// The record of a path: the side of the relocation the files were ("new",
// "old"; "removed" once the database went and companions are still to be
// settled), the process that wrote it, and its files, the database first.
// Written as "<role> <owner> <identity>" and ";<suffix> <identity>" for each
// companion.
struct Record {
    QString role;
    QString owner;
    std::vector<RecordedFile> files;
};

bool KnownCompanion(const std::string& suffix) {
    return std::any_of(std::begin(kCompanionSuffixes), std::end(kCompanionSuffixes),
                       [&](const char* known) { return suffix == known; });
}

std::optional<Record> ParseRecord(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(';'));
    Record record;
    record.role = parts.front().section(QLatin1Char(' '), 0, 0);
    record.owner = parts.front().section(QLatin1Char(' '), 1, 1);
    RecordedFile database;
    if (!tcrypto::parse_identity_text(parts.front().section(QLatin1Char(' '), 2).toStdString(), database.identity)) {
        return std::nullopt;
    }
    record.files.push_back(database);
    for (qsizetype i = 1; i < parts.size(); ++i) {
        RecordedFile companion;
        companion.suffix = parts[i].section(QLatin1Char(' '), 0, 0).toStdString();
        if (!KnownCompanion(companion.suffix) ||
            !tcrypto::parse_identity_text(parts[i].section(QLatin1Char(' '), 1).toStdString(), companion.identity)) {
            return std::nullopt;
        }
        record.files.push_back(companion);
    }
    return record;
}

// The record of `path`. `readable` tells whether the meta database could be
// read; no record when there is none or it is not one this program writes.
std::optional<Record> ReadRecord(db::Database& meta, const QString& path, bool* readable = nullptr) {
    const auto rows = meta.getAllObjects<db::Meta>(db::kMetaTable,
                                                   db::Select(db::Col("cdrc_key") == db::Value::Text(RecordKey(path))));
    if (readable != nullptr) *readable = rows.has_value();
    if (!rows || rows->empty()) return std::nullopt;
    return ParseRecord(QString::fromStdString(ToString(rows->front().cdrc_value)));
}

bool WriteRecord(db::Database& meta, const QString& path, const QString& role, const std::vector<RecordedFile>& files) {
    QString text = role + QLatin1Char(' ') + OwnMark();
    for (const RecordedFile& file : files) {
        text += file.suffix.empty() ? QStringLiteral(" ")
                                    : QLatin1Char(';') + QString::fromStdString(file.suffix) + QLatin1Char(' ');
        text += QString::fromStdString(tcrypto::identity_text(file.identity));
    }
    db::Meta row;
    row.cdrc_key = RecordKey(path);
    row.cdrc_value = ToBlob(text.toUtf8().toStdString());
    return meta.insertOrReplaceObject(db::kMetaTable, row);
}

bool ForgetRelocationFiles(db::Database& meta, const QString& path) {
    return meta.deleteObjects(db::kMetaTable, db::Col("cdrc_key") == db::Value::Text(RecordKey(path)));
}

// Keeps the record of `path` for the companions that are still to be
// settled, its database gone, or drops it when there are none.
bool SettleRecord(db::Database& meta, const QString& path, const RecordedFile& database,
                  const std::vector<RecordedFile>& pending) {
    if (pending.empty()) return ForgetRelocationFiles(meta, path);
    std::vector<RecordedFile> files{database};
    files.insert(files.end(), pending.begin(), pending.end());
    return WriteRecord(meta, path, QStringLiteral("removed"), files);
}

bool NamedByAUser(db::Database& meta, const QString& path, bool& named) {
    const auto users = meta.getAllObjects<db::User>(db::kUserTable);
    if (!users) return false;
    named = false;
    for (const db::User& user : *users) {
        const QString file = QString::fromStdString(user.local_db_file);
        if (!file.isEmpty() && SameDatabaseFile(file, path)) named = true;
    }
    return true;
}

// What a name holds, as the one rule asks it.
enum class Look {
    Same,     // the very file looked for
    Gone,     // nothing
    Other,    // another file, or something that is no regular file of this user's
    Unknown,  // it cannot be looked at now
};

Look LookFor(int dir, const std::string& name, const tcrypto::file_identity& recorded) {
    tcrypto::file_identity seen;
    if (!tcrypto::identify_own_file_at(dir, name, seen)) {
        if (errno == ENOENT) return Look::Gone;
        return errno == EEXIST ? Look::Other : Look::Unknown;
    }
    return tcrypto::same_file(recorded, seen) ? Look::Same : Look::Other;
}

// The identity of `name` in `dir` (never through a link) when it is a
// regular file of this user's, looked at through a path-only descriptor:
// unlike one open for reading, letting that go drops no lock SQLite holds on
// the file. False (errno ENOENT for nothing there, EEXIST for something
// else) otherwise.
bool LookAt(int dir, const std::string& name, tcrypto::file_identity& out, tcrypto::unique_fd* keep = nullptr) {
    tcrypto::unique_fd path(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!path || ::fstat(path.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EEXIST;
        return false;
    }
    if (!tcrypto::identify_open_file(path.get(), out)) return false;
    if (keep != nullptr) *keep = std::move(path);
    return true;
}

// A path-only descriptor of `name` in `dir` when the name holds the file
// `fd` is open on: the relocation's hold on a file it made once it let go
// of the file's writing descriptor.
tcrypto::unique_fd HoldMade(int dir, const std::string& name, int fd) {
    tcrypto::unique_fd held;
    tcrypto::file_identity seen;
    if (!LookAt(dir, name, seen, &held) || !tcrypto::is_held_file(fd, seen)) return tcrypto::unique_fd();
    return held;
}

// Removes `name` in `dir` when it holds the file `held` is open on. Gives
// what the name held.
Look RemoveHeld(int dir, const std::string& name, int held) {
    for (int look = 0; look < 2; ++look) {
        tcrypto::file_identity seen;
        if (!LookAt(dir, name, seen)) {
            if (errno == ENOENT) return Look::Gone;
            return errno == EEXIST ? Look::Other : Look::Unknown;
        }
        if (!tcrypto::is_held_file(held, seen)) return Look::Other;
        if (tcrypto::remove_held_file_at(dir, name, held)) return Look::Gone;
        // Gone or replaced meanwhile: looked at once more.
    }
    return Look::Unknown;
}

std::mutex g_targetsMutex;
std::set<QString> g_targets;  // canonical paths

}  // namespace

// ---------------------------------------------------------------------------
// The files of one relocation.

namespace {

// One file of a relocation's, held open by path only.
struct HeldFile {
    std::string suffix;  // "" for the database itself
    tcrypto::file_identity identity;
    tcrypto::unique_fd held;
};

}  // namespace

struct RelocationFiles::Side {
    QString path;
    std::string name;
    tcrypto::unique_fd dir;       // the folder the files were taken or made in
    std::vector<HeldFile> files;  // the database first

    // Whether the path (and a companion's beside it) still names the file.
    bool Names(const HeldFile& file) const {
        tcrypto::file_identity seen;
        return LookAt(AT_FDCWD, Encoded(path) + file.suffix, seen) && tcrypto::is_held_file(file.held.get(), seen);
    }

    bool OpenIn(db::Database& database) const {
        // Looked at on both sides of SQLite's look, so that the two agree on
        // one moment's file.
        return !files.empty() && Names(files.front()) && database.stillAtItsPath() == true && Names(files.front());
    }

    std::vector<RecordedFile> Recorded() const {
        std::vector<RecordedFile> out;
        for (const HeldFile& file : files) out.push_back({file.suffix, file.identity});
        return out;
    }

    // Removes the files, the database first, each while its name holds the
    // very file held; settles the record of the path.
    bool Remove(db::Database& meta) {
        if (files.empty() || !dir) return true;
        const Look database = RemoveHeld(dir.get(), name, files.front().held.get());
        if (database == Look::Unknown) {
            LogWarning(QStringLiteral("a relocation's database file cannot be removed"),
                       {{QStringLiteral("path"), path}});
            return false;
        }
        // Another file has the database's name now: its companions are that
        // file's, whatever made them.
        if (database == Look::Other) {
            ForgetRelocationFiles(meta, path);
            return false;
        }
        std::vector<RecordedFile> pending;
        for (auto file = files.begin() + 1; file != files.end(); ++file) {
            if (RemoveHeld(dir.get(), name + file->suffix, file->held.get()) == Look::Unknown) {
                pending.push_back({file->suffix, file->identity});
            }
        }
        SettleRecord(meta, path, {files.front().suffix, files.front().identity}, pending);
        return pending.empty();
    }
};

RelocationFiles::RelocationFiles() = default;
RelocationFiles::~RelocationFiles() = default;

std::optional<QString> RelocationFiles::TakeCurrent(const QString& path) {
    auto side = std::make_unique<Side>();
    side->path = path;
    const QFileInfo info(path);
    side->name = Encoded(info.fileName());
    side->dir = tcrypto::unique_fd(::open(Encoded(info.absolutePath()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!side->dir) return QStringLiteral("the folder of the current database file cannot be opened");
    tcrypto::unique_fd held(::openat(side->dir.get(), side->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!held || ::fstat(held.get(), &st) != 0) return QStringLiteral("the current database file cannot be opened");
    if (S_ISLNK(st.st_mode)) return QStringLiteral("the current database file is a symbolic link");
    if (!S_ISREG(st.st_mode)) return QStringLiteral("the current database file is not a regular file");
    if (st.st_uid != ::geteuid()) return QStringLiteral("the current database file belongs to another user");
    HeldFile database;
    if (!tcrypto::identify_open_file(held.get(), database.identity)) {
        return QStringLiteral("the current database file cannot be opened");
    }
    database.held = std::move(held);
    side->files.push_back(std::move(database));
    current_ = std::move(side);
    return std::nullopt;
}

TargetCreation RelocationFiles::MakeTarget(db::Database& meta, const QString& path, const QByteArray& key) {
    auto side = std::make_unique<Side>();
    side->path = path;
    const QFileInfo info(path);
    side->name = Encoded(info.fileName());
    side->dir = tcrypto::unique_fd(::open(Encoded(info.absolutePath()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!side->dir) return TargetCreation::Failed;
    target_ = std::move(side);
    Side& target = *target_;

    std::vector<RecordedFile> recorded;
    const auto make = [&](const char* suffix) {
        const tcrypto::made_file made = tcrypto::create_file_recorded(
            target.dir.get(), target.name + suffix,
            [&](const tcrypto::file_identity& identity) {
                recorded.push_back({suffix, identity});
                if (WriteRecord(meta, path, QStringLiteral("new"), recorded)) return true;
                recorded.pop_back();
                return false;
            },
            [&] {
                recorded.pop_back();
                if (recorded.empty())
                    ForgetRelocationFiles(meta, path);
                else
                    WriteRecord(meta, path, QStringLiteral("new"), recorded);
            });
        if (!made.fd) return made.error == EEXIST ? TargetCreation::Taken : TargetCreation::Failed;
        // Held by path only from here on: the writing descriptor goes before
        // any connection opens the file.
        HeldFile file{suffix, made.identity, HoldMade(target.dir.get(), target.name + suffix, made.fd.get())};
        if (!file.held) {
            // Named, and not to be proven later: it goes at once.
            tcrypto::remove_held_file_at(target.dir.get(), target.name + suffix, made.fd.get());
            return TargetCreation::Failed;
        }
        target.files.push_back(std::move(file));
        return TargetCreation::Created;
    };

    const TargetCreation database = make("");
    if (database != TargetCreation::Created) {
        ForgetRelocationFiles(meta, path);
        return database;
    }
    // The first page, written before any companion has a name: a connection
    // opening an empty file would make a rollback journal of its own and
    // remove a write-ahead log it finds. Its size tells that it went into
    // the file made.
    struct stat st {};
    if (!db::Database::InitializeEmptyFile(path, key) || ::fstat(target.files.front().held.get(), &st) != 0 ||
        st.st_size == 0 || !target.Names(target.files.front())) {
        target.Remove(meta);
        return TargetCreation::Failed;
    }
    for (const char* suffix : kLogCompanions) {
        const TargetCreation companion = make(suffix);
        if (companion != TargetCreation::Created) {
            target.Remove(meta);
            return companion;
        }
    }
    return TargetCreation::Created;
}

namespace {

// Why a relocation stops when a path no longer names the file it holds.
QString TargetReplaced() { return QStringLiteral("new_db_path no longer names the file this relocation made"); }
QString CurrentReplaced() {
    return QStringLiteral("the current database's path no longer names the file this relocation copies");
}

}  // namespace

std::optional<QString> RelocationFiles::ProveTargetOpenIn(db::Database& database) const {
    if (!target_ || !target_->OpenIn(database)) return TargetReplaced();
    return std::nullopt;
}

std::optional<QString> RelocationFiles::ProveCurrentOpenIn(db::Database& database) const {
    if (!current_ || !current_->OpenIn(database)) return CurrentReplaced();
    return std::nullopt;
}

std::optional<QString> RelocationFiles::ProveBothNamed() const {
    if (!target_ || target_->files.empty() || !target_->Names(target_->files.front())) return TargetReplaced();
    if (!current_ || current_->files.empty() || !current_->Names(current_->files.front())) return CurrentReplaced();
    return std::nullopt;
}

bool RelocationFiles::RecordCurrentAsOld(db::Database& meta) {
    if (!current_ || !target_) return false;
    Side& current = *current_;
    // Its companions as they are now, under the database's write lock; none
    // that is not a regular file of this user's, and no rollback journal: a
    // database in write-ahead-log mode has none of its own.
    current.files.resize(1);
    for (const char* suffix : kLogCompanions) {
        HeldFile companion;
        companion.suffix = suffix;
        if (LookAt(current.dir.get(), current.name + suffix, companion.identity, &companion.held)) {
            current.files.push_back(std::move(companion));
        }
    }
    return ForgetRelocationFiles(meta, target_->path) &&
           WriteRecord(meta, current.path, QStringLiteral("old"), current.Recorded());
}

bool RelocationFiles::RemoveTarget(db::Database& meta) { return !target_ || target_->Remove(meta); }

bool RelocationFiles::RemoveCurrent(db::Database& meta) { return !current_ || current_->Remove(meta); }

// ---------------------------------------------------------------------------
// What killed relocations left.

Leftover CheckRelocationLeftover(db::Database& meta, const QString& path) {
    bool readable = false;
    const std::optional<Record> record = ReadRecord(meta, path, &readable);
    if (!readable) return Leftover::CannotTellNow;
    if (!record) return Leftover::NotOurs;
    if (RunsElsewhere(record->owner)) return Leftover::CannotTellNow;
    if (!tcrypto::proves_identity(record->files.front().identity)) {
        // Written where the file system tells neither a birth time nor a
        // generation: it can never prove the file the very one. The file
        // stays, and the record goes once this is said.
        LogWarning(QStringLiteral("what an unfinished relocation left cannot be told from other files on its file "
                                  "system and is kept"),
                   {{QStringLiteral("path"), path}});
        return Leftover::NotOurs;
    }
    const QFileInfo info(path);
    // A folder that is not there, or that another file system holds now (a
    // drive not mounted at this start), may hold the files again later.
    const tcrypto::unique_fd dir(::open(Encoded(info.absolutePath()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folder {};
    if (!dir || ::fstat(dir.get(), &folder) != 0 ||
        static_cast<std::uint64_t>(folder.st_dev) != record->files.front().identity.device) {
        return Leftover::CannotTellNow;
    }
    const Look database = LookFor(dir.get(), Encoded(info.fileName()), record->files.front().identity);
    if (database == Look::Unknown) return Leftover::CannotTellNow;
    if (record->role == QStringLiteral("removed")) {
        // Its database went at an earlier start: its companions are still
        // to be settled while nothing has taken the database's name since.
        return database == Look::Gone ? Leftover::Ours : Leftover::NotOurs;
    }
    if (database != Look::Same) return Leftover::NotOurs;
    bool named = true;
    if (!NamedByAUser(meta, path, named)) return Leftover::CannotTellNow;
    return named ? Leftover::NotOurs : Leftover::Ours;
}

Leftover RemoveRelocationLeftover(db::Database& meta, const QString& path) {
    const Leftover found = CheckRelocationLeftover(meta, path);
    if (found != Leftover::Ours) return found;
    const std::optional<Record> record = ReadRecord(meta, path);
    const QFileInfo info(path);
    const tcrypto::unique_fd dir(::open(Encoded(info.absolutePath()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!record || !dir) return Leftover::CannotTellNow;
    const std::string name = Encoded(info.fileName());
    const RecordedFile& database = record->files.front();
    if (record->role != QStringLiteral("removed")) {
        const Look look = LookFor(dir.get(), name, database.identity);
        if (look == Look::Other) return Leftover::NotOurs;
        if (look == Look::Unknown ||
            (look == Look::Same && ::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)) {
            LogWarning(QStringLiteral("what an unfinished relocation left cannot be removed"),
                       {{QStringLiteral("path"), path}});
            return Leftover::CannotTellNow;
        }
    }
    // The companions follow their database, each only as recorded.
    std::vector<RecordedFile> pending;
    for (auto file = record->files.begin() + 1; file != record->files.end(); ++file) {
        const std::string companion = name + file->suffix;
        const Look look = LookFor(dir.get(), companion, file->identity);
        if (look == Look::Unknown ||
            (look == Look::Same && ::unlinkat(dir.get(), companion.c_str(), 0) != 0 && errno != ENOENT)) {
            pending.push_back(*file);
        }
    }
    SettleRecord(meta, path, database, pending);
    return Leftover::Ours;
}

int RemoveRelocationLeftovers(db::Database& meta) {
    const auto rows = meta.query("SELECT cdrc_key FROM meta WHERE substr(cdrc_key, 1, ?) = ?",
                                 {static_cast<int64_t>(sizeof kRecordPrefix - 1), std::string(kRecordPrefix)});
    if (!rows) return 0;
    int removed = 0;
    for (const auto& row : *rows) {
        const QString path = QString::fromUtf8(row.front().bytes()).mid(static_cast<int>(sizeof kRecordPrefix - 1));
        if (path.isEmpty()) continue;
        const std::optional<Record> record = ReadRecord(meta, path);
        if (record && RunsElsewhere(record->owner)) continue;
        const RelocationTargetClaim claim(path);
        if (!claim.Held()) continue;  // a relocation of this process is there now
        switch (RemoveRelocationLeftover(meta, path)) {
        case Leftover::Ours:
            if (record && record->role != QStringLiteral("removed")) ++removed;
            break;
        case Leftover::NotOurs:
            // Gone, or not provably ours any more: the record shows nothing.
            ForgetRelocationFiles(meta, path);
            break;
        case Leftover::CannotTellNow:
            LogInfo(QStringLiteral("what an unfinished relocation left cannot be checked now; a later start will"),
                    {{QStringLiteral("path"), path}});
            break;
        }
    }
    return removed;
}

// ---------------------------------------------------------------------------

bool SameDatabaseFile(const QString& a, const QString& b) {
    if (CanonicalDatabasePath(a) == CanonicalDatabasePath(b)) return true;
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::path(a.toStdString()), std::filesystem::path(b.toStdString()),
                                       error) &&
           !error;
}

QString CanonicalDatabasePath(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty()) return canonical;
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : folder + QLatin1Char('/') + info.fileName();
}

bool AnyDatabaseFileExists(const QString& path) {
    QStringList files{path};
    for (const char* suffix : kCompanionSuffixes) files << path + QLatin1String(suffix);
    return std::any_of(files.begin(), files.end(), [](const QString& f) {
        struct stat st {};
        return ::lstat(QFile::encodeName(f).constData(), &st) == 0 || errno != ENOENT;
    });
}

RelocationTargetClaim::RelocationTargetClaim(const QString& path) : path_(CanonicalDatabasePath(path)) {
    std::lock_guard<std::mutex> lock(g_targetsMutex);
    held_ = g_targets.insert(path_).second;
}

RelocationTargetClaim::~RelocationTargetClaim() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(g_targetsMutex);
    g_targets.erase(path_);
}

}  // namespace cdrc
