#include "assets/UserDbCopy.h"

#include "assets/RelocationLeftovers.h"

#include "db/Database.h"
#include "db/Records.h"
#include "runtime/Log.h"

#include <QFileInfo>

#include <string>
#include <vector>

namespace cdrc {

namespace {

// The source database, attached to the copying connection under this name.
constexpr char kSource[] = "relocation_source";

const char* const kTables[] = {db::kMetaTable,          db::kDomainTable,         db::kInstanceTable,
                               db::kVisibleUserTable,   db::kAuditTable,          db::kMessageTable,
                               db::kEncryptRecordTable, db::kTransferRecordTable, db::kInstanceVolumeBindingTable};

// The triggers that close a moved database to writers are named so.
constexpr char kRefusalPrefix[] = "cdrc_moved_";

// A name from the target's own schema, quoted as an SQL identifier.
std::string Quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// The column names of a table of one schema; empty when it has none (no
// such table) and no value when the look-up fails.
std::optional<std::vector<std::string>> Columns(db::Database& database, const char* schema, const char* table) {
    // PRAGMA takes no bound values; both names are our own constants.
    const auto rows = database.query(std::string("PRAGMA ") + schema + ".table_info(" + Quoted(table) + ")");
    if (!rows) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& row : *rows) {
        if (row.size() > 1) names.push_back(row[1].bytes());  // cid, name, type, ...
    }
    return names;
}

std::optional<int64_t> RowCount(db::Database& database, const std::string& table) {
    const auto rows = database.query("SELECT count(*) FROM " + table);
    if (!rows || rows->size() != 1) return std::nullopt;
    return rows->front().front().toInt64();
}

// Copies one table: the columns both sides have, every row. Gives a failure
// reason, or an empty text.
QString CopyTable(db::Database& target, const char* table) {
    const auto targetColumns = Columns(target, "main", table);
    const auto sourceColumns = Columns(target, kSource, table);
    if (!targetColumns || !sourceColumns) return QStringLiteral("reading the columns of %1 failed").arg(table);
    if (sourceColumns->empty()) {
        // A table the old database never had: nothing to copy.
        return QString();
    }
    std::string columns;
    for (const std::string& name : *targetColumns) {
        bool shared = false;
        for (const std::string& other : *sourceColumns) shared = shared || other == name;
        if (!shared) continue;
        if (!columns.empty()) columns += ", ";
        columns += Quoted(name);
    }
    const std::string into = "main." + Quoted(table);
    const std::string from = std::string(kSource) + "." + Quoted(table);
    if (!target.execute("INSERT INTO " + into + " (" + columns + ") SELECT " + columns + " FROM " + from)) {
        return QStringLiteral("copying %1 failed").arg(table);
    }
    const std::optional<int64_t> copied = RowCount(target, into);
    const std::optional<int64_t> original = RowCount(target, from);
    if (!copied || !original || *copied != *original) {
        return QStringLiteral("row count of %1 differs after the copy").arg(table);
    }
    return QString();
}

// Attaches the source with its key. The library keys an attached database
// with its process-wide default page size, which is not the one our
// databases use: that default is set for the attach and put back after it.
bool AttachKeyed(db::Database& target, const std::string& attach, const QString& sourcePath, const QByteArray& key) {
    const auto previous = target.query("PRAGMA cipher_default_page_size");
    const std::string pageSize = std::to_string(db::Database::kDefaultPageSize);
    if (!target.execute("PRAGMA cipher_default_page_size = " + pageSize)) return false;
    const bool attached = target.execute(attach + " KEY ?", {sourcePath, db::Value::MakeBlob(key.toStdString())});
    if (previous && !previous->empty()) {
        const std::string value = previous->front().front().bytes();
        if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
            target.execute("PRAGMA cipher_default_page_size = " + value);
        }
    }
    return attached;
}

}  // namespace

int DomainDbTableCount() { return static_cast<int>(std::size(kTables)); }

std::optional<QString> CopyDomainDb(db::Database& target, const QString& sourcePath, const QByteArray& key,
                                    const std::function<void(int tablesDone)>& onTable,
                                    const std::atomic<bool>& cancel) {
    // The key is bound, never written into the statement. Without one the
    // source takes the target's (none).
    const std::string attach = std::string("ATTACH DATABASE ? AS ") + kSource;
    const bool attached =
        key.isEmpty() ? target.execute(attach, {sourcePath}) : AttachKeyed(target, attach, sourcePath, key);
    if (!attached) return QStringLiteral("opening the old database failed");
    if (!target.query(std::string("SELECT count(*) FROM ") + kSource + ".sqlite_master")) {
        target.execute(std::string("DETACH DATABASE ") + kSource);
        return QStringLiteral("reading the old database failed");
    }

    QString failure;
    // Deferred: the source is attached, and taking the write lock of every
    // attached database at once would wait for whoever holds the source.
    const bool committed = target.runTransaction(
        [&](db::Database&) {
            int done = 0;
            for (const char* table : kTables) {
                if (cancel.load()) {
                    failure = QStringLiteral("cancelled");
                    return false;
                }
                failure = CopyTable(target, table);
                if (!failure.isEmpty()) return false;
                if (onTable) onTable(++done);
            }
            return true;
        },
        db::Database::Start::kDeferred);
    target.execute(std::string("DETACH DATABASE ") + kSource);
    if (!failure.isEmpty()) return failure;
    if (!committed) return QStringLiteral("saving the copy failed");
    return std::nullopt;
}

bool RefuseWritesFromNowOn(db::Database& database) {
    const auto tables =
        database.query("SELECT name FROM sqlite_master WHERE type = 'table' AND substr(name, 1, 7) <> 'sqlite_'");
    if (!tables) return false;
    for (const auto& row : *tables) {
        const std::string table = row.front().bytes();
        for (const char* operation : {"INSERT", "UPDATE", "DELETE"}) {
            const std::string trigger = kRefusalPrefix + std::string(operation) + "_" + table;
            if (!database.execute("CREATE TRIGGER IF NOT EXISTS " + Quoted(trigger) + " BEFORE " + operation + " ON " +
                                  Quoted(table) +
                                  " BEGIN SELECT RAISE(ABORT, 'this database has moved to another file'); END")) {
                return false;
            }
        }
    }
    return true;
}

namespace {

std::optional<std::vector<std::string>> RefusalTriggers(db::Database& database) {
    const auto rows = database.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND substr(name, 1, ?) = ?",
                                     {static_cast<int64_t>(sizeof kRefusalPrefix - 1), std::string(kRefusalPrefix)});
    if (!rows) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& row : *rows) names.push_back(row.front().bytes());
    return names;
}

}  // namespace

std::optional<bool> RefusesWrites(db::Database& database) {
    const auto names = RefusalTriggers(database);
    if (!names) return std::nullopt;
    return !names->empty();
}

bool AllowWritesAgain(db::Database& database) {
    const auto names = RefusalTriggers(database);
    if (!names) return false;
    for (const std::string& name : *names) {
        if (!database.execute("DROP TRIGGER IF EXISTS " + Quoted(name))) return false;
    }
    return true;
}

bool ResumeWritesAfterUnfinishedRelocation(db::Database& database, const QString& path, const QString& metaDbPath,
                                           const QString& serverUrl, const QString& userId) {
    if (metaDbPath.isEmpty() || !QFileInfo::exists(metaDbPath)) return false;
    const std::optional<bool> refusing = RefusesWrites(database);
    if (!refusing || !*refusing) return false;
    bool resumed = false;
    // Under the database's write lock, which a relocation holds while it
    // points the row away: the row read here is the one that stays.
    const bool committed = database.runTransaction([&](db::Database& held) {
        const std::optional<bool> still = RefusesWrites(held);
        if (!still || !*still) return false;
        db::Database meta(metaDbPath);
        const auto rows =
            meta.query("SELECT local_db_file FROM user WHERE server_url = ? AND user_id = ?", {serverUrl, userId});
        meta.close();
        if (!rows || rows->empty()) return false;
        const QString named = QString::fromStdString(rows->front().front().bytes());
        if (named.isEmpty() || !SameDatabaseFile(named, path)) return false;
        resumed = AllowWritesAgain(held);
        return resumed;
    });
    resumed = resumed && committed;
    if (resumed) {
        LogInfo(QStringLiteral("a database left closed to writers by an unfinished relocation takes writes again"),
                {{QStringLiteral("path"), path}});
    }
    return resumed;
}

}  // namespace cdrc
