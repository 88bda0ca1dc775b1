/*
 * Checks the owner of the encrypted domain database and the builder that runs its version
 * migrations. The first group opens files through DomainDb and then looks at them from outside,
 * with raw SQL, file modes, the log and a separate sqlcipher shell, so the owner's own answers are
 * not the only evidence. The stored version links both groups: it sits in the meta table under a
 * digest key, is brought up to 1.1.4 on opening, and bounds the steps the builder selects. The
 * second group uses fake steps that record their runs, together with signal spies, to follow
 * selection, order and failure.
 */
#include "cdrc/DomainDb.h"
#include "db/DBMigrator.h"
#include "db/Database.h"
#include "db/Records.h"
#include "db/Schema.h"

#include "DbTestHelpers.h"
#include "LogCapture.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using cdrc::Version;
using cdrc::db::Col;
using cdrc::db::Database;
using cdrc::db::DBMigrator;
using cdrc::db::DBMigratorBuilder;
using cdrc::db::DomainDb;
using cdrc::db::Value;
using cdrc::testsupport::TempDir;

namespace {

// Keccak-256 of "last_access_db_version", computed with pycryptodome
// (Cryptodome.Hash.keccak, digest_bits=256).
const QByteArray kVersionKey = QByteArray::fromHex("3e3c7b21da391b31e416cc7970f403efdb6d55ee55a46a3a61f2f179f371e5c8");
// Ends in a character outside ASCII, so the tests also depend on the key text being turned into
// UTF-8 the same way everywhere.
const QString kKeyText = QStringLiteral("domain-db-key-\u4e2d");

// The raw 32 digest bytes, not their hex text; the conversion copies by length.
std::string VersionKey() { return kVersionKey.toStdString(); }

// Reads the row with plain SQL, so what the builder or the owner wrote is checked without their
// help. A failed query and a missing row both give nullopt.
std::optional<std::string> StoredVersion(Database& db) {
    auto rows = db.query("SELECT cdrc_value FROM meta WHERE cdrc_key = ?", {Value::Text(VersionKey())});
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front().front().bytes();
}

class DomainDbTest : public ::testing::Test {
protected:
    // Must stay the first member: path and log are initialised from it, and members are destroyed
    // in reverse, so the directory outlives the log capture.
    TempDir dir;
    QString path = dir.filePath("users/abc/domain.db");
    cdrc::coretest::LogCapture log{dir.filePath("cdrc-core.log")};

    // Prepares an encrypted domain database holding `stored` as its version.
    void Prepare(const std::optional<std::string>& stored) {
        // SQLite creates a missing file but not missing folders. This helper works on a bare
        // Database, so it makes the folder itself.
        QDir().mkpath(QFileInfo(path).absolutePath());
        Database db(path);
        // The key has to be set before the first statement touches the file.
        db.setCipherKey(kKeyText.toUtf8());
        ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(db));
        // Without a value the schema exists but meta has no version row, which is a different
        // state from an old version.
        if (stored) {
            ASSERT_TRUE(db.execute("INSERT INTO meta(cdrc_key, cdrc_value) VALUES(?, ?)",
                                   {Value::Text(VersionKey()), Value::MakeBlob(*stored)}));
        }
    }
};

TEST_F(DomainDbTest, NewDatabaseInAMissingFolderOpensEncryptedAndStoresTheVersion) {
    DomainDb owner(path, kKeyText);
    // Before opening, the version is the default one and asking for it is allowed.
    EXPECT_EQ(owner.GetLastAccessDbVersion(), Version());
    ASSERT_TRUE(owner.Initialize());
    // A repeated call on an open database succeeds again.
    EXPECT_TRUE(owner.Initialize());
    Database* db = owner.Database();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(StoredVersion(*db), std::optional<std::string>("1.1.4"));
    EXPECT_EQ(owner.GetLastAccessDbVersion(), Version(1, 1, 4));
    EXPECT_TRUE(db->tableExists("instance_volume_binding"));
    // Closing folds the write-ahead log into the main file, so the checks below, which read the
    // file from outside, see the complete content.
    owner.ReleaseDatabase();

    // A plain SQLite file begins with this text; an encrypted one must not.
    EXPECT_FALSE(cdrc::testsupport::ReadFile(path).startsWith("SQLite format 3"));
    // An independent tool opens the file with the same key text, which proves the format and key
    // are usable outside this code. The page size is set after the key and before the first read,
    // because it is needed to decrypt the pages.
    auto shell =
        cdrc::dbtest::RunSqlcipher(path, "PRAGMA key = '" + kKeyText +
                                             "';\nPRAGMA cipher_page_size = 4096;\n"
                                             "SELECT hex(cdrc_key) || '=' || CAST(cdrc_value AS TEXT) FROM meta;\n");
    // The query has no WHERE clause, so the comparison also proves that the version is the only
    // row in meta.
    EXPECT_EQ(shell.out.trimmed(), QString::fromLatin1(kVersionKey.toHex().toUpper()) + "=1.1.4")
        << shell.err.toStdString();
    EXPECT_TRUE(log.withMessage("DomainDb error.").empty());
}

// Under a umask that lets everybody read, the folders made for the database
// and every file of it are its owner's alone.
TEST_F(DomainDbTest, NewDatabaseFilesAndFoldersAreOwnerOnly) {
    // With this mask, default creation modes would give files 0644 and folders 0755, so 0600 and
    // 0700 can only come from the code under test restricting them.
    const mode_t old_umask = ::umask(022);
    {
        DomainDb owner(path, kKeyText);
        // The result is kept and asserted later, because the mask belongs to the whole process and
        // must be restored before a failing assertion can leave the test.
        const bool opened = owner.Initialize();
        ::umask(old_umask);
        ASSERT_TRUE(opened);
        // A path that cannot be examined yields 0, which matches neither expected mode, so a
        // missing file fails the check. lstat looks at a link itself, not at its target.
        const auto mode = [](const QString& p) {
            struct stat st {};
            return ::lstat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
        };
        // The write-ahead log and its index exist while the database is open.
        for (const QString& file : {path, path + "-wal", path + "-shm"})
            EXPECT_EQ(mode(file), 0600u) << file.toStdString();
        // Both levels were missing before, so each folder created on the way down is checked, not
        // just the innermost.
        for (const QString& folder : {dir.filePath("users"), dir.filePath("users/abc")}) {
            EXPECT_EQ(mode(folder), 0700u) << folder.toStdString();
        }
    }
}

TEST_F(DomainDbTest, VersionGateRewritesOlderVersionsAndKeepsNewerOnes) {
    struct Case {
        std::optional<std::string> stored;
        std::string after;
    };
    // Everything below 1.1.4 is raised to it, as are a missing row and text that is no version.
    // Comparison goes part by part: 1.0.9 is older than 1.1.4 although 9 exceeds 4. Versions from
    // 1.1.5 up stay as stored, so opening a newer database does not downgrade its mark.
    const std::vector<Case> cases = {
        {std::nullopt, "1.1.4"}, {"0.0.0", "1.1.4"}, {"0.5.0", "1.1.4"}, {"1.0.9", "1.1.4"}, {"1.1.3", "1.1.4"},
        {"word", "1.1.4"},       {"1.1.4", "1.1.4"}, {"1.1.5", "1.1.5"}, {"1.2.0", "1.2.0"}, {"2.0.0", "2.0.0"},
    };
    // Every opening of an encrypted file derives its key anew, which is slow
    // under the address sanitizer: one connection writes each case's version
    // and a copy of the whole file is taken; each copy is then opened alone.
    std::vector<QString> files;
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        Database db(path);
        db.setCipherKey(kKeyText.toUtf8());
        ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(db));
        for (const Case& c : cases) {
            // The same file serves every case in turn, so the previous version row is removed
            // first; for the case without a version this is the whole setup.
            ASSERT_TRUE(db.execute("DELETE FROM meta WHERE cdrc_key = ?", {Value::Text(VersionKey())}));
            if (c.stored) {
                ASSERT_TRUE(db.execute("INSERT INTO meta(cdrc_key, cdrc_value) VALUES(?, ?)",
                                       {Value::Text(VersionKey()), Value::MakeBlob(*c.stored)}));
            }
            // Moves all pages from the write-ahead log into the main file. Only that file is
            // copied next, and without this step the copy could lack the row just written.
            ASSERT_TRUE(db.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
            // The size is read before the push, so the first copy lands in case0 and the index
            // matches the case's position.
            files.push_back(dir.filePath(QStringLiteral("users/case%1/domain.db").arg(files.size())));
            QDir().mkpath(QFileInfo(files.back()).absolutePath());
            ASSERT_TRUE(QFile::copy(path, files.back()));
        }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.stored.value_or("(none)"));
        DomainDb owner(files[i], kKeyText);
        ASSERT_TRUE(owner.Initialize());
        EXPECT_EQ(StoredVersion(*owner.Database()), std::optional<std::string>(c.after));
        auto rows = owner.Database()->query("SELECT COUNT(*) FROM meta");
        ASSERT_TRUE(rows);
        // Raising the version must replace the row; an added second row would make later reads
        // ambiguous.
        EXPECT_EQ(rows->front().front().toInt64(), 1) << "one version row";
    }
}

TEST_F(DomainDbTest, WrongKeyFailsAtTheSchemaLogsAndRetriesOnEveryCall) {
    Prepare(std::string("1.1.4"));
    DomainDb owner(path, QStringLiteral("not the key"));
    // The first of two failed attempts; Database() on the next line makes the second, while asking
    // for the version makes none.
    EXPECT_FALSE(owner.Initialize());
    EXPECT_EQ(owner.Database(), nullptr);
    EXPECT_EQ(owner.GetLastAccessDbVersion(), Version());

    const auto failures = log.withMessage("CreateDomainDbSchema failed");
    // Exactly two: a failure is not remembered, so a later call can succeed once the cause is
    // gone.
    ASSERT_EQ(failures.size(), 2u) << "Database() tried to open again";
    EXPECT_EQ(failures[0].severity, cdrc::detail::LogSeverity::kError);
    EXPECT_EQ(failures[0].field("path"), path);

    const auto traced = log.withMessage("DomainDb error.");
    // The statement errors are logged separately from the schema failure, and their number is left
    // open; each one must still have the severity, code and text checked below.
    ASSERT_FALSE(traced.empty());
    for (const auto& record : traced) {
        EXPECT_EQ(record.severity, cdrc::detail::LogSeverity::kError);
        EXPECT_EQ(record.field("code"), "284");
        const QString text = record.field("text");
        // Only the beginning is compared, so the SQL that follows may change without breaking the
        // test.
        EXPECT_TRUE(
            text.startsWith("Access domain database error. Error code is NotADatabase, path is " + path + ", SQL is "))
            << text.toStdString();
    }
    // Goes through the fields of all captured records, not just the failures, so the key text must
    // not appear in a field of any of them.
    for (const auto& record : log.records()) {
        for (const auto& f : record.fields) {
            EXPECT_FALSE(f.second.toString().contains("not the key")) << record.message.toStdString();
        }
    }

    // The right key still opens it: nothing was changed by the failures.
    DomainDb right(path, kKeyText);
    EXPECT_TRUE(right.Initialize());
}

TEST_F(DomainDbTest, EmptyKeyMeansAPlainFileAndCannotOpenAnEncryptedOne) {
    {
        // The inner scope ends the owner's life before the file is read below.
        DomainDb plain(dir.filePath("plain/domain.db"), QString());
        ASSERT_TRUE(plain.Initialize());
    }
    EXPECT_TRUE(
        cdrc::testsupport::ReadFile(dir.filePath("plain/domain.db")).startsWith(QByteArray("SQLite format 3\0", 16)));

    Prepare(std::nullopt);
    // Without a key the encrypted content is not recognised as a database, so the schema cannot be
    // created.
    DomainDb owner(path, QString());
    EXPECT_FALSE(owner.Initialize());
    // One failure here, against two in the wrong-key test, because Database() is not called.
    EXPECT_EQ(log.withMessage("CreateDomainDbSchema failed").size(), 1u);
    EXPECT_FALSE(log.withMessage("DomainDb error.").empty());
}

TEST_F(DomainDbTest, ReleaseClosesEveryConnectionAndDatabaseReopens) {
    DomainDb owner(path, kKeyText);
    // No Initialize() call comes first: Database() opens on demand.
    ASSERT_NE(owner.Database(), nullptr);
    // Using the database from another thread brings that thread's access into play before the
    // release. The join ensures it has finished by then.
    std::thread([&] { EXPECT_TRUE(owner.Database()->execute("DELETE FROM domain")); }).join();
    owner.ReleaseDatabase();
    // SQLite removes the write-ahead log when the last connection closes, so a file left behind
    // would reveal a connection still open.
    EXPECT_FALSE(QFile::exists(path + "-wal"));
    // After the release the version falls back to the default although the file still stores
    // 1.1.4; the next Database() call reopens it.
    EXPECT_EQ(owner.GetLastAccessDbVersion(), Version());
    Database* again = owner.Database();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(StoredVersion(*again), std::optional<std::string>("1.1.4"));
}

// ---- migration steps and builder -----------------------------------------

// A step that records when it runs and may fail.
class RecordingStep : public DBMigrator {
public:
    // The vector is borrowed, not owned, and must outlive the step. Several steps share one
    // vector, which gives their common running order.
    RecordingStep(Version from, Version to, std::vector<std::string>* ran, bool ok = true)
        : DBMigrator(from, to), ran_(ran), ok_(ok) {}
    bool MigrateDomainDb(Database& database) override {
        // Recorded before the outcome is decided, so a failing step appears in the list too, for
        // example as "1.0.1>1.0.2".
        ran_->push_back(cdrc::ToString(FromVersion()) + ">" + cdrc::ToString(ToVersion()));
        // The base implementation supplies the start and finish signals. A failing step skips it
        // and so emits only the failure.
        if (ok_) return DBMigrator::MigrateDomainDb(database);
        emit MigrationFailed(FromVersion(), ToVersion(),
                             cdrc::Notification(cdrc::Notification::kDbNotInitialized, cdrc::Notification::kError));
        return false;
    }

private:
    std::vector<std::string>* ran_;
    bool ok_;
};

// Renders the kept steps in builder order, so one comparison covers both selection and sorting.
std::vector<std::string> Selected(const DBMigratorBuilder& builder) {
    std::vector<std::string> out;
    for (const auto& step : builder.Migrators()) {
        out.push_back(cdrc::ToString(step->FromVersion()) + ">" + cdrc::ToString(step->ToVersion()));
    }
    return out;
}

TEST(DBMigratorBuilderTest, KeepsStepsWithinTheBoundsOrderedByFromVersion) {
    std::vector<std::string> ran;
    // Listed out of order on purpose: the step from 0.9.0 comes second and has to be sorted to the
    // front.
    const std::vector<std::shared_ptr<DBMigrator>> candidates = {
        std::make_shared<RecordingStep>(Version(1, 0, 0), Version(1, 1, 0), &ran),
        std::make_shared<RecordingStep>(Version(0, 9, 0), Version(1, 0, 0), &ran),
        std::make_shared<RecordingStep>(Version(1, 1, 0), Version(1, 2, 0), &ran),
    };
    struct Case {
        Version last;
        std::vector<std::string> kept;
    };
    // A step is kept if it starts at or above the last version and ends at or below the target.
    // With last 1.0.0 and target 1.1.4, 0.9.0>1.0.0 starts too low and 1.1.0>1.2.0 ends too high,
    // which leaves 1.0.0>1.1.0.
    for (const Case& c : {Case{Version(1, 0, 0), {"1.0.0>1.1.0"}},
                          Case{Version(0, 9, 0), {"0.9.0>1.0.0", "1.0.0>1.1.0"}}, Case{Version(1, 1, 4), {}}}) {
        DBMigratorBuilder builder;
        builder.BuildMigrators(candidates, c.last, Version(1, 1, 4));
        EXPECT_EQ(Selected(builder), c.kept) << cdrc::ToString(c.last);
    }
    DBMigratorBuilder builder;
    // A target equal to the last step's end keeps that step: the upper bound is inclusive.
    builder.BuildMigrators(candidates, Version(0, 0, 0), Version(1, 2, 0));
    EXPECT_EQ(Selected(builder), (std::vector<std::string>{"0.9.0>1.0.0", "1.0.0>1.1.0", "1.1.0>1.2.0"}));
    EXPECT_EQ(builder.Migrators()[0].get(), candidates[1].get()) << "steps are shared, not copied";
}

TEST(DBMigratorBuilderTest, MigrationStopsAtTheFirstFailingStepAndStillFinishes) {
    TempDir dir;
    Database db(dir.filePath("m.db"));
    std::vector<std::string> ran;
    // The middle step fails, so the test can tell apart what ran before it, the failure itself and
    // what must not run after it.
    const std::vector<std::shared_ptr<DBMigrator>> candidates = {
        std::make_shared<RecordingStep>(Version(1, 0, 0), Version(1, 0, 1), &ran),
        std::make_shared<RecordingStep>(Version(1, 0, 1), Version(1, 0, 2), &ran, false),
        std::make_shared<RecordingStep>(Version(1, 0, 2), Version(1, 0, 3), &ran),
    };
    DBMigratorBuilder builder;
    QSignalSpy allStarted(&builder, &DBMigratorBuilder::AllMigrationStarted);
    QSignalSpy allFinished(&builder, &DBMigratorBuilder::AllMigrationFinished);
    QSignalSpy started(&builder, &DBMigratorBuilder::MigrationStarted);
    QSignalSpy finished(&builder, &DBMigratorBuilder::MigrationFinished);
    QSignalSpy failed(&builder, &DBMigratorBuilder::MigrationFailed);

    builder.BuildMigrators(candidates, Version(1, 0, 0), Version(1, 1, 4));
    // The second build replaces the first list instead of extending it, and must not connect the
    // steps' signals twice; otherwise the counts below would double.
    builder.BuildMigrators(candidates, Version(1, 0, 0), Version(1, 1, 4));  // relayed once all the same
    EXPECT_FALSE(builder.MigrateDomainDb(db));
    // The failing step ran and the third did not: later steps rely on the result of earlier ones.
    EXPECT_EQ(ran, (std::vector<std::string>{"1.0.0>1.0.1", "1.0.1>1.0.2"}));
    EXPECT_EQ(allStarted.count(), 1);
    // The overall finish signal arrives after a failure as well, so a listener must take success
    // from the return value or the failure signal.
    EXPECT_EQ(allFinished.count(), 1);
    // Only the first step reports a start, since the failing one never reaches the base
    // implementation.
    ASSERT_EQ(started.count(), 1);
    EXPECT_EQ(started.at(0).at(0).value<Version>(), Version(1, 0, 0));
    EXPECT_EQ(started.at(0).at(1).value<Version>(), Version(1, 0, 1));
    EXPECT_EQ(finished.count(), 1);
    ASSERT_EQ(failed.count(), 1);
    // The relayed arguments are the failing step's own versions and notification, so a listener
    // can tell which step broke.
    EXPECT_EQ(failed.at(0).at(0).value<Version>(), Version(1, 0, 1));
    EXPECT_EQ(failed.at(0).at(2).value<cdrc::Notification>().code, cdrc::Notification::kDbNotInitialized);
}

TEST(DBMigratorBuilderTest, EmptyListSucceedsWithBothOverallSignals) {
    TempDir dir;
    Database db(dir.filePath("m.db"));
    DBMigratorBuilder builder;
    QSignalSpy allStarted(&builder, &DBMigratorBuilder::AllMigrationStarted);
    QSignalSpy allFinished(&builder, &DBMigratorBuilder::AllMigrationFinished);
    builder.BuildMigrators({}, Version(1, 0, 0), Version(1, 1, 4));
    EXPECT_TRUE(builder.MigrateDomainDb(db));
    EXPECT_TRUE(builder.MigrateMetaDb(db));
    // Two runs, one for the domain database and one for the meta database, each with its own pair
    // of signals even though there is nothing to do.
    EXPECT_EQ(allStarted.count(), 2);
    EXPECT_EQ(allFinished.count(), 2);
}

TEST(DBMigratorBuilderTest, StoredVersionRoundTripsUnderTheDigestKey) {
    TempDir dir;
    Database db(dir.filePath("m.db"));
    // Creates the meta table that the version calls read and write.
    ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(db));
    EXPECT_EQ(cdrc::db::LastAccessDbVersionKey(), VersionKey());
    DBMigratorBuilder builder;
    // With no row stored yet, the builder answers with the default version.
    EXPECT_EQ(builder.GetLastAccessDbVersion(db), Version());
    // Uses a two-digit part, a zero and the largest 16-bit value to show that each part survives
    // the trip through decimal text.
    builder.SetLastAccessDbVersion(db, Version(10, 0, 65535));
    EXPECT_EQ(StoredVersion(db), std::optional<std::string>("10.0.65535"));
    EXPECT_EQ(builder.GetLastAccessDbVersion(db), Version(10, 0, 65535));
}

}  // namespace
