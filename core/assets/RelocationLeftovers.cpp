#include "assets/RelocationLeftovers.h"

#include "cdrc/ByteHelpers.h"
#include "db/Database.h"
#include "db/Records.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <sys/stat.h>

namespace cdrc {

namespace {

// Rows of the meta database's "meta" table, one per recorded path.
constexpr char kRecordPrefix[] = "relocation_files:";

std::string RecordKey(const QString& path) {
    return (QLatin1String(kRecordPrefix) + CanonicalDatabasePath(path)).toUtf8().toStdString();
}

bool SameFile(const QString& a, const QString& b) {
    if (CanonicalDatabasePath(a) == CanonicalDatabasePath(b)) return true;
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::path(a.toStdString()), std::filesystem::path(b.toStdString()),
                                       error) &&
           !error;
}

// The device and inode of the regular file at `path` (never through a link);
// empty when there is none.
QString FileIdentity(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return QString();
    return QStringLiteral("%1:%2").arg(static_cast<qulonglong>(info.st_dev)).arg(static_cast<qulonglong>(info.st_ino));
}

std::mutex g_targetsMutex;
std::set<QString> g_targets;  // canonical paths

}  // namespace

QString CanonicalDatabasePath(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty()) return canonical;
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : folder + QLatin1Char('/') + info.fileName();
}

bool RecordRelocationFiles(db::Database& meta, const QString& path, const QString& role) {
    db::Meta row;
    row.cdrc_key = RecordKey(path);
    const QString identity = FileIdentity(path);
    row.cdrc_value = ToBlob((identity.isEmpty() ? role : role + QLatin1Char(' ') + identity).toUtf8().toStdString());
    return meta.insertOrReplaceObject(db::kMetaTable, row);
}

bool ForgetRelocationFiles(db::Database& meta, const QString& path) {
    return meta.deleteObjects(db::kMetaTable, db::Col("cdrc_key") == db::Value::Text(RecordKey(path)));
}

bool IsRelocationLeftover(db::Database& meta, const QString& path) {
    const QString identity = FileIdentity(path);
    if (identity.isEmpty()) return false;
    const auto records = meta.getAllObjects<db::Meta>(
        db::kMetaTable, db::Select(db::Col("cdrc_key") == db::Value::Text(RecordKey(path))));
    if (!records || records->empty()) return false;
    const QString recorded = QString::fromStdString(ToString(records->front().cdrc_value));
    if (recorded.section(QLatin1Char(' '), 1) != identity) return false;
    const auto users = meta.getAllObjects<db::User>(db::kUserTable);
    if (!users) return false;
    for (const db::User& user : *users) {
        const QString named = QString::fromStdString(user.local_db_file);
        if (!named.isEmpty() && SameFile(named, path)) return false;
    }
    return true;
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
