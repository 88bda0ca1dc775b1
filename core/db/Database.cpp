// Runs SQL on a SQLite file, encrypted when a key is set, through one connection per thread. A
// call gets its thread's connection from the pool or opens one, and run() then prepares or reuses
// the statement, binds, steps and resets it. The table, select, update and delete builders check
// names as plain identifiers and hand values over as bound parameters. Failures of SQL calls go to
// the error trace. One mutex guards the settings and another the pool's map; neither is held while
// statements are stepped. The macro must precede sqlite3.h, which declares the key functions only
// with it.
#define SQLITE_HAS_CODEC 1
#include "db/Database.h"

#include "tcrypto/unique_fd.h"

#include <sqlite3.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace cdrc::db {

namespace {

// A quote inside the name is not doubled, so a name must have passed IsPlainIdentifier before it
// comes here.
std::string Quote(std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    quoted += name;
    quoted += '"';
    return quoted;
}

const char* TypeName(ColumnType type) {
    switch (type) {
    case ColumnType::kInteger: return "INTEGER";
    case ColumnType::kText: return "TEXT";
    case ColumnType::kBlob: return "BLOB";
    }
    return "BLOB";
}

// The leading space lets the word be appended directly; kNone adds nothing and leaves SQLite's
// default order.
const char* OrderWord(Order order) {
    switch (order) {
    case Order::kAsc: return " ASC";
    case Order::kDesc: return " DESC";
    case Order::kNone: break;
    }
    return "";
}

// The column as CREATE TABLE declares it; `withConstraints` false for ALTER
// TABLE ADD COLUMN, which cannot add a PRIMARY KEY or UNIQUE column.
std::string ColumnDefinition(const ColumnSchema& c, bool withConstraints) {
    std::string def = Quote(c.name) + " " + TypeName(c.type);
    if (!withConstraints) return def;
    if (c.constraint.primaryKey) {
        def += " PRIMARY KEY";
        // SQLite's grammar wants the order word between PRIMARY KEY and AUTOINCREMENT, as in "id"
        // INTEGER PRIMARY KEY ASC AUTOINCREMENT.
        def += OrderWord(c.constraint.primaryKeyOrder);
        if (c.constraint.autoIncrement) def += " AUTOINCREMENT";
    }
    if (c.constraint.unique) def += " UNIQUE";
    return def;
}

// A database file that does not exist yet is created empty and owner-only
// before SQLite opens it: SQLite would create it readable by everybody, and
// gives its journal and WAL files the database file's rights. An existing
// file (or a link) is left as it is.
void CreateOwnerOnly(const std::string& path) {
    // These names are not plain paths to SQLite; creating a file under them would leave a stray
    // one behind.
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    // O_EXCL makes the call fail when the name is taken, which is how an existing file stays
    // untouched. The result is not looked at: if the file cannot be made, opening it through
    // SQLite reports the reason.
    const tcrypto::unique_fd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

std::string Lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

}  // namespace

// Expects a primary result code, so extended codes are masked with 0xff before they are reported:
// 2067 & 0xff = 19, "Constraint". A code not listed gives "OK", as 0 does.
const char* ErrorCodeName(int code) {
    switch (code) {
    case 1: return "Error";
    case 2: return "Internal";
    case 3: return "Permission";
    case 4: return "Abort";
    case 5: return "Busy";
    case 6: return "Locked";
    case 7: return "NoMemory";
    case 8: return "Readonly";
    case 9: return "Interrupt";
    case 10: return "IOError";
    case 11: return "Corrupt";
    case 12: return "NotFound";
    case 13: return "Full";
    case 14: return "CantOpen";
    case 15: return "Protocol";
    case 16: return "Empty";
    case 17: return "Schema";
    case 18: return "Exceed";
    case 19: return "Constraint";
    case 20: return "Mismatch";
    case 21: return "Misuse";
    case 22: return "NoLargeFileSupport";
    case 23: return "Authorization";
    case 24: return "Format";
    case 25: return "Range";
    case 26: return "NotADatabase";
    case 27: return "Notice";
    case 28: return "Warning";
    case 100: return "Row";
    case 101: return "Done";
    case 1000: return "ZstdError";
    default: return "OK";
    }
}

// What one thread needs to talk to the database: the handle, the statements prepared on it by
// their exact SQL text, and the nesting depth of its transactions. It is used by its own thread,
// so these fields need no lock.
struct Database::Connection {
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        // Set while run() steps the statement, so that a nested run of the same text does not
        // reset it under the outer loop.
        bool busy = false;
    };

    sqlite3* handle = nullptr;
    // An unordered_map keeps its elements in place when it grows, so run() can hold a pointer to
    // an entry while nested calls add others.
    std::unordered_map<std::string, Cached> statements;
    int depth = 0;  // open transaction levels of this connection

    ~Connection() {
        // Statements go before the handle they were prepared on. A handle that was never opened is
        // null, which sqlite3_close_v2 accepts.
        for (auto& entry : statements) sqlite3_finalize(entry.second.stmt);
        sqlite3_close_v2(handle);
    }
};

// Owned through a shared_ptr by the Database; threads hold it weakly, so a thread that ends after
// the Database was destroyed finds nothing to close.
struct Database::ConnectionPool {
    std::mutex mutex;
    std::unordered_map<std::thread::id, std::unique_ptr<Connection>> connections;

    // The thread's connection, out of the pool; closed by the caller outside the lock.
    std::unique_ptr<Connection> Take(std::thread::id thread) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = connections.find(thread);
        if (it == connections.end()) return nullptr;
        std::unique_ptr<Connection> taken = std::move(it->second);
        connections.erase(it);
        return taken;
    }
};

namespace {

// The pools this thread holds a connection in; each gets the thread's
// connection closed when the thread ends.
class ThreadConnections {
public:
    ~ThreadConnections() {
        for (const auto& entry : entries_) entry.release();
    }

    void Register(const std::weak_ptr<void>& pool, std::function<void()> release) {
        // Drops the entries of databases that are gone, so the list of a long-lived thread does
        // not grow with each database it has used.
        std::erase_if(entries_, [](const Entry& entry) { return entry.pool.expired(); });
        const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
            // Weak pointers have no equality; two of them share an owner when neither orders
            // before the other. A thread that opens again after close() is thus not listed twice.
            return !entry.pool.owner_before(pool) && !pool.owner_before(entry.pool);
        });
        if (!known) entries_.push_back({pool, std::move(release)});
    }

private:
    struct Entry {
        std::weak_ptr<void> pool;
        std::function<void()> release;
    };
    std::vector<Entry> entries_;
};

thread_local ThreadConnections t_threadConnections;

}  // namespace

Database::Database(const QString& path)
    : path_(path), pathUtf8_(path.toStdString()), pool_(std::make_shared<ConnectionPool>()) {}

Database::~Database() { close(); }

// Takes effect for connections opened afterwards; those already in the pool keep the key they were
// opened with. A page size of 0 or less selects the default.
void Database::setCipherKey(const QByteArray& key, int pageSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = key;
    pageSize_ = pageSize > 0 ? pageSize : kDefaultPageSize;
}

void Database::setErrorTrace(ErrorTrace trace) {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_ = std::move(trace);
}

void Database::removeErrorTrace() { setErrorTrace(nullptr); }

// Takes the connections of all threads out under the lock and closes them after it is released.
// Pointers handed out by connection() end here, so no other thread may be inside a database call.
// The next use opens a new connection.
void Database::close() {
    std::unordered_map<std::thread::id, std::unique_ptr<Connection>> closing;
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        closing.swap(pool_->connections);
    }
    closing.clear();
}

size_t Database::openConnectionCount() {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    return pool_->connections.size();
}

bool Database::canOpen() { return connection() != nullptr; }

// Looks the connection up without opening one, because opening could create a new file at the
// path. No value means that this thread has no connection or that SQLite could not tell.
std::optional<bool> Database::stillAtItsPath(const char* schema) {
    Connection* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        auto it = pool_->connections.find(std::this_thread::get_id());
        if (it != pool_->connections.end()) c = it->second.get();
    }
    if (c == nullptr) return std::nullopt;
    int moved = 0;
    if (sqlite3_file_control(c->handle, schema, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return std::nullopt;
    return moved == 0;
}

bool Database::InitializeEmptyFile(const QString& path, const QByteArray& key, int pageSize) {
    const std::string name = path.toUtf8().toStdString();
    sqlite3* handle = nullptr;
    // Never made here: the caller's file, or nothing.
    bool done =
        sqlite3_open_v2(name.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
    // The key comes first, then the page size, and both before the first page is touched; with an
    // empty key the page size is not used.
    if (done && !key.isEmpty()) {
        const std::string pragma = "PRAGMA cipher_page_size = " + std::to_string(pageSize);
        done = sqlite3_key_v2(handle, "main", key.constData(), key.size()) == SQLITE_OK &&
               sqlite3_exec(handle, pragma.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Without a journal the change to write-ahead-log mode writes the first
    // page straight into the file; in that mode the log is opened only by
    // the next reader, which this connection never is.
    const auto modeIs = [&](const char* sql, const char* expected) {
        sqlite3_stmt* statement = nullptr;
        bool is = sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
                  sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr &&
                  Lower(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) == expected;
        sqlite3_finalize(statement);
        return is;
    };
    done = done && modeIs("PRAGMA journal_mode = OFF", "off") && modeIs("PRAGMA journal_mode = WAL", "wal");
    // The close stands first in the expression so that it also runs after an earlier failure.
    // Plain sqlite3_close refuses while a statement is open, which would turn the result to false.
    done = sqlite3_close(handle) == SQLITE_OK && done;
    return done;
}

// The trace is copied under the lock and called outside it, so it may itself replace the trace or
// use the database without a deadlock.
void Database::report(int code, const std::string& message, std::string_view sql) {
    ErrorTrace trace;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        trace = trace_;
    }
    if (!trace) return;
    DbError e;
    e.code = code;
    e.message = message;
    e.path = path_;
    e.sql = std::string(sql);
    trace(e);
}

// Returns false so that a caller can report bad arguments and leave in one statement; nothing has
// reached SQLite by then.
bool Database::misuse(const char* message, std::string_view sql) {
    report(SQLITE_MISUSE, message, sql);
    return false;
}

// The pool keeps ownership. The pointer is for the calling thread and lasts until close() or the
// end of that thread.
Database::Connection* Database::connection() {
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        auto it = pool_->connections.find(std::this_thread::get_id());
        if (it != pool_->connections.end()) return it->second.get();
    }
    return openConnection();
}

Database::Connection* Database::openConnection() {
    QByteArray key;
    int pageSize = kDefaultPageSize;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        key = key_;
        pageSize = pageSize_;
    }
    CreateOwnerOnly(pathUtf8_);
    // Until it moves into the pool, the unique_ptr closes the half-set-up connection on each early
    // return.
    auto c = std::make_unique<Connection>();
    // Without SQLite's own mutex a connection must not be used by two threads at once; the pool's
    // one-per-thread rule provides for that.
    int rc = sqlite3_open_v2(pathUtf8_.c_str(), &c->handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle that carries the message; without one, the
        // text comes from the code alone.
        report(rc & 0xff, c->handle ? sqlite3_errmsg(c->handle) : sqlite3_errstr(rc), {});
        return nullptr;
    }
    if (!key.isEmpty()) {
        rc = sqlite3_key_v2(c->handle, "main", key.constData(), key.size());
        if (rc != SQLITE_OK) {
            report(rc & 0xff, sqlite3_errmsg(c->handle), {});
            return nullptr;
        }
        // The page size is a number of our own, not data: formatting it is safe.
        std::string pragma = "PRAGMA cipher_page_size = " + std::to_string(pageSize);
        if (!execPlain(c.get(), pragma.c_str())) return nullptr;
    }
    // Set before the first access to the file, so that a lock held by another connection can be
    // waited for and need not fail the opening.
    sqlite3_busy_timeout(c->handle, kBusyTimeoutMs);
    // Decrypted pages stay in the connection's cache; with SQLite's default of
    // 2 MiB a scan of a larger table would decrypt every page again on each read.
    std::string cache = "PRAGMA cache_size = -" + std::to_string(kCacheSizeKiB);
    if (!execPlain(c.get(), cache.c_str())) return nullptr;
    // The first read of the file: a wrong key or a file that is no database fails here.
    if (!execPlain(c.get(), "PRAGMA journal_mode = WAL")) return nullptr;

    // Taken before the move empties c; the object itself stays where it is.
    Connection* raw = c.get();
    const std::thread::id thread = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        pool_->connections[thread] = std::move(c);
    }
    std::weak_ptr<ConnectionPool> pool = pool_;
    t_threadConnections.Register(pool, [pool, thread] {
        // The connection returned by Take is destroyed after Take has released the pool's lock, so
        // the closing does not hold up other threads.
        if (auto alive = pool.lock()) alive->Take(thread);
    });
    return raw;
}

// Works on the given connection without the pool or the statement cache, which lets
// openConnection() use it before the connection is registered.
bool Database::execPlain(Connection* c, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(c->handle, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return true;
    // Copied before the next line frees SQLite's buffer; freeing a null message does nothing.
    std::string text = message ? message : sqlite3_errmsg(c->handle);
    sqlite3_free(message);
    report(rc & 0xff, text, sql);
    return false;
}

// True once the statement has run to its end. Rows reach onRow as they are stepped, so a later
// failure can follow rows already delivered, and the caller must then discard them.
bool Database::run(std::string_view sql, const Binder& bind, const RowReader& onRow) {
    Connection* c = connection();
    if (!c) return false;

    std::string key(sql);
    Connection::Cached* cached = nullptr;
    sqlite3_stmt* stmt = nullptr;
    auto it = c->statements.find(key);
    if (it != c->statements.end() && !it->second.busy) {
        cached = &it->second;
        stmt = cached->stmt;
    } else {
        // Compiles the first statement of the text; anything after it is not run.
        int rc = sqlite3_prepare_v2(c->handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
        if (rc != SQLITE_OK) {
            report(rc & 0xff, sqlite3_errmsg(c->handle), sql);
            return false;
        }
        if (!stmt) return true;  // only white space or a comment
        // A statement already running on this thread (a nested use of the
        // same text) gets a private copy that is finalized afterwards.
        if (it == c->statements.end())
            cached = &c->statements.emplace(key, Connection::Cached{stmt, false}).first->second;
    }
    if (cached) cached->busy = true;

    // Runs on every way out, also when the binder or the row reader throws. A statement that is
    // not reset keeps its read transaction open, and old bindings would carry over into the next
    // use.
    struct Finish {
        sqlite3_stmt* stmt;
        Connection::Cached* cached;
        ~Finish() {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            if (cached) {
                cached->busy = false;
            } else {
                sqlite3_finalize(stmt);
            }
        }
    } finish{stmt, cached};

    Statement s(stmt);
    if (bind) bind(s);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (onRow) onRow(s);
    }
    if (rc != SQLITE_DONE) {
        // The message is read before Finish resets the statement.
        report(rc & 0xff, sqlite3_errmsg(c->handle), sql);
        return false;
    }
    return true;
}

// Nested calls become savepoints: the outermost runs at depth 0 with BEGIN, a call inside its body
// at depth 1 with cdrc_savepoint_1. The start mode counts for the outermost level alone. False
// from the body rolls its level back; an exception does the same and is passed on.
bool Database::runTransaction(const std::function<bool(Database&)>& body, Start start) {
    Connection* c = connection();
    if (!c) return false;
    const int depth = c->depth;
    const std::string savepoint = "cdrc_savepoint_" + std::to_string(depth);
    // The outermost level takes the write lock at once unless asked not to: a
    // deferred transaction that reads first could not upgrade while another
    // thread writes.
    const char* begin = start == Start::kDeferred ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE";
    if (!execPlain(c, depth == 0 ? begin : ("SAVEPOINT " + savepoint).c_str())) return false;
    // Raised after the begin has succeeded, so a failed begin leaves the depth as it was.
    c->depth = depth + 1;

    auto rollback = [&] {
        if (sqlite3_get_autocommit(c->handle)) return;  // SQLite ended the transaction itself
        if (depth == 0) {
            execPlain(c, "ROLLBACK");
        } else {
            execPlain(c, ("ROLLBACK TO " + savepoint).c_str());
            // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; RELEASE
            // takes it off.
            execPlain(c, ("RELEASE " + savepoint).c_str());
        }
    };

    bool ok = false;
    try {
        ok = body(*this);
    } catch (...) {
        // The depth must be restored before the exception leaves, or the next outermost
        // transaction would start as a savepoint.
        c->depth = depth;
        rollback();
        throw;
    }
    c->depth = depth;
    if (ok) {
        if (sqlite3_get_autocommit(c->handle)) {
            ok = false;  // a failed statement already rolled everything back
        } else {
            // Releasing a nested savepoint only hands its changes to the enclosing level; they
            // last if the outermost COMMIT succeeds.
            ok = execPlain(c, depth == 0 ? "COMMIT" : ("RELEASE " + savepoint).c_str());
        }
    }
    // Also covers a COMMIT that failed, for instance as busy, and left the transaction open.
    if (!ok) rollback();
    return ok;
}

// Asks SQLite and not the depth, so a transaction that SQLite ended by itself no longer counts. A
// thread without a connection gets false and none is opened.
bool Database::isInTransaction() {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    auto it = pool_->connections.find(std::this_thread::get_id());
    return it != pool_->connections.end() && !sqlite3_get_autocommit(it->second->handle);
}

bool Database::execute(std::string_view sql, const std::vector<Value>& values) {
    return run(
        sql,
        [&](Statement& s) {
            // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
            for (size_t i = 0; i < values.size(); ++i) s.Bind(static_cast<int>(i) + 1, values[i]);
        },
        nullptr);
}

// Keeps failure and emptiness apart: no value when the statement failed, an empty list when it
// gave no rows. Rows read before a failure are dropped.
std::optional<std::vector<std::vector<Value>>> Database::query(std::string_view sql, const std::vector<Value>& values) {
    std::vector<std::vector<Value>> rows;
    bool ok = run(
        sql,
        [&](Statement& s) {
            for (size_t i = 0; i < values.size(); ++i) s.Bind(static_cast<int>(i) + 1, values[i]);
        },
        [&](const Statement& s) {
            std::vector<Value> row;
            const int n = s.ColumnCount();
            row.reserve(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) row.push_back(s.ColumnValue(i));
            rows.push_back(std::move(row));
        });
    if (!ok) return std::nullopt;
    return rows;
}

// A failed lookup also gives false, so false does not prove that the table is absent.
bool Database::tableExists(std::string_view table) {
    auto rows = query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {Value(table)});
    return rows && !rows->empty();
}

// Creates the table, or adds the columns an existing one lacks, then the indexes. Names are
// checked before the transaction begins, and a failure inside it undoes the whole change. Columns
// already there keep their type and constraints, and extra ones stay.
bool Database::createTable(std::string_view table, const TableSchema& schema) {
    if (!IsPlainIdentifier(table)) return misuse("invalid table name");
    for (const ColumnSchema& c : schema.columns) {
        if (!IsPlainIdentifier(c.name)) return misuse("invalid column name");
    }
    for (const IndexSchema& i : schema.indexes) {
        if (!IsPlainIdentifier(i.suffix) || !IsPlainIdentifier(i.column)) return misuse("invalid index name");
    }
    const std::string quotedTable = Quote(table);
    return runTransaction([&](Database&) {
        auto found = query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {Value(table)});
        if (!found) return false;
        if (found->empty()) {
            std::string sql = "CREATE TABLE IF NOT EXISTS " + quotedTable + "(";
            for (size_t i = 0; i < schema.columns.size(); ++i) {
                if (i > 0) sql += ", ";
                sql += ColumnDefinition(schema.columns[i], true);
            }
            sql += ")";
            if (!execute(sql)) return false;
        } else {
            auto info = query("PRAGMA table_info(" + quotedTable + ")");
            if (!info) return false;
            std::set<std::string> existing;
            for (const auto& row : *info) {
                // The second column of table_info is the column's name. It is compared in lower
                // case because SQLite ignores case in column names, and adding "ID" beside "id"
                // would fail.
                if (row.size() > 1) existing.insert(Lower(row[1].bytes()));
            }
            for (const ColumnSchema& c : schema.columns) {
                if (existing.count(Lower(c.name))) continue;
                // The definition has no default, so rows already in the table hold NULL in the new
                // column.
                if (!execute("ALTER TABLE " + quotedTable + " ADD COLUMN " + ColumnDefinition(c, false))) return false;
            }
        }
        for (const IndexSchema& i : schema.indexes) {
            // IF NOT EXISTS goes by the name alone: an index with a changed column or order needs
            // a new suffix to reach databases that already have the old one.
            std::string sql = "CREATE INDEX IF NOT EXISTS " + Quote(std::string(table) + i.suffix) + " ON " +
                              quotedTable + "(" + Quote(i.column) + OrderWord(i.order) + ")";
            if (!execute(sql)) return false;
        }
        return true;
    });
}

// Gives an empty text for a bad name or an empty column list. Columns a and b of table t give
// INSERT INTO "t"("a", "b") VALUES(?, ?), so values must be bound in the order of the columns.
// With replace, a row that conflicts on a unique key is deleted first.
std::string Database::InsertSql(std::string_view table, const std::vector<std::string>& columns, bool replace) {
    if (!IsPlainIdentifier(table) || columns.empty()) return {};
    std::string sql = replace ? "INSERT OR REPLACE INTO " : "INSERT INTO ";
    sql += Quote(table) + "(";
    std::string marks;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!IsPlainIdentifier(columns[i])) return {};
        if (i > 0) {
            sql += ", ";
            marks += ", ";
        }
        sql += Quote(columns[i]);
        marks += "?";
    }
    return sql + ") VALUES(" + marks + ")";
}

bool Database::runSelect(std::string_view table, const std::vector<std::string>& columns, const Select& select,
                         const RowReader& onRow) {
    if (!IsPlainIdentifier(table) || columns.empty() || !select.where.valid()) {
        return misuse("invalid table, column or condition");
    }
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!IsPlainIdentifier(columns[i])) return misuse("invalid column name");
        if (i > 0) sql += ", ";
        sql += Quote(columns[i]);
    }
    sql += " FROM " + Quote(table);
    if (!select.where.empty()) sql += " WHERE " + select.where.sql();
    for (size_t i = 0; i < select.orderTerms.size(); ++i) {
        const OrderTerm& term = select.orderTerms[i];
        if (!IsPlainIdentifier(term.column)) return misuse("invalid order column");
        sql += i == 0 ? " ORDER BY " : ", ";
        sql += Quote(term.column) + OrderWord(term.order);
    }
    // Values follow the order of the question marks in the text: the condition's first, then
    // limit, then offset.
    std::vector<Value> values = select.where.values();
    if (select.limit || select.offset) {
        sql += " LIMIT ?";
        // SQLite takes OFFSET only after a LIMIT, and a negative limit means none: an offset of 20
        // alone gives LIMIT -1 OFFSET 20.
        values.emplace_back(select.limit.value_or(-1));
        if (select.offset) {
            sql += " OFFSET ?";
            values.emplace_back(*select.offset);
        }
    }
    return run(
        sql,
        [&](Statement& s) {
            for (size_t i = 0; i < values.size(); ++i) s.Bind(static_cast<int>(i) + 1, values[i]);
        },
        onRow);
}

// An empty condition updates every row, while an invalid one is refused, so a badly built
// condition cannot widen the update to the whole table.
bool Database::updateRows(std::string_view table, const std::vector<Assignment>& set, const Expr& where) {
    if (!IsPlainIdentifier(table) || set.empty() || !where.valid()) return misuse("invalid update");
    std::string sql = "UPDATE " + Quote(table) + " SET ";
    std::vector<Value> values;
    for (size_t i = 0; i < set.size(); ++i) {
        if (!IsPlainIdentifier(set[i].column)) return misuse("invalid column name");
        if (i > 0) sql += ", ";
        sql += Quote(set[i].column) + " = ?";
        values.push_back(set[i].value);
    }
    if (!where.empty()) {
        sql += " WHERE " + where.sql();
        // The condition's values come after the assigned ones, as their marks do in the text: with
        // two assignments the first condition value is parameter 3.
        values.insert(values.end(), where.values().begin(), where.values().end());
    }
    return execute(sql, values);
}

// As with updates, an empty condition means all rows and an invalid one is refused.
bool Database::deleteObjects(std::string_view table, const Expr& where) {
    if (!IsPlainIdentifier(table) || !where.valid()) return misuse("invalid delete");
    std::string sql = "DELETE FROM " + Quote(table);
    if (!where.empty()) sql += " WHERE " + where.sql();
    return execute(sql, where.values());
}

// Counts the rows of the last INSERT, UPDATE or DELETE on this thread's connection, so it must be
// asked on the thread that ran the statement and before another change there.
int64_t Database::changes() {
    Connection* c = connection();
    return c ? sqlite3_changes(c->handle) : 0;
}

}  // namespace cdrc::db
