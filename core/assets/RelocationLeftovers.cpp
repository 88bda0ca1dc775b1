#include "assets/RelocationLeftovers.h"

#include "cdrc/ByteHelpers.h"
#include "db/Database.h"
#include "db/Records.h"
#include "runtime/Log.h"
#include "tcrypto/file_record.h"
#include "tcrypto/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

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

struct Record {
    QString role;
    QString owner;
    tcrypto::file_identity identity;
};

// The record of `path`; none when there is none or it cannot be read as one
// this program writes.
std::optional<Record> ReadRecord(db::Database& meta, const QString& path, bool* present = nullptr) {
    const auto rows = meta.getAllObjects<db::Meta>(db::kMetaTable,
                                                   db::Select(db::Col("cdrc_key") == db::Value::Text(RecordKey(path))));
    if (present != nullptr) *present = rows && !rows->empty();
    if (!rows || rows->empty()) return std::nullopt;
    const QString text = QString::fromStdString(ToString(rows->front().cdrc_value));
    Record record;
    record.role = text.section(QLatin1Char(' '), 0, 0);
    record.owner = text.section(QLatin1Char(' '), 1, 1);
    if (!tcrypto::parse_identity_text(text.section(QLatin1Char(' '), 2).toStdString(), record.identity)) {
        return std::nullopt;
    }
    return record;
}

bool WriteRecord(db::Database& meta, const QString& path, const QString& role, const tcrypto::file_identity& identity) {
    db::Meta row;
    row.cdrc_key = RecordKey(path);
    row.cdrc_value = ToBlob((role + QLatin1Char(' ') + OwnMark() + QLatin1Char(' ') +
                             QString::fromStdString(tcrypto::identity_text(identity)))
                                .toUtf8()
                                .toStdString());
    return meta.insertOrReplaceObject(db::kMetaTable, row);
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

// Removes the file `name` in `dir` when it is a regular file of this user's
// and, with `identity` given, the very file recorded. True when nothing is
// left under the name.
bool RemoveIfOurs(int dir, const std::string& name, const tcrypto::file_identity* identity) {
    tcrypto::file_identity seen;
    if (!tcrypto::identify_own_file_at(dir, name, seen)) return errno == ENOENT;
    if (identity != nullptr && !tcrypto::same_file(*identity, seen)) return false;
    return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
}

std::mutex g_targetsMutex;
std::set<QString> g_targets;  // canonical paths

}  // namespace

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

bool RecordRelocationFiles(db::Database& meta, const QString& path, const QString& role) {
    tcrypto::file_identity identity;
    return tcrypto::identify_own_file(Encoded(path), identity) && WriteRecord(meta, path, role, identity);
}

bool ForgetRelocationFiles(db::Database& meta, const QString& path) {
    return meta.deleteObjects(db::kMetaTable, db::Col("cdrc_key") == db::Value::Text(RecordKey(path)));
}

bool IsRelocationLeftover(db::Database& meta, const QString& path) {
    const std::optional<Record> record = ReadRecord(meta, path);
    tcrypto::file_identity seen;
    if (!record || RunsElsewhere(record->owner) || !tcrypto::identify_own_file(Encoded(path), seen) ||
        !tcrypto::same_file(record->identity, seen)) {
        return false;
    }
    bool named = true;
    return NamedByAUser(meta, path, named) && !named;
}

TargetCreation CreateRelocationTarget(db::Database& meta, const QString& path) {
    const QFileInfo info(path);
    const std::string folder = Encoded(info.absolutePath());
    const std::string name = Encoded(info.fileName());
    const tcrypto::unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return TargetCreation::Failed;
    // Made without a name, recorded, then named: a kill at any moment leaves
    // no file under the name that the record does not prove ours.
    const tcrypto::unique_fd unnamed(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    tcrypto::file_identity made;
    if (unnamed && tcrypto::identify_open_file(unnamed.get(), made)) {
        if (!WriteRecord(meta, path, QStringLiteral("new"), made)) return TargetCreation::Failed;
        const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
        if (::linkat(AT_FDCWD, self.c_str(), dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return TargetCreation::Created;
        }
        const int error = errno;
        ForgetRelocationFiles(meta, path);
        if (error == EEXIST) return TargetCreation::Taken;
        if (error != ENOENT && error != EPERM && error != EXDEV) return TargetCreation::Failed;
        // No way to name it here (no /proc, say): made by name below.
    }
    // By name: recorded right after, so only a kill between the two leaves an
    // empty file that the record does not name.
    const tcrypto::unique_fd fd(
        ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) return errno == EEXIST ? TargetCreation::Taken : TargetCreation::Failed;
    if (RecordRelocationFiles(meta, path, QStringLiteral("new"))) return TargetCreation::Created;
    ::unlinkat(dir.get(), name.c_str(), 0);
    return TargetCreation::Failed;
}

bool RemoveRelocationLeftover(db::Database& meta, const QString& path) {
    if (!IsRelocationLeftover(meta, path)) return !AnyDatabaseFileExists(path);
    const std::optional<Record> record = ReadRecord(meta, path);
    const QFileInfo info(path);
    const tcrypto::unique_fd dir(::open(Encoded(info.absolutePath()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || !record) return false;
    const std::string name = Encoded(info.fileName());
    bool removed = RemoveIfOurs(dir.get(), name, &record->identity);
    // The companions follow their database: SQLite made them for it.
    for (const char* suffix : kCompanionSuffixes) removed = RemoveIfOurs(dir.get(), name + suffix, nullptr) && removed;
    if (!removed || AnyDatabaseFileExists(path)) {
        LogWarning(QStringLiteral("what an unfinished relocation left cannot be removed"),
                   {{QStringLiteral("path"), path}});
        return false;
    }
    ForgetRelocationFiles(meta, path);
    return true;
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
        {
            const RelocationTargetClaim claim(path);
            if (!claim.Held()) continue;  // a relocation of this process is there now
            if (IsRelocationLeftover(meta, path)) {
                if (RemoveRelocationLeftover(meta, path)) ++removed;
                continue;
            }
        }
        // Gone, or not provably ours any more: the record shows nothing.
        ForgetRelocationFiles(meta, path);
    }
    return removed;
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
