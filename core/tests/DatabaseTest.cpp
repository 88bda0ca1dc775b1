/*
 * Exercises the database layer against real files in a temporary directory: encryption, value
 * round trips, filters, error reports, transactions, threads and the identity of the open file. A
 * small record type supplies the table most tests use. The usual course is to set a key if the
 * case has one, create the table, insert with the id column left out, and read back through
 * objects or a count. Failures come back as false or an empty optional, and tests that need the
 * details attach an error collector before the failing calls. Threaded tests share one Database
 * object and use promises or joins where the order matters.
 */
#include "db/Database.h"

#include "DbTestHelpers.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using cdrc::db::Blob;
using cdrc::db::Col;
using cdrc::db::Database;
using cdrc::db::DbError;
using cdrc::db::Select;
using cdrc::db::Value;
using cdrc::testsupport::TempDir;

namespace {

// A record of the tests' own, so that the layer is exercised apart from the
// system's tables.
struct Note {
    // MakeNote leaves this at 0 and SQLite assigns the value on insert, so ids in a new table rise
    // in insertion order. Tests that order by id rely on that.
    uint64_t id = 0;
    std::string text;
    Blob data;
    uint32_t n = 0;

    // The static is built on first use, and C++ guarantees that this happens once even when
    // several test threads arrive together. The column names also occur in hand-written SQL below,
    // so a rename has to be made in both places.
    static const cdrc::db::Binding<Note>& getObjectRelationBinding() {
        static const cdrc::db::Binding<Note> binding(
            {
                cdrc::db::MakeColumn("id", &Note::id, cdrc::db::PrimaryKeyAscAutoIncrement()),
                cdrc::db::MakeColumn("text", &Note::text),
                cdrc::db::MakeColumn("data", &Note::data),
                cdrc::db::MakeColumn("n", &Note::n),
            },
            {});
        return binding;
    }
    static const cdrc::db::Fields<Note>& allFields() { return getObjectRelationBinding().allFields(); }
};

// Records with id 0 are written without the id column, as the system does.
const cdrc::db::Fields<Note>& NoteFieldsWithoutId() {
    // Static because the function returns a reference, which must outlive the call, and because
    // threads may make their first insert at the same moment.
    static const cdrc::db::Fields<Note> fields = Note::getObjectRelationBinding().fieldsWithout("id");
    return fields;
}

Note MakeNote(std::string text, uint32_t n = 0) {
    Note note;
    note.text = std::move(text);
    note.n = n;
    return note;
}

// Collects the errors a database reports, from any thread.
class ErrorLog {
public:
    // The callback writes into this very log, not a copy, and takes the mutex because worker
    // threads can report errors while the test thread reads them.
    void attach(Database& db) {
        db.setErrorTrace([this](const DbError& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.push_back(e);
        });
    }
    // Returns a copy made under the lock, so a caller can walk the list without holding the mutex;
    // errors reported later do not show up in it.
    std::vector<DbError> errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<DbError> errors_;
};

const QByteArray kKey("correct horse battery staple");

// A failed query gives -1, which no real count can equal, so a comparison with an expected count
// also catches the failure.
int64_t CountNotes(Database& db) {
    auto rows = db.query("SELECT COUNT(*) FROM note");
    return rows && !rows->empty() ? rows->front().front().toInt64() : -1;
}

// Google Test builds a new fixture for each test. A Database that is local to the test body is
// destroyed before the fixture, and so before dir.
class DatabaseTest : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it: members are initialised in
    // declaration order.
    QString path = dir.filePath("store.db");
};

// ---- encryption ---------------------------------------------------------

TEST_F(DatabaseTest, EncryptedFileHidesContentAndOpensInTheSqlcipherShell) {
    {
        // The inner scope destroys the database before the raw bytes are read. Closing the last
        // connection moves the write-ahead log into the main file, so the row is then in the file
        // being examined.
        Database db(path);
        db.setCipherKey(kKey);
        ASSERT_TRUE(db.createTable<Note>("note"));
        ASSERT_TRUE(
            db.insertObjects("note", std::vector<Note>{MakeNote("visible-marker-text", 7)}, NoteFieldsWithoutId()));
    }
    const QByteArray raw = cdrc::testsupport::ReadFile(path);
    ASSERT_FALSE(raw.isEmpty());
    // An unencrypted SQLite file begins with this text; SQLCipher keeps a random salt in those
    // first 16 bytes instead.
    EXPECT_FALSE(raw.startsWith("SQLite format 3"));
    EXPECT_EQ(raw.indexOf("visible-marker-text"), -1);
    EXPECT_EQ(raw.size() % 4096, 0) << "pages are 4096 bytes";

    // A separate program reads the file, so agreement here does not rest on the layer's own code.
    // The key and then the page size have to be set before the first statement that touches a
    // page. The query joins both columns into one cell, giving visible-marker-text|7.
    auto shell =
        cdrc::dbtest::RunSqlcipher(path,
                                   "PRAGMA key = 'correct horse battery staple';\nPRAGMA cipher_page_size = 4096;\n"
                                   "SELECT text || '|' || n FROM note;\n");
    EXPECT_EQ(shell.out.trimmed(), "visible-marker-text|7") << shell.err.toStdString();

    // The page size is part of the format: the shell's default cannot read it.
    auto wrongPage =
        cdrc::dbtest::RunSqlcipher(path, "PRAGMA key = 'correct horse battery staple';\nSELECT text FROM note;\n");
    EXPECT_FALSE(wrongPage.out.contains("visible-marker-text"));
}

TEST_F(DatabaseTest, FileWrittenByTheSqlcipherShellOpensWithTheSameKey) {
    auto shell =
        cdrc::dbtest::RunSqlcipher(path,
                                   "PRAGMA key = 'correct horse battery staple';\nPRAGMA cipher_page_size = 4096;\n"
                                   "CREATE TABLE note(id INTEGER PRIMARY KEY, text TEXT, data BLOB, n INTEGER);\n"
                                   "INSERT INTO note(text, data, n) VALUES('from shell', x'00ff', 3);\n");
    ASSERT_EQ(shell.exitCode, 0) << shell.err.toStdString();

    Database db(path);
    db.setCipherKey(kKey);
    auto rows = db.getAllObjects<Note>("note");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().text, "from shell");
    // The blob x'00ff' starts with a zero byte, so code that handled it as a C string would return
    // nothing.
    EXPECT_EQ(rows->front().data, (Blob{0x00, 0xff}));
    EXPECT_EQ(rows->front().n, 3u);
}

TEST_F(DatabaseTest, WrongOrMissingKeyFailsCleanlyWithNotADatabase) {
    {
        Database db(path);
        db.setCipherKey(kKey);
        ASSERT_TRUE(db.createTable<Note>("note"));
        ASSERT_TRUE(db.insertObjects("note", std::vector<Note>{MakeNote("secret")}, NoteFieldsWithoutId()));
    }
    // Each key gets its own Database and log, so every collected error belongs to that one
    // attempt.
    for (const QByteArray& key : {QByteArray("wrong key"), QByteArray()}) {
        SCOPED_TRACE(key.toStdString());
        Database db(path);
        db.setCipherKey(key);
        ErrorLog log;
        log.attach(db);
        // Four different routes into the file are tried: a probe, a read, a schema change and a
        // transaction. The transaction body would return true, so a false result can only come
        // from the layer failing to run or commit it.
        EXPECT_FALSE(db.canOpen());
        EXPECT_FALSE(db.getAllObjects<Note>("note").has_value());
        EXPECT_FALSE(db.createTable<Note>("note"));
        EXPECT_FALSE(db.runTransaction([](Database&) { return true; }));
        const auto errors = log.errors();
        ASSERT_FALSE(errors.empty());
        for (const DbError& e : errors) {
            // This is SQLite's NOTADB result. A page decrypted with the wrong key has no valid
            // header, which looks the same as a file that never was a database.
            EXPECT_EQ(e.code, 26) << e.message;
            EXPECT_STREQ(cdrc::db::ErrorCodeName(e.code), "NotADatabase");
            EXPECT_EQ(e.path, path);
            EXPECT_EQ(e.sql.find("correct horse"), std::string::npos);
        }
    }
    // The right key still reads it afterwards.
    Database db(path);
    db.setCipherKey(kKey);
    auto rows = db.getAllObjects<Note>("note");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().text, "secret");
}

// ---- values ---------------------------------------------------------------

TEST_F(DatabaseTest, ValuesRoundTripByteExactAndNullReadsAsZeroOrEmpty) {
    Database db(path);
    ASSERT_TRUE(db.createTable<Note>("note"));

    struct Case {
        std::string text;
        Blob data;
    };
    // The first text starts with a NUL and holds bytes that are not UTF-8. Its explicit length of
    // 7 counts three escaped bytes, a space and three letters; without it the string would end at
    // the NUL and be empty. The third would break out of its quotes if values were pasted into the
    // SQL.
    const std::vector<Case> cases = {
        {std::string("\x00\xff\xfe raw", 7), Blob{}},
        {"\xe4\xb8\xad\xe6\x96\x87", Blob{0x00}},
        {"x'); DROP TABLE note; --", Blob{1, 2, 3}},
        {"", Blob(1000, 0xab)},
    };
    for (const Case& c : cases) {
        // 4294967295 does not fit a signed 32-bit integer, so a path that narrowed the value on
        // the way in or out would change it.
        Note note = MakeNote(c.text, std::numeric_limits<uint32_t>::max());
        note.data = c.data;
        ASSERT_TRUE(db.insertObjects("note", std::vector<Note>{note}, NoteFieldsWithoutId()));
        // Rows from earlier cases stay in the table, so the filter on the text, which differs in
        // every case, is what brings the result down to one row.
        auto found = db.getAllObjects<Note>("note", Col("text") == Value::Text(c.text));
        ASSERT_TRUE(found.has_value());
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(found->front().text, c.text);
        EXPECT_EQ(found->front().data, c.data);
        EXPECT_EQ(found->front().n, std::numeric_limits<uint32_t>::max());
    }
    EXPECT_TRUE(db.tableExists("note"));

    // The loop has used ids 1 to 4, so 100 is free. Raw SQL is needed here because a Note has no
    // way to express NULL in its fields.
    ASSERT_TRUE(db.execute("INSERT INTO note(id, text, data, n) VALUES(?, NULL, NULL, NULL)", {Value(100)}));
    auto nullRow = db.getAllObjects<Note>("note", Col("id") == Value(100));
    ASSERT_TRUE(nullRow && nullRow->size() == 1u);
    EXPECT_EQ(nullRow->front().text, "");
    EXPECT_TRUE(nullRow->front().data.empty());
    EXPECT_EQ(nullRow->front().n, 0u);
}

TEST_F(DatabaseTest, SelectFiltersOrdersAndLimitsWithBoundValues) {
    Database db(path);
    ASSERT_TRUE(db.createTable<Note>("note"));
    ASSERT_TRUE(db.insertObjects(
        "note", std::vector<Note>{MakeNote("a", 3), MakeNote("b", 1), MakeNote("c", 2), MakeNote("d", 5)},
        NoteFieldsWithoutId()));
    // The limit on n drops d (5) and the text condition drops c, leaving a (3) and b (1), with the
    // larger n first.
    auto rows = db.getAllObjects<Note>(
        "note", Select(Col("n") < Value(5) && Col("text") != Value("c")).orderBy("n", cdrc::db::Order::kDesc));
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].text, "a");
    EXPECT_EQ((*rows)[1].text, "b");

    // In id order the rows are a, b, c, d; skipping one and taking two gives b and c.
    auto page = db.getAllObjects<Note>("note", Select().orderBy("id").limitTo(2).offsetBy(1));
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].text, "b");
    EXPECT_EQ((*page)[1].text, "c");

    // Matches a (3) and d (5), hence two changes. Both rows then carry z, so the delete removes
    // them and leaves b and c. The change count is read before another statement can replace it.
    ASSERT_TRUE(db.updateRows("note", {{"text", Value("z")}}, Col("n") >= Value(3)));
    EXPECT_EQ(db.changes(), 2);
    ASSERT_TRUE(db.deleteObjects("note", Col("text") == Value("z")));
    EXPECT_EQ(CountNotes(db), 2);
}

TEST_F(DatabaseTest, NamesThatAreNotPlainIdentifiersAreRefused) {
    Database db(path);
    ErrorLog log;
    log.attach(db);
    ASSERT_TRUE(db.createTable<Note>("note"));
    // SQL parameters can stand for values but not for names, so a bad name has to be refused
    // before it becomes part of a statement. The calls put one in a filter column, a table to
    // delete from, a column to update and a table to create.
    EXPECT_FALSE(db.getAllObjects<Note>("note", Col("n\" OR 1=1 --") == Value(1)).has_value());
    EXPECT_FALSE(db.deleteObjects("note; DROP TABLE note"));
    EXPECT_FALSE(db.updateRows("note", {{"text = 'x', n", Value(1)}}));
    EXPECT_FALSE(db.createTable<Note>("bad name"));
    // One error per refused call, each with SQLite's misuse code. The valid createTable above must
    // add nothing to the log.
    ASSERT_EQ(log.errors().size(), 4u);
    for (const DbError& e : log.errors()) EXPECT_EQ(e.code, 21);
    EXPECT_TRUE(db.tableExists("note"));
}

TEST_F(DatabaseTest, ErrorTraceCarriesCodeMessageAndSqlWithoutValues) {
    Database db(path);
    ErrorLog log;
    log.attach(db);
    ASSERT_TRUE(db.execute("CREATE TABLE u(k TEXT UNIQUE)"));
    ASSERT_TRUE(db.execute("INSERT INTO u(k) VALUES(?)", {Value("secret-value")}));
    // The same value again breaks the UNIQUE constraint; the failure is reported to the log and
    // also returned as false.
    EXPECT_FALSE(db.execute("INSERT INTO u(k) VALUES(?)", {Value("secret-value")}));
    EXPECT_FALSE(db.query("SELECT nothing FROM missing").has_value());
    const auto errors = log.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].code, 19);
    EXPECT_STREQ(cdrc::db::ErrorCodeName(errors[0].code), "Constraint");
    // The reported statement still has its placeholder, so the bound text does not reach the log
    // through the SQL.
    EXPECT_EQ(errors[0].sql, "INSERT INTO u(k) VALUES(?)");
    EXPECT_NE(errors[0].message.find("UNIQUE"), std::string::npos);
    // The generic error code: the statement cannot even be prepared, because its table does not
    // exist.
    EXPECT_EQ(errors[1].code, 1);
    EXPECT_EQ(errors[1].sql, "SELECT nothing FROM missing");
    EXPECT_EQ(errors[1].path, path);
}

// Needs no fixture, since no file is opened. Codes without a name of their own, such as 29, 99 and
// -1, also map to OK, so the name alone cannot tell success from an unknown code; compare the
// number for that. 1000 is not one of SQLite's result codes.
TEST(DatabaseErrorNames, EveryNamedCodeAndTheRest) {
    const std::vector<std::pair<int, const char*>> cases = {
        {1, "Error"},
        {2, "Internal"},
        {3, "Permission"},
        {4, "Abort"},
        {5, "Busy"},
        {6, "Locked"},
        {7, "NoMemory"},
        {8, "Readonly"},
        {9, "Interrupt"},
        {10, "IOError"},
        {11, "Corrupt"},
        {12, "NotFound"},
        {13, "Full"},
        {14, "CantOpen"},
        {15, "Protocol"},
        {16, "Empty"},
        {17, "Schema"},
        {18, "Exceed"},
        {19, "Constraint"},
        {20, "Mismatch"},
        {21, "Misuse"},
        {22, "NoLargeFileSupport"},
        {23, "Authorization"},
        {24, "Format"},
        {25, "Range"},
        {26, "NotADatabase"},
        {27, "Notice"},
        {28, "Warning"},
        {100, "Row"},
        {101, "Done"},
        {1000, "ZstdError"},
        {0, "OK"},
        {29, "OK"},
        {99, "OK"},
        {-1, "OK"},
    };
    for (const auto& [code, name] : cases) EXPECT_STREQ(cdrc::db::ErrorCodeName(code), name) << code;
}

// ---- transactions ---------------------------------------------------------

TEST_F(DatabaseTest, TransactionCommitsOnTrueAndRollsBackOnFalseOrThrow) {
    Database db(path);
    ASSERT_TRUE(db.createTable<Note>("note"));
    // Takes the Database handed to the transaction body, so the insert goes through the same
    // object the body was given.
    auto insert = [](Database& d, const char* text) {
        return d.insertObjects("note", std::vector<Note>{MakeNote(text)}, NoteFieldsWithoutId());
    };

    EXPECT_TRUE(db.runTransaction([&](Database& d) { return insert(d, "kept"); }));
    EXPECT_FALSE(db.runTransaction([&](Database& d) {
        EXPECT_TRUE(d.isInTransaction());
        insert(d, "dropped");
        return false;
    }));
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void. The exception must reach the caller, with the row undone on the way.
    EXPECT_THROW(db.runTransaction([&](Database& d) -> bool {
        insert(d, "thrown");
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    // Had the throw left the transaction open, later statements on this thread would still be
    // running inside it.
    EXPECT_FALSE(db.isInTransaction());
    auto rows = db.getAllObjects<Note>("note");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().text, "kept");
}

TEST_F(DatabaseTest, NestedTransactionsRollBackOnlyTheirOwnPart) {
    Database db(path);
    ASSERT_TRUE(db.createTable<Note>("note"));
    auto insert = [](Database& d, const char* text) {
        return d.insertObjects("note", std::vector<Note>{MakeNote(text)}, NoteFieldsWithoutId());
    };

    // The first inner call undoes inner-failed and nothing else, so outer-1 survives and the outer
    // body can carry on. The second one commits together with its own nested call, which leaves
    // four rows in the order they were written.
    EXPECT_TRUE(db.runTransaction([&](Database& d) {
        insert(d, "outer-1");
        EXPECT_FALSE(d.runTransaction([&](Database& inner) {
            insert(inner, "inner-failed");
            return false;
        }));
        EXPECT_TRUE(d.runTransaction([&](Database& inner) {
            insert(inner, "inner-ok");
            return inner.runTransaction([&](Database& deepest) { return insert(deepest, "deepest"); });
        }));
        insert(d, "outer-2");
        return true;
    }));
    auto rows = db.getAllObjects<Note>("note", Select().orderBy("id"));
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> texts;
    for (const Note& n : *rows) texts.push_back(n.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"outer-1", "inner-ok", "deepest", "outer-2"}));

    // An outer rollback takes the committed savepoints with it.
    EXPECT_FALSE(db.runTransaction([&](Database& d) {
        EXPECT_TRUE(d.runTransaction([&](Database& inner) { return insert(inner, "lost"); }));
        return false;
    }));
    // Still the four rows of the first transaction: the inner success alone did not make its row
    // permanent.
    EXPECT_EQ(CountNotes(db), 4);
}

TEST_F(DatabaseTest, SeveralRecordsInsertAllOrNothing) {
    Database db(path);
    // Created by hand because the Note binding does not make text unique, and the test needs a
    // constraint that fails partway through a list.
    ASSERT_TRUE(db.execute("CREATE TABLE note(id INTEGER PRIMARY KEY, text TEXT UNIQUE, data BLOB, n INTEGER)"));
    // The first two records go in and the third repeats a. A count of 0 afterwards shows that the
    // call undid its own earlier inserts although the caller opened no transaction.
    EXPECT_FALSE(db.insertObjects("note", std::vector<Note>{MakeNote("a"), MakeNote("b"), MakeNote("a")},
                                  NoteFieldsWithoutId()));
    EXPECT_EQ(CountNotes(db), 0);
    // Inside a caller's transaction the failure leaves the caller to decide.
    EXPECT_TRUE(db.runTransaction([&](Database& d) {
        EXPECT_TRUE(d.insertObjects("note", std::vector<Note>{MakeNote("x")}, NoteFieldsWithoutId()));
        // Here y is inserted before x collides with the existing row. Only this call's work may be
        // undone: the outer body then returns true and commits, leaving x alone.
        EXPECT_FALSE(d.insertObjects("note", std::vector<Note>{MakeNote("y"), MakeNote("x")}, NoteFieldsWithoutId()));
        return true;
    }));
    auto rows = db.getAllObjects<Note>("note");
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ(rows->front().text, "x");
}

// ---- threads --------------------------------------------------------------

TEST_F(DatabaseTest, ReaderNeverSeesOrJoinsAnotherThreadsOpenTransaction) {
    Database db(path);
    db.setCipherKey(kKey);
    ASSERT_TRUE(db.createTable<Note>("note"));

    // The two promises fix the order: the row is inserted, the main thread looks, and only then
    // may the transaction commit. Without them the reader could run before the insert or after the
    // commit.
    std::promise<void> inserted;
    std::promise<void> checked;
    std::future<void> checkedFuture = checked.get_future();
    std::thread engine([&] {
        db.runTransaction([&](Database& d) {
            d.insertObjects("note", std::vector<Note>{MakeNote("uncommitted")}, NoteFieldsWithoutId());
            inserted.set_value();
            checkedFuture.wait();
            return true;
        });
    });
    inserted.get_future().wait();
    // The question is answered for the calling thread, which has begun nothing, even though the
    // engine thread is inside a transaction on the same object.
    EXPECT_FALSE(db.isInTransaction());
    // Sees the last committed state without waiting for the writer. On the writer's own connection
    // the count would be 1. Non-fatal checks matter here, because returning before the join would
    // destroy a running std::thread and end the process.
    EXPECT_EQ(CountNotes(db), 0);
    checked.set_value();
    engine.join();
    EXPECT_EQ(CountNotes(db), 1);
}

TEST_F(DatabaseTest, ReaderLoopAndWriterTransactionsNeverSeePartialBatchesOrLocks) {
    Database db(path);
    db.setCipherKey(kKey);
    ErrorLog log;
    log.attach(db);
    ASSERT_TRUE(db.createTable<Note>("note"));

    constexpr int kBatches = 60;
    constexpr int kBatchSize = 25;
    std::atomic<bool> done{false};
    std::thread engine([&] {
        for (int b = 0; b < kBatches; ++b) {
            std::vector<Note> batch;
            for (int i = 0; i < kBatchSize; ++i) batch.push_back(MakeNote("row", static_cast<uint32_t>(b)));
            db.runTransaction([&](Database& d) {
                // Split into single inserts so that a reader could catch a half-written batch.
                for (const Note& n : batch) {
                    // A failed insert returns false from the body, which rolls back the whole
                    // batch and not just the one row.
                    if (!d.insertObjects("note", std::vector<Note>{n}, NoteFieldsWithoutId())) return false;
                }
                return true;
            });
            // Every other batch is rolled back: its rows must never be seen.
            db.runTransaction([&](Database& d) {
                d.insertObjects("note", std::vector<Note>{MakeNote("rolled-back")}, NoteFieldsWithoutId());
                return false;
            });
        }
        done = true;
    });
    // A second writer on its own thread competes for the write lock.
    std::thread other([&] {
        // Touches only the data column of rows from batch 0, so it competes for the lock without
        // altering the row count or the texts that the reader checks.
        for (int i = 0; i < 40; ++i) {
            db.runTransaction([&](Database& d) {
                return d.updateRows("note", {{"data", Value(Blob{1})}}, Col("n") == Value(0));
            });
        }
    });

    int reads = 0;
    // Runs until the engine has finished, and for at least ten reads even if it finishes early.
    while (!done || reads < 10) {
        // Both figures come from a single statement and so from one snapshot. The comparison
        // yields 0 or 1 per row, so the sum counts the rolled-back rows. On an empty table SUM
        // gives NULL, which has to read as 0.
        auto rows = db.query("SELECT COUNT(*), SUM(text = 'rolled-back') FROM note");
        ASSERT_TRUE(rows.has_value());
        const int64_t count = rows->front()[0].toInt64();
        // Whole batches give multiples of 25, such as 75; a count of 76 would mean that an
        // unfinished batch was visible.
        EXPECT_EQ(count % kBatchSize, 0) << "a reader saw part of a transaction";
        EXPECT_EQ(rows->front()[1].toInt64(), 0);
        ++reads;
    }
    engine.join();
    other.join();
    // 60 batches of 25 make 1500 rows. The engine ignores what runTransaction returns, so a lost
    // batch would show up here.
    EXPECT_EQ(CountNotes(db), kBatches * kBatchSize);
    // Any reported error fails the test, including busy or locked results, so waiting for the
    // write lock has to be settled inside the layer.
    for (const DbError& e : log.errors()) ADD_FAILURE() << cdrc::db::ErrorCodeName(e.code) << ": " << e.message;
}

TEST_F(DatabaseTest, CloseReleasesTheConnectionsOfEveryThread) {
    {
        Database db(path);
        ASSERT_TRUE(db.createTable<Note>("note"));
        std::thread([&] {
            EXPECT_TRUE(db.insertObjects("note", std::vector<Note>{MakeNote("t")}, NoteFieldsWithoutId()));
        }).join();
        // The main thread's connection is still open, so the log file remains even though the
        // inserting thread has ended.
        EXPECT_TRUE(QFile::exists(path + "-wal"));
        db.close();
        // The last connection to close checkpoints and removes the write-ahead log.
        EXPECT_FALSE(QFile::exists(path + "-wal"));
        // A closed database opens again on its next statement.
        EXPECT_EQ(CountNotes(db), 1);
    }
    // The count above opened the database again, so this time it is the destructor that has to
    // close the connection and clear the log away.
    EXPECT_FALSE(QFile::exists(path + "-wal"));
}

// A thread's connection (and its page cache) goes when the thread ends; the
// database outliving its threads, or the threads outliving the database,
// both end cleanly.
TEST_F(DatabaseTest, ThreadsThatEndReleaseTheirConnections) {
    Database db(path);
    db.setCipherKey(kKey);
    ASSERT_TRUE(db.createTable<Note>("note"));
    // Only the main thread has run a statement so far, and connections are counted per thread.
    EXPECT_EQ(db.openConnectionCount(), 1u);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                EXPECT_TRUE(db.insertObjects("note", std::vector<Note>{MakeNote("t")}, NoteFieldsWithoutId()));
                // At least this thread's connection and the main thread's. The other workers may
                // be connected or already gone, so no exact number can be expected.
                EXPECT_GE(db.openConnectionCount(), 2u);
            });
        }
        for (auto& t : threads) t.join();
        // Checked right after the joins, so a thread's connection has to be released as part of
        // the thread's own ending, before join returns.
        EXPECT_EQ(db.openConnectionCount(), 1u) << "round " << round;
    }
    EXPECT_EQ(CountNotes(db), 12);

    // A thread still running when the database goes, ending afterwards.
    std::promise<void> used;
    std::promise<void> databaseGone;
    auto dbOnHeap = std::make_unique<Database>(path);
    dbOnHeap->setCipherKey(kKey);
    std::thread late([&] {
        EXPECT_EQ(CountNotes(*dbOnHeap), 12);
        used.set_value();
        databaseGone.get_future().wait();
    });
    used.get_future().wait();
    // The main thread has run nothing on this second object, so the one connection is the late
    // thread's.
    EXPECT_EQ(dbOnHeap->openConnectionCount(), 1u);
    dbOnHeap.reset();
    databaseGone.set_value();
    late.join();
}

// ---- the file a connection has open ---------------------------------------

// The folder's entries, each with its inode.
std::map<std::string, ino_t> Entries(const QString& folder) {
    std::map<std::string, ino_t> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder.toStdString())) {
        // lstat describes the entry itself, so a symbolic link would be reported with its own
        // inode and not that of its target.
        struct stat st {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        out[entry.path().filename().string()] = st.st_ino;
    }
    return out;
}

// A new database's first page goes into the empty file made for it, and
// nothing is made beside it. A connection opened on it afterwards takes it
// for a database, uses the very write-ahead log and shared-memory files it
// finds beside it and makes no journal; it reads and writes with the key
// (or without one).
TEST_F(DatabaseTest, FirstPageOfANewFileIsWrittenWithoutCompanions) {
    struct Case {
        const char* name;
        QByteArray key;
    };
    const Case cases[] = {{"keyed", kKey}, {"plain", QByteArray()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir.filePath(c.name);
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString file = folder + "/new.db";
        const auto make = [](const QString& at) {
            // O_EXCL fails if the name is already taken, so success also proves that nothing had
            // created the file earlier.
            const int fd = ::open(QFile::encodeName(at).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ::close(fd);
        };
        make(file);
        // The inode is kept so that the comparison after initialisation catches a file swapped in
        // under the same name as well as one added beside it.
        const ino_t made = Entries(folder).at("new.db");

        ASSERT_TRUE(Database::InitializeEmptyFile(file, c.key));
        EXPECT_EQ(Entries(folder), (std::map<std::string, ino_t>{{"new.db", made}})) << "something made beside it";
        const QByteArray page = cdrc::testsupport::ReadFile(file);
        EXPECT_GT(page.size(), 0);
        EXPECT_EQ(page.startsWith("SQLite format 3"), c.key.isEmpty());

        // Empty companions are put in place first; with their inodes recorded, a connection that
        // deleted and recreated them would be noticed even though the names matched.
        make(file + "-wal");
        make(file + "-shm");
        const std::map<std::string, ino_t> companions = Entries(folder);
        {
            Database db(file);
            db.setCipherKey(c.key);
            ASSERT_TRUE(db.createTable<Note>("note"));
            ASSERT_TRUE(db.insertObjects("note", std::vector<Note>{MakeNote("first")}, NoteFieldsWithoutId()));
            // Compared while the connection is open, because closing the last one removes the
            // write-ahead log. A rollback journal would appear here as an additional entry.
            EXPECT_EQ(Entries(folder), companions) << "the connection made companions of its own";
        }
        Database again(file);
        again.setCipherKey(c.key);
        // Read through a new object after the first was destroyed, so the row must have reached
        // the file itself.
        EXPECT_EQ(CountNotes(again), 1);
    }
    // A file that is not there is not made.
    EXPECT_FALSE(Database::InitializeEmptyFile(dir.filePath("absent.db"), kKey));
    EXPECT_FALSE(QFile::exists(dir.filePath("absent.db")));
}

// A connection tells whether the file it has open is the one its path names
// now: not when the file was renamed away or another file was renamed over
// it; no answer for a thread without a connection.
TEST_F(DatabaseTest, ConnectionTellsWhetherItsFileIsStillAtItsPath) {
    Database db(path);
    db.setCipherKey(kKey);
    ASSERT_TRUE(db.createTable<Note>("note"));
    EXPECT_EQ(db.stillAtItsPath(), std::optional<bool>(true));
    // A new thread has no connection yet, and asking must leave the answer empty instead of
    // reporting on the main thread's.
    std::thread([&] { EXPECT_EQ(db.stillAtItsPath(), std::nullopt); }).join();

    const QByteArray name = QFile::encodeName(path);
    const QByteArray aside = name + ".aside";
    // Renaming leaves the inode alone and the open connection stays with the file, so only the
    // path stops leading to it.
    ASSERT_EQ(::rename(name.constData(), aside.constData()), 0);
    EXPECT_EQ(db.stillAtItsPath(), std::optional<bool>(false)) << "renamed away";
    cdrc::testsupport::WriteFile(path + ".other", "another file");
    // The path exists again but names a different file, so a check for mere existence would
    // wrongly answer true.
    ASSERT_EQ(::rename((name + ".other").constData(), name.constData()), 0);
    EXPECT_EQ(db.stillAtItsPath(), std::optional<bool>(false)) << "another file renamed over it";
    // This replaces the other file and brings the original inode back under its name, with the
    // same connection open throughout.
    ASSERT_EQ(::rename(aside.constData(), name.constData()), 0);
    EXPECT_EQ(db.stillAtItsPath(), std::optional<bool>(true)) << "renamed back";
    // A schema name the connection does not know gives no answer, which is distinct from false.
    EXPECT_EQ(db.stillAtItsPath("no_such_schema"), std::nullopt);
}

}  // namespace
