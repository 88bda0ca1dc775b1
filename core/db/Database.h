#pragma once

#include "db/Binding.h"
#include "db/Expression.h"
#include "db/Statement.h"
#include "db/Value.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cdrc::db {

// One failure reported by SQLite for a database.
struct DbError {
    int code = 0;         // primary result code (1 Error ... 26 NotADatabase, 100 Row, 101 Done)
    std::string message;  // SQLite's description, UTF-8
    QString path;         // the database file
    std::string sql;      // the statement text with its placeholders; never the bound values
};

// The name of a primary result code ("Error", "Busy", "NotADatabase", ...;
// "OK" for values without a name).
const char* ErrorCodeName(int code);

using ErrorTrace = std::function<void(const DbError&)>;

// One SQLite (SQLCipher) database file, usable from several threads at once.
//
// Every thread gets its own connection, opened on its first statement and
// kept until close() or until that thread ends, whichever comes first: a read
// on one thread therefore never joins or sees a transaction another thread
// holds open, and threads that come and go leave no connections behind. Connections use WAL, so readers run
// beside a writer, and a busy timeout, so writers queue instead of failing.
// Each connection applies the cipher key (raw bytes through sqlite3_key_v2,
// so the key never appears in SQL text) and the cipher page size before it
// touches the file.
class Database {
public:
    static constexpr int kDefaultPageSize = 4096;
    static constexpr int kBusyTimeoutMs = 30000;
    static constexpr int kCacheSizeKiB = 16384;  // page cache of each connection

    explicit Database(const QString& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const QString& path() const { return path_; }

    // Applies to connections opened afterwards; an empty key leaves the file plain.
    void setCipherKey(const QByteArray& key, int pageSize = kDefaultPageSize);
    // Receives every error of this database, on the thread that ran the statement.
    void setErrorTrace(ErrorTrace trace);
    void removeErrorTrace();

    // Closes every thread's connection. The owner calls it only while no other
    // thread uses the database; a later statement opens a new connection.
    void close();
    // Opens (or reuses) the calling thread's connection; false when the file
    // cannot be opened or decrypted.
    bool canOpen();
    // How many threads hold an open connection.
    size_t openConnectionCount();
    // Whether the file the calling thread's connection has open as `schema`
    // ("main", or the name of an attached database) is still the one at its
    // path: not renamed away, removed or replaced since it was opened. No
    // value when the thread has no connection or SQLite cannot tell.
    std::optional<bool> stillAtItsPath(const char* schema = "main");

    // Writes the first page of a new, empty database into the empty file at
    // `path`, which the caller made: in write-ahead-log format, keyed (or
    // plain, with an empty key) as connections of this class key theirs.
    // Nothing beside it is made, no journal and no write-ahead log: a
    // connection opened on the file afterwards takes it for a database in
    // write-ahead-log mode, so it makes no rollback journal and uses the
    // write-ahead log and shared-memory files it finds beside it.
    static bool InitializeEmptyFile(const QString& path, const QByteArray& key, int pageSize = kDefaultPageSize);

    // Runs `body` as one transaction on the calling thread: committed when it
    // returns true, rolled back when it returns false, throws, or the commit
    // fails. Inside an open transaction of the same thread it becomes a
    // savepoint, so a failing inner body rolls back only its own writes.
    //
    // The outermost level takes the write lock at once by default; a deferred
    // one takes each database's write lock when it first writes there, so it
    // may read an attached database that another connection holds for writing.
    enum class Start { kImmediate, kDeferred };
    bool runTransaction(const std::function<bool(Database&)>& body, Start start = Start::kImmediate);
    // Whether the calling thread holds an open transaction.
    bool isInTransaction();

    // Any statement with bound values; rows, if any, are discarded.
    bool execute(std::string_view sql, const std::vector<Value>& values = {});
    // Any statement with bound values; the rows with their column values.
    std::optional<std::vector<std::vector<Value>>> query(std::string_view sql, const std::vector<Value>& values = {});

    // Creates the table when it is missing, then adds the columns and creates
    // the indexes that are missing; existing rows and columns stay.
    bool createTable(std::string_view table, const TableSchema& schema);
    template <class R>
    bool createTable(std::string_view table) {
        return createTable(table, R::getObjectRelationBinding().schema());
    }
    bool tableExists(std::string_view table);

    // All bound columns of the matching rows; no value when the select failed.
    template <class R>
    std::optional<std::vector<R>> getAllObjects(std::string_view table, const Select& select = {}) {
        const Fields<R>& fields = R::allFields();
        std::vector<std::string> names = ColumnNames(fields);
        std::vector<R> rows;
        bool ok = runSelect(table, names, select, [&](const Statement& s) {
            R r;
            for (size_t i = 0; i < fields.size(); ++i) fields[i]->read(s, static_cast<int>(i), r);
            rows.push_back(std::move(r));
        });
        if (!ok) return std::nullopt;
        return rows;
    }

    // INSERT of the given columns of each record; several records are written
    // in one transaction (the caller's, when it holds one).
    template <class R>
    bool insertObjects(std::string_view table, const std::vector<R>& records, const Fields<R>& fields) {
        return writeObjects(table, records, fields, false);
    }
    template <class R>
    bool insertObjects(std::string_view table, const std::vector<R>& records) {
        return writeObjects(table, records, R::allFields(), false);
    }
    // INSERT OR REPLACE: rows that conflict on the primary key or a UNIQUE
    // column are deleted first.
    template <class R>
    bool insertOrReplaceObjects(std::string_view table, const std::vector<R>& records, const Fields<R>& fields) {
        return writeObjects(table, records, fields, true);
    }
    template <class R>
    bool insertOrReplaceObjects(std::string_view table, const std::vector<R>& records) {
        return writeObjects(table, records, R::allFields(), true);
    }
    template <class R>
    bool insertOrReplaceObject(std::string_view table, const R& record, const Fields<R>& fields) {
        return writeObjects(table, std::vector<R>{record}, fields, true);
    }
    template <class R>
    bool insertOrReplaceObject(std::string_view table, const R& record) {
        return writeObjects(table, std::vector<R>{record}, R::allFields(), true);
    }

    // UPDATE of the given columns of the matching rows (all rows when `where` is empty).
    bool updateRows(std::string_view table, const std::vector<Assignment>& set, const Expr& where = {});
    // DELETE of the matching rows (all rows when `where` is empty).
    bool deleteObjects(std::string_view table, const Expr& where = {});

    // Rows changed by the last INSERT, UPDATE or DELETE of the calling thread.
    int64_t changes();

private:
    struct Connection;
    struct ConnectionPool;
    using Binder = std::function<void(Statement&)>;
    using RowReader = std::function<void(const Statement&)>;

    template <class R>
    static std::vector<std::string> ColumnNames(const Fields<R>& fields) {
        std::vector<std::string> names;
        names.reserve(fields.size());
        for (const Column<R>* c : fields) names.push_back(c->name());
        return names;
    }

    template <class R>
    bool writeObjects(std::string_view table, const std::vector<R>& records, const Fields<R>& fields, bool replace) {
        if (records.empty()) return true;
        std::string sql = InsertSql(table, ColumnNames(fields), replace);
        if (sql.empty()) return misuse("invalid table or column name");
        auto writeAll = [&](Database&) {
            for (const R& r : records) {
                bool ok = run(
                    sql,
                    [&](Statement& s) {
                        for (size_t i = 0; i < fields.size(); ++i) fields[i]->bind(s, static_cast<int>(i) + 1, r);
                    },
                    nullptr);
                if (!ok) return false;
            }
            return true;
        };
        if (records.size() == 1) return writeAll(*this);
        return runTransaction(writeAll);
    }

    static std::string InsertSql(std::string_view table, const std::vector<std::string>& columns, bool replace);
    bool runSelect(std::string_view table, const std::vector<std::string>& columns, const Select& select,
                   const RowReader& onRow);
    bool run(std::string_view sql, const Binder& bind, const RowReader& onRow);
    bool misuse(const char* message, std::string_view sql = {});

    Connection* connection();
    Connection* openConnection();
    void report(int code, const std::string& message, std::string_view sql);
    bool execPlain(Connection* c, const char* sql);

    QString path_;
    std::string pathUtf8_;
    std::mutex mutex_;  // guards the key, page size and trace
    QByteArray key_;
    int pageSize_ = kDefaultPageSize;
    ErrorTrace trace_;
    // Shared with the threads holding a connection, which take theirs out
    // when they end, even while the database is being destroyed.
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace cdrc::db
