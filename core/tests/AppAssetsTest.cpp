#include "UserAssetsFixture.h"

#include "assets/AppAssetsImpl.h"
#include "assets/DomainDbCredential.h"
#include "assets/UserAssetsImpl.h"
#include "cdrc/AppAssets.h"
#include "cdrc/ByteHelpers.h"
#include "cdrc/CoreSettings.h"
#include "cdrc/testsupport/NoBirthTimeFolder.h"
#include "cdrc/testsupport/PrivateMounts.h"
#include "db/Records.h"
#include "db/Schema.h"
#include "tcrypto/file_identity.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace cdrc;
using cdrc::testsupport::WaitUntil;

namespace {
// How long a relocation, or a step of a helper process (its start, a
// writer's first commits), may take before the test gives up on it. Each
// opens encrypted databases, and each opening derives the key anew, which is
// slow under the address sanitizer: on a loaded machine a relocation did not
// end within 30 s, and a writer's first three commits not within the usual
// two minutes. Only a failing test waits this long.
constexpr std::chrono::minutes kRelocationBound{3};
constexpr int kRelocationBoundMs = static_cast<int>(std::chrono::milliseconds(kRelocationBound).count());

class AppAssetsTest : public coretest::UserAssetsFixture {
protected:
    std::unique_ptr<AppAssets> Open() { return std::make_unique<AppAssets>(metaPath_); }

    // Rows of the meta database's user table for one pair.
    int UserRows(const QString& server, const QString& user) {
        db::Database meta(metaPath_);
        const auto rows = meta.query("SELECT count(*) FROM user WHERE server_url = ? AND user_id = ?", {server, user});
        return rows ? static_cast<int>(rows->front().front().toInt64()) : -1;
    }
};

TEST_F(AppAssetsTest, SettingsRoundTrip) {
    auto app = Open();
    EXPECT_TRUE(app->GetAppConfig(QStringLiteral("theme")).isNull());
    app->SetAppConfig(QStringLiteral("theme"), QStringLiteral("dark"));
    app->SetAppConfig(QStringLiteral("theme"), QStringLiteral("läuft ☀"));
    app->SetAppConfig(QStringLiteral("empty"), QString());
    app->SetAppConfig(QStringLiteral(" theme"), QStringLiteral("other key"));
    app.reset();

    auto again = Open();
    EXPECT_EQ(again->GetAppConfig(QStringLiteral("theme")), QStringLiteral("läuft ☀"));
    const QString empty = again->GetAppConfig(QStringLiteral("empty"));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.isNull()) << "a stored empty value reads as never set";
    EXPECT_EQ(again->GetAppConfig(QStringLiteral(" theme")), QStringLiteral("other key"));
    db::Database meta(metaPath_);
    EXPECT_EQ(meta.query("SELECT count(*) FROM meta WHERE cdrc_key = 'theme'")->front().front().toInt64(), 1);
}

TEST_F(AppAssetsTest, TrustedServersRoundTrip) {
    auto app = Open();
    EXPECT_TRUE(app->ListTrustedServers().isEmpty());
    app->AddTrustedServer(QStringLiteral("https://a.example"), QStringLiteral("{}"));
    app->AddTrustedServer(QStringLiteral("https://a.example"), QStringLiteral("{\"n\":2}"));
    app->AddTrustedServer(QStringLiteral("https://a.example/"), QStringLiteral("{}"));
    QList<TrustedServerInfo> servers = app->ListTrustedServers();
    std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.server_url < b.server_url; });
    EXPECT_EQ(servers, (QList<TrustedServerInfo>{{"https://a.example", "{\"n\":2}"}, {"https://a.example/", "{}"}}));
    app->RemoveTrustedServer(QStringLiteral("https://a.example/"));
    app->RemoveTrustedServer(QStringLiteral("https://unknown"));
    EXPECT_EQ(app->ListTrustedServers(), (QList<TrustedServerInfo>{{"https://a.example", "{\"n\":2}"}}));
    EXPECT_TRUE(QMetaType::fromName("TrustedServerInfo").isValid());
    EXPECT_EQ(QMetaType::fromName("cdrc::LogLevel"), QMetaType::fromType<LogLevel>());
    EXPECT_EQ(QMetaType::fromName("ErrorInfo"), QMetaType::fromType<Notification>());
}

TEST_F(AppAssetsTest, UsersRoundTrip) {
    const QString a = QStringLiteral("https://a"), b = QStringLiteral("https://b");
    auto app = Open();
    EXPECT_TRUE(app->ListUsers(a).isEmpty());
    app->AddUser(a, QStringLiteral("u-1"), QStringLiteral("token-not-kept"), QStringLiteral("/d/1.db"),
                 QStringLiteral("cipher-1"));
    app->AddUser(b, QStringLiteral("u-1"), QString(), QStringLiteral("/d/b.db"), QStringLiteral("cipher-b"));
    app->AddUser(a, QStringLiteral("u-2"), QString(), QStringLiteral("/d/2.db"), QString());

    // Again for u-1: one row, the ciphertext kept by a null argument.
    app->AddUser(a, QStringLiteral("u-1"), QString(), QStringLiteral("/d/1-new.db"), QString());
    EXPECT_EQ(UserRows(a, QStringLiteral("u-1")), 1);
    EXPECT_EQ(app->GetUserCiphertext(a, QStringLiteral("u-1")), QStringLiteral("cipher-1"));
    // An empty, non-null one clears it.
    app->AddUser(a, QStringLiteral("u-1"), QString(), QStringLiteral("/d/1-new.db"), QStringLiteral(""));
    EXPECT_EQ(app->GetUserCiphertext(a, QStringLiteral("u-1")), QString());
    EXPECT_FALSE(app->GetUserCiphertext(a, QStringLiteral("u-1")).isNull());
    EXPECT_TRUE(app->GetUserCiphertext(a, QStringLiteral("U-1")).isNull());
    EXPECT_TRUE(app->GetUserCiphertext(a, QStringLiteral(" u-1")).isNull());

    QStringList ids;
    for (const CurrentUserInfo& user : app->ListUsers(a)) {
        ids << user.user_id;
        EXPECT_TRUE(user.user_name.isNull());
        EXPECT_TRUE(user.refresh_token.isNull());
        EXPECT_TRUE(user.access_token.isEmpty()) << "the access token was stored";
    }
    ids.sort();
    EXPECT_EQ(ids, QStringList({"u-1", "u-2"}));
    ASSERT_EQ(app->ListUsers(b).size(), 1);

    app->UpdateUserCiphertext(b, QStringLiteral("u-1"), QStringLiteral("cipher-b2"));
    app->UpdateUserCiphertext(b, QStringLiteral("u-9"), QStringLiteral("nobody"));
    EXPECT_EQ(app->GetUserCiphertext(b, QStringLiteral("u-1")), QStringLiteral("cipher-b2"));
    EXPECT_EQ(UserRows(b, QStringLiteral("u-9")), 0);
    app->RemoveUser(a, QStringLiteral("u-1"));
    EXPECT_EQ(UserRows(a, QStringLiteral("u-1")), 0);
    EXPECT_EQ(UserRows(b, QStringLiteral("u-1")), 1);
}

// The delete and the insert of AddUser are one transaction.
TEST_F(AppAssetsTest, UserRowSurvivesAFailedInsert) {
    auto app = Open();
    app->AddUser(QStringLiteral("s"), QStringLiteral("u"), QString(), QStringLiteral("/d/u.db"),
                 QStringLiteral("cipher"));
    {
        db::Database meta(metaPath_);
        ASSERT_TRUE(meta.execute("CREATE TRIGGER refuse BEFORE INSERT ON user BEGIN SELECT RAISE(ABORT, 'no'); END"));
    }
    app->AddUser(QStringLiteral("s"), QStringLiteral("u"), QString(), QStringLiteral("/d/other.db"), QString());
    EXPECT_EQ(UserRows(QStringLiteral("s"), QStringLiteral("u")), 1);
    EXPECT_EQ(app->GetUserCiphertext(QStringLiteral("s"), QStringLiteral("u")), QStringLiteral("cipher"));
}

// The meta database names the program's users and servers: under a umask
// that lets everybody read, its files are still the owner's alone.
TEST_F(AppAssetsTest, MetaDatabaseFilesAreOwnerOnly) {
    const QString path = dir_.filePath(QStringLiteral("private/meta.db"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    const mode_t old_umask = ::umask(022);
    AppAssets app(path);
    app.SetAppConfig(QStringLiteral("k"), QStringLiteral("v"));
    ::umask(old_umask);
    EXPECT_EQ(app.GetAppConfig(QStringLiteral("k")), QStringLiteral("v"));
    for (const QString& file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0) << file.toStdString();
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file.toStdString();
    }
}

// ---------------------------------------------------------------------------
// Relocation of a user's domain database.

// A process of the database work helper (tests/helpers/DatabaseWorkHelper.cpp)
// whose output is read line by line while the event loop runs.
class HelperProcess {
public:
    HelperProcess(const QStringList& arguments, const QString& key) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CDRC_HELPER_DB_KEY"), key);
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_, [this] {
            pending_ += process_.readAllStandardOutput();
            for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
                lines_ << QString::fromUtf8(pending_.left(end));
                pending_.remove(0, end + 1);
            }
        });
        process_.start(QStringLiteral(CDRC_DATABASE_WORK_HELPER_PATH), arguments);
    }
    ~HelperProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kRelocationBoundMs);
        }
    }

    const QStringList& Lines() const { return lines_; }
    bool Said(const QString& line) const { return lines_.contains(line); }
    int Count(const QString& prefix) const {
        return static_cast<int>(
            std::count_if(lines_.begin(), lines_.end(), [&](const QString& l) { return l.startsWith(prefix); }));
    }
    bool Ended() const { return process_.state() == QProcess::NotRunning; }
    // Waits until the helper said `line`; false when it ended or took too long.
    bool AwaitLine(const QString& line) {
        return WaitUntil([&] { return Said(line) || Ended(); }, kRelocationBound) && Said(line);
    }
    // Waits until the helper said `count` lines starting with `prefix`, or
    // ended; false when it took too long.
    bool AwaitCount(const QString& prefix, int count) {
        return WaitUntil([&] { return Count(prefix) >= count || Ended(); }, kRelocationBound);
    }
    // Waits until the helper said `count` lines in all, or ended; false when
    // it took too long.
    bool AwaitLines(qsizetype count) {
        return WaitUntil([&] { return lines_.size() >= count || Ended(); }, kRelocationBound);
    }
    // What the helper said, for a failure's message.
    std::string Transcript() const { return lines_.join(QLatin1Char('\n')).toStdString(); }
    void Send() {
        process_.write("g");
        process_.waitForBytesWritten(kRelocationBoundMs);
    }
    void CloseInput() { process_.closeWriteChannel(); }
    void Kill() { ::kill(static_cast<pid_t>(process_.processId()), SIGKILL); }
    qint64 Pid() const { return process_.processId(); }
    bool AwaitEnd() {
        return WaitUntil([&] { return Ended(); }, kRelocationBound);
    }

private:
    QProcess process_;
    QStringList lines_;
    QByteArray pending_;
};

// Holds the write lock of a database on a thread of its own while it lives.
// With `change`, what it writes under the lock is committed when the lock
// goes (when it returned true); otherwise nothing is.
class WriteLock {
public:
    explicit WriteLock(const QString& path, std::function<bool(db::Database&)> change = {}) {
        thread_ = std::thread([this, path, change] {
            db::Database database(path);
            database.runTransaction([&](db::Database& held) {
                const bool keep = change && change(held);
                locked_ = true;
                held_.release();
                release_.acquire();
                return keep;
            });
            if (!locked_) held_.release();
        });
        held_.acquire();
    }
    ~WriteLock() {
        release_.release();
        thread_.join();
    }
    bool Locked() const { return locked_; }

private:
    QSemaphore held_;
    QSemaphore release_;
    bool locked_ = false;
    std::thread thread_;
};

class RelocationTest : public AppAssetsTest {
protected:
    // The outcome of one relocation as the façade reports it.
    struct Outcome {
        std::optional<Notification> failure;  // none: changed
        QList<std::pair<int, int>> progress;
    };

    // A user whose encrypted domain database (key resolved through the key
    // service, so its wrapped key is on record) holds a few rows.
    void MakeUser() {
        auto assets = std::make_unique<UserAssets>(dbPath_, QString());
        assets->SetMetaDbPath(metaPath_);
        assets->SetCurrentUser(QString::fromLatin1(kUserId), QString::fromLatin1(kUserName), rest_.BaseUrl(), jwt_,
                               QString());
        assets->Initialize();
        ASSERT_NE(assets->GetDomainDb(), nullptr);
        key_ = assets->Implementation()->UserContext().credential;
        ASSERT_FALSE(key_.isEmpty());
        db::Database* database = Db(*assets);
        db::Domain domain;
        domain.domain_code = "D-1";
        domain.name = "Domain";
        ASSERT_TRUE(database->insertObjects(db::kDomainTable, std::vector<db::Domain>{domain}));
        std::vector<db::Message> messages;
        for (uint64_t i = 1; i <= 30; ++i)
            messages.push_back({i, "user-1", "m-" + std::to_string(i), "text", 1, i, 0, i});
        ASSERT_TRUE(database->insertObjects(db::kMessageTable, messages));
        assets.reset();
        Open()->AddUser(rest_.BaseUrl(), QString::fromLatin1(kUserId), QString(), dbPath_, QStringLiteral("c"));
    }

    Outcome Relocate(AppAssets& app, const QString& newPath, const QString& key,
                     const QString& userId = QString::fromLatin1(kUserId)) {
        Outcome outcome;
        bool ended = false;
        QObject context;
        QObject::connect(&app, &AppAssets::UserDBPathChanged, &context, [&] { ended = true; });
        QObject::connect(&app, &AppAssets::UserDBPathChangeFailed, &context,
                         [&](const QString&, const QString&, const QString&, const Notification& n) {
                             outcome.failure = n;
                             ended = true;
                         });
        QObject::connect(&app, &AppAssets::UserDBPathChangeProgress, &context,
                         [&](const QString&, const QString&, const QString&, int progress, int total) {
                             outcome.progress.append({progress, total});
                         });
        app.ChangeUserDBPath(rest_.BaseUrl(), userId, newPath, key);
        EXPECT_TRUE(WaitUntil([&] { return ended; }, kRelocationBound));
        return outcome;
    }

    // Holds the copying thread inside its first progress report: `entered`
    // is released there, and the copy goes on once `release` is.
    static void HoldFirstTable(AppAssets& app, QSemaphore& entered, QSemaphore& release) {
        QObject::connect(
            app.Implementation(), &AppAssetsImpl::UserDBPathChangeProgress, app.Implementation(),
            [&](const QString&, const QString&, const QString&, int progress, int) {
                if (progress != 1) return;
                entered.release();
                release.acquire();
            },
            Qt::DirectConnection);
    }

    // A relocation of the user's database to `target` in a process of its
    // own, held after its first table; none when it did not get there.
    std::unique_ptr<HelperProcess> HeldAfterFirstTable(const QString& target) {
        auto relocation =
            std::make_unique<HelperProcess>(QStringList{QStringLiteral("relocate"), metaPath_, rest_.BaseUrl(),
                                                        QString::fromLatin1(kUserId), target, QStringLiteral("hold")},
                                            key_);
        if (!relocation->AwaitLine(QStringLiteral("ready"))) return nullptr;
        relocation->Send();
        if (relocation->AwaitLine(QStringLiteral("progress 1"))) return relocation;
        ADD_FAILURE() << relocation->Transcript();
        return nullptr;
    }

    QString StoredPath(const QString& userId = QString::fromLatin1(kUserId)) {
        db::Database meta(metaPath_);
        const auto rows = meta.query("SELECT local_db_file FROM user WHERE user_id = ?", {userId});
        return rows && !rows->empty() ? QString::fromStdString(rows->front().front().bytes()) : QString();
    }

    int64_t Messages(const QString& path) { return Count(path, "message"); }
    int64_t Count(const QString& path, const char* table) {
        if (!QFile::exists(path)) return -1;  // never create it by looking
        db::Database database(path);
        database.setCipherKey(key_.toUtf8());
        const auto rows = database.query(std::string("SELECT count(*) FROM ") + table);
        return rows ? rows->front().front().toInt64() : -1;
    }
    // The rows of the user's database at `path`: messages and domains, read
    // through one opening; -1 each when it cannot be read.
    std::pair<int64_t, int64_t> Contents(const QString& path) {
        if (!QFile::exists(path)) return {-1, -1};
        db::Database database(path);
        database.setCipherKey(key_.toUtf8());
        const auto messages = database.query("SELECT count(*) FROM message");
        const auto domains = database.query("SELECT count(*) FROM domain");
        return {messages ? messages->front().front().toInt64() : -1, domains ? domains->front().front().toInt64() : -1};
    }
    // The messages of the user's database at `path` when it takes writes as
    // well (one is made and rolled back): -1 when it cannot be read, -2 when
    // it refuses writes.
    int64_t MessagesIfWritable(const QString& path) {
        if (!QFile::exists(path)) return -1;
        db::Database database(path);
        database.setCipherKey(key_.toUtf8());
        const auto rows = database.query("SELECT count(*) FROM message");
        if (!rows) return -1;
        bool wrote = false;
        database.runTransaction([&](db::Database& open) {
            wrote = open.execute("INSERT INTO meta (cdrc_key, cdrc_value) VALUES ('written', x'00')");
            return false;
        });
        return wrote ? rows->front().front().toInt64() : -2;
    }
    // The generations a writer committed that the database at `path` holds.
    QSet<QString> Generations(const QString& path, const QString& label) {
        QSet<QString> found;
        if (!QFile::exists(path)) return found;
        db::Database database(path);
        database.setCipherKey(key_.toUtf8());
        const auto rows =
            database.query("SELECT cdrc_key FROM meta WHERE cdrc_key LIKE ?", {"generation:" + label + ":%"});
        EXPECT_TRUE(rows.has_value()) << "cannot read " << path.toStdString();
        if (!rows) return found;
        for (const auto& row : *rows) found.insert(QString::fromStdString(row.front().bytes()).section(':', 2));
        return found;
    }
    static QString Text(const std::optional<Notification>& failure) {
        return failure ? failure->DefaultText() : QStringLiteral("no failure");
    }

    // A new user (the `index`th) with a copy of the database, whose
    // relocation target `plant` fills first: the relocation is refused, and
    // the target, `outside`, the user's row and the copy stay as they were.
    void ExpectPlantedTargetLeftAsItIs(AppAssets& app, int index, const std::function<void(const QString&)>& plant,
                                       const QString& outside);

    QString key_;
};

// Every row moves; the old files go; the user's next start opens the new file
// with the key from the key service.
TEST_F(RelocationTest, MovesTheDatabaseAndItsKey) {
    MakeUser();
    const QString newPath = dir_.filePath(QStringLiteral("moved/deeper/domain.db"));
    auto app = Open();
    const Outcome outcome = Relocate(*app, newPath, key_);
    ASSERT_FALSE(outcome.failure.has_value()) << outcome.failure->DefaultText().toStdString();
    QList<std::pair<int, int>> expected;
    for (int i = 1; i <= 9; ++i) expected.append({i, 9});
    EXPECT_EQ(outcome.progress, expected);
    EXPECT_FALSE(app->Implementation()->IsRelocating());
    EXPECT_EQ(StoredPath(), newPath);
    EXPECT_FALSE(QFile::exists(dbPath_));
    EXPECT_FALSE(QFile::exists(dbPath_ + QStringLiteral("-wal")));
    EXPECT_EQ(Messages(newPath), 30);
    db::Database meta(metaPath_);
    const auto keyRows = meta.query("SELECT cdrc_key FROM meta WHERE cdrc_key LIKE 'domain_db_key_ciphertext:%'");
    ASSERT_TRUE(keyRows.has_value());
    ASSERT_EQ(keyRows->size(), 1u);
    EXPECT_EQ(QString::fromStdString(keyRows->front().front().bytes()),
              WrappedDomainKeyRowKey(rest_.BaseUrl(), QString::fromLatin1(kUserId), newPath));

    dbPath_ = newPath;
    keys_.Server().ClearRequests();
    auto assets = std::make_unique<UserAssets>(newPath, QString());
    assets->SetMetaDbPath(metaPath_);
    assets->SetCurrentUser(QString::fromLatin1(kUserId), QString(), rest_.BaseUrl(), jwt_, QString());
    QSignalSpy errors(assets.get(), &ActiveNotify::ErrorOccurred);
    assets->Initialize();
    ASSERT_NE(assets->GetDomainDb(), nullptr);
    EXPECT_EQ(errors.size(), 0);
    EXPECT_EQ(assets->Implementation()->UserContext().credential, key_);
    EXPECT_EQ(assets->ListDomains().size(), 1);
    EXPECT_EQ(assets->ListMessages().size(), 30);
    assets.reset();

    // Accepted again after it ended.
    const Outcome back = Relocate(*app, dir_.filePath(QStringLiteral("back.db")), key_);
    EXPECT_FALSE(back.failure.has_value());
}

TEST_F(RelocationTest, RefusalsLeaveEverythingInPlace) {
    MakeUser();
    QFile blocker(dir_.filePath(QStringLiteral("a-file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    struct Case {
        const char* name;
        QString user;
        QString newPath;
        Notification::NotificationCode code;
        QString reason;
    };
    const QString self = QString::fromLatin1(kUserId);
    const Case cases[] = {
        {"unknown user", QStringLiteral("nobody"), dir_.filePath(QStringLiteral("n.db")),
         Notification::kChangeUserDbPathUserNotFound, QString()},
        {"relative path", self, QStringLiteral("relative/domain.db"), Notification::kChangeUserDbPathMoveFilesFailed,
         QStringLiteral("new_db_path not absolute")},
        {"same file", self, dbPath_, Notification::kChangeUserDbPathMoveFilesFailed,
         QStringLiteral("new_db_path is the current database file")},
        {"same file by another path", self, dir_.filePath(QStringLiteral("user/../user/./domain.db")),
         Notification::kChangeUserDbPathMoveFilesFailed, QStringLiteral("new_db_path is the current database file")},
        {"folder not creatable", self, dir_.filePath(QStringLiteral("a-file/sub/domain.db")),
         Notification::kChangeUserDbPathMoveFilesFailed, QStringLiteral("mkdir failed")},
        // The database's own companion files: moving there would remove the
        // new file with the old ones.
        {"write-ahead log", self, dbPath_ + QStringLiteral("-wal"), Notification::kChangeUserDbPathMoveFilesFailed,
         QStringLiteral("new_db_path is a companion file of the current database")},
        {"journal", self, dbPath_ + QStringLiteral("-journal"), Notification::kChangeUserDbPathMoveFilesFailed,
         QStringLiteral("new_db_path is a companion file of the current database")},
        {"shared memory by another path", self, dir_.filePath(QStringLiteral("user/../user/domain.db-shm")),
         Notification::kChangeUserDbPathMoveFilesFailed,
         QStringLiteral("new_db_path is a companion file of the current database")},
    };
    // The database is read once, here and at the end; in between each refusal
    // must leave its bytes as they are (opening an encrypted file derives its
    // key anew, which is slow under the address sanitizer).
    ASSERT_EQ(Messages(dbPath_), 30);
    const QByteArray before = testsupport::ReadFile(dbPath_);
    ASSERT_FALSE(before.isEmpty());
    const bool walBefore = QFile::exists(dbPath_ + QStringLiteral("-wal"));
    auto app = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy failed(app.get(), &AppAssets::UserDBPathChangeFailed);
        app->ChangeUserDBPath(rest_.BaseUrl(), c.user, c.newPath, key_);
        ASSERT_EQ(failed.size(), 1) << "not refused within the call";
        const Notification n = failed.front().at(3).value<Notification>();
        EXPECT_EQ(n.code, c.code);
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(n.params.value(QStringLiteral("reason")).toString(), c.reason);
        }
        if (c.code == Notification::kChangeUserDbPathUserNotFound) {
            EXPECT_EQ(n.params.value(QStringLiteral("user_id")).toString(), c.user);
            EXPECT_EQ(n.params.value(QStringLiteral("server_url")).toString(), rest_.BaseUrl());
        }
        EXPECT_EQ(StoredPath(), dbPath_);
        EXPECT_EQ(testsupport::ReadFile(dbPath_), before);
        EXPECT_EQ(QFile::exists(dbPath_ + QStringLiteral("-wal")), walBefore);
    }
    EXPECT_EQ(Messages(dbPath_), 30);
    // The reverse: a database whose own name is a companion's of the new path.
    const QString companionNamed = dir_.filePath(QStringLiteral("user/other.db-wal"));
    ASSERT_TRUE(QFile::copy(dbPath_, companionNamed));
    app->AddUser(rest_.BaseUrl(), QStringLiteral("companion"), QString(), companionNamed, QString());
    {
        QSignalSpy failed(app.get(), &AppAssets::UserDBPathChangeFailed);
        app->ChangeUserDBPath(rest_.BaseUrl(), QStringLiteral("companion"),
                              dir_.filePath(QStringLiteral("user/other.db")), key_);
        ASSERT_EQ(failed.size(), 1) << "not refused within the call";
        EXPECT_EQ(failed.front().at(3).value<Notification>().params.value(QStringLiteral("reason")).toString(),
                  QStringLiteral("new_db_path is a companion file of the current database"));
        EXPECT_EQ(Messages(companionNamed), 30);
        EXPECT_FALSE(QFile::exists(dir_.filePath(QStringLiteral("user/other.db"))));
    }
    // A row without a database file.
    app->AddUser(rest_.BaseUrl(), QStringLiteral("no-file"), QString(), QString(), QString());
    QSignalSpy failed(app.get(), &AppAssets::UserDBPathChangeFailed);
    app->ChangeUserDBPath(rest_.BaseUrl(), QStringLiteral("no-file"), dir_.filePath(QStringLiteral("x.db")), key_);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.front().at(3).value<Notification>().code, Notification::kChangeUserDbPathUserNotFound);
}

// A copy that fails half-way, or that does not count up, changes nothing:
// the old database stays where the user's row says, whole and usable.
TEST_F(RelocationTest, FailureHalfWayKeepsTheOldDatabase) {
    MakeUser();
    struct Case {
        const char* name;
        std::function<void(db::Database&)> arrange;  // on a target prepared beforehand
    };
    const Case cases[] = {
        {"copy refused",
         [](db::Database& t) {
             ASSERT_TRUE(
                 t.execute("CREATE TRIGGER refuse BEFORE INSERT ON message BEGIN SELECT RAISE(ABORT, 'no'); END"));
         }},
        {"rows already there",
         [](db::Database& t) { ASSERT_TRUE(t.execute("INSERT INTO audit (apply_code) VALUES ('stray')")); }},
    };
    auto app = Open();
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString newPath = dir_.filePath(QStringLiteral("target%1.db").arg(++run));
        {
            db::Database target(newPath);
            target.setCipherKey(key_.toUtf8());
            ASSERT_TRUE(db::CreateDomainDbSchema(target));
            c.arrange(target);
        }
        const Outcome outcome = Relocate(*app, newPath, key_);
        ASSERT_TRUE(outcome.failure.has_value());
        EXPECT_EQ(outcome.failure->code, Notification::kChangeUserDbPathMoveFilesFailed);
        EXPECT_EQ(outcome.failure->params.value(QStringLiteral("path")).toString(), newPath);
        EXPECT_FALSE(app->Implementation()->IsRelocating());
        EXPECT_EQ(StoredPath(), dbPath_);
        EXPECT_EQ(Messages(dbPath_), 30);
        EXPECT_EQ(Messages(newPath), 0) << "the target kept part of the copy";
    }
    // A wrong key cannot read the old database: refused, and the new file,
    // made by the relocation, is removed again.
    const QString fresh = dir_.filePath(QStringLiteral("fresh/domain.db"));
    const Outcome wrongKey = Relocate(*app, fresh, QStringLiteral("not-the-key"));
    ASSERT_TRUE(wrongKey.failure.has_value());
    EXPECT_FALSE(QFile::exists(fresh));
    EXPECT_EQ(Messages(dbPath_), 30);
    // Still movable afterwards.
    EXPECT_FALSE(Relocate(*app, fresh, key_).failure.has_value());
    EXPECT_EQ(Messages(fresh), 30);
}

// A second request while one runs is refused and does not disturb it.
TEST_F(RelocationTest, SecondRequestWhileOneRuns) {
    MakeUser();
    auto app = Open();
    QSemaphore entered, release;
    HoldFirstTable(*app, entered, release);
    QSignalSpy failed(app.get(), &AppAssets::UserDBPathChangeFailed);
    QSignalSpy changed(app.get(), &AppAssets::UserDBPathChanged);
    const QString first = dir_.filePath(QStringLiteral("first.db"));
    app->ChangeUserDBPath(rest_.BaseUrl(), QString::fromLatin1(kUserId), first, key_);
    ASSERT_TRUE(entered.tryAcquire(1, kRelocationBoundMs));
    app->ChangeUserDBPath(rest_.BaseUrl(), QStringLiteral("other-user"), dir_.filePath(QStringLiteral("2.db")), key_);
    ASSERT_EQ(failed.size(), 1);
    const Notification n = failed.front().at(3).value<Notification>();
    EXPECT_EQ(n.code, Notification::kChangeUserDbPathMigrationInProgress);
    EXPECT_EQ(n.params.value(QStringLiteral("user_id")).toString(), QStringLiteral("other-user"));
    release.release();
    ASSERT_TRUE(WaitUntil([&] { return changed.size() == 1; }, kRelocationBound));
    EXPECT_EQ(failed.size(), 1);
    EXPECT_EQ(StoredPath(), first);
    EXPECT_EQ(Messages(first), 30);
}

// Destroyed while the copy runs: the copy stops, the old database stays.
TEST_F(RelocationTest, DestroyedWhileCopying) {
    MakeUser();
    auto app = Open();
    QSemaphore entered, release;
    HoldFirstTable(*app, entered, release);
    const QString target = dir_.filePath(QStringLiteral("target.db"));
    app->ChangeUserDBPath(rest_.BaseUrl(), QString::fromLatin1(kUserId), target, key_);
    ASSERT_TRUE(entered.tryAcquire(1, kRelocationBoundMs));
    app->Implementation()->CancelRelocation();  // as the destructor does first
    release.release();
    app.reset();
    EXPECT_EQ(StoredPath(), dbPath_);
    EXPECT_EQ(Messages(dbPath_), 30);
    EXPECT_FALSE(QFile::exists(target));
}

// Another process commits into the user's database, one generation after
// the other, while the database is moved. Every generation it was told had
// been committed is in the database the user's row names afterwards:
// commits wait while the copy runs and are refused on the old file once the
// row has moved. Twenty relocations in four tests of five, so that a busy
// machine's slowness is spread over four time limits.
class RelocationRoundTest : public RelocationTest, public ::testing::WithParamInterface<int> {};

TEST_P(RelocationRoundTest, CommitsOfAnotherProcessMeanwhileAreKept) {
    MakeUser();
    auto app = Open();
    constexpr int kRounds = 5;
    QStringList faults;
    int committedAfterwards = 0;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const QString label = QString::number(round);
        const QString to = dir_.filePath(QStringLiteral("%1/domain.db").arg(round % 2 != 0 ? "a" : "b"));
        HelperProcess writer({QStringLiteral("commit"), StoredPath(), label}, key_);
        ASSERT_TRUE(writer.AwaitCount(QStringLiteral("committed "), 3)) << writer.Transcript();
        ASSERT_FALSE(writer.Ended()) << writer.Transcript();

        const Outcome outcome = Relocate(*app, to, key_);
        ASSERT_FALSE(outcome.failure.has_value()) << Text(outcome.failure).toStdString();
        ASSERT_EQ(StoredPath(), to);
        // The writer tries a few more times on the file it has open.
        const int tried = writer.Lines().size();
        ASSERT_TRUE(writer.AwaitLines(tried + 3)) << writer.Transcript();
        for (qsizetype i = tried; i < writer.Lines().size(); ++i) {
            if (writer.Lines()[i].startsWith(QStringLiteral("committed "))) ++committedAfterwards;
        }
        writer.CloseInput();
        ASSERT_TRUE(writer.AwaitEnd());

        const QSet<QString> stored = Generations(to, label);
        int committed = 0;
        QStringList missing;
        for (const QString& line : writer.Lines()) {
            if (!line.startsWith(QStringLiteral("committed "))) continue;
            ++committed;
            const QString generation = line.section(QLatin1Char(' '), 1);
            if (!stored.contains(generation)) missing << generation;
        }
        if (!missing.isEmpty()) {
            faults << QStringLiteral("round %1: %2 of %3 committed generations missing (%4)")
                          .arg(round)
                          .arg(missing.size())
                          .arg(committed)
                          .arg(missing.join(QLatin1Char(' ')));
        }
        EXPECT_EQ(Messages(to), 30);
    }
    EXPECT_TRUE(faults.isEmpty()) << faults.size() << " of " << kRounds << " rounds lost commits; "
                                  << committedAfterwards << " commits were acknowledged after a relocation ended:\n"
                                  << faults.join(QLatin1Char('\n')).toStdString();
}

// A relocation killed after its copy was saved but before the user's row
// followed leaves a whole copy at the new path. The copy is the relocation's
// own: a later relocation there replaces it. A database there that no
// relocation made stays as it is.
TEST_F(RelocationTest, CopyLeftByAKilledRelocationIsReplaced) {
    MakeUser();
    const QString target = dir_.filePath(QStringLiteral("moved/domain.db"));
    {
        const std::unique_ptr<HelperProcess> held = HeldAfterFirstTable(target);
        ASSERT_NE(held, nullptr);
        HelperProcess& relocation = *held;
        // The user's row cannot follow while the meta database is locked: the
        // copy is saved, then the relocation waits.
        const WriteLock meta(metaPath_);
        ASSERT_TRUE(meta.Locked());
        relocation.Send();
        ASSERT_TRUE(relocation.AwaitLine(QStringLiteral("progress 9")));
        ASSERT_TRUE(WaitUntil([&] { return Messages(target) == 30 || relocation.Ended(); }, kRelocationBound));
        ASSERT_FALSE(relocation.Ended()) << relocation.Transcript();
        relocation.Kill();
        ASSERT_TRUE(relocation.AwaitEnd());
    }
    EXPECT_EQ(StoredPath(), dbPath_);
    EXPECT_EQ(Messages(dbPath_), 30);
    ASSERT_EQ(Messages(target), 30);

    auto app = Open();
    const Outcome outcome = Relocate(*app, target, key_);
    ASSERT_FALSE(outcome.failure.has_value()) << Text(outcome.failure).toStdString();
    EXPECT_EQ(StoredPath(), target);
    EXPECT_EQ(Messages(target), 30);
    EXPECT_EQ(Count(target, "domain"), 1);
    EXPECT_FALSE(QFile::exists(dbPath_));

    // A whole database that no relocation made: refused, and kept as it is.
    const QString foreign = dir_.filePath(QStringLiteral("foreign/domain.db"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(foreign).absolutePath()));
    ASSERT_TRUE(QFile::copy(target, foreign));
    const QByteArray bytes = testsupport::ReadFile(foreign);
    const Outcome refused = Relocate(*app, foreign, key_);
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_EQ(refused.failure->code, Notification::kChangeUserDbPathMoveFilesFailed);
    EXPECT_EQ(testsupport::ReadFile(foreign), bytes);
    EXPECT_EQ(StoredPath(), target);
    EXPECT_EQ(Messages(target), 30);
}

// Relocations killed at random points lose nothing: the user's row always
// names a whole database, and the next relocation gets through whatever the
// killed one left behind (its copy, or the old files after the row moved).
// Twenty kills in four tests of five, so that a busy machine's slowness is
// spread over four time limits.
TEST_P(RelocationRoundTest, KilledAnywhereLosesNothing) {
    MakeUser();
    auto app = Open();
    const QString paths[] = {dir_.filePath(QStringLiteral("a/domain.db")),
                             dir_.filePath(QStringLiteral("b/domain.db"))};
    ASSERT_FALSE(Relocate(*app, paths[0], key_).failure.has_value());
    const auto other = [&](const QString& path) { return path == paths[0] ? paths[1] : paths[0]; };

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    constexpr int kKills = 5;
    int kills = 0;
    db::Database meta(metaPath_);  // watched for the row's move
    std::map<std::string, int> states;
    QStringList faults;
    for (int attempt = 0; kills < kKills && attempt < 3 * kKills; ++attempt) {
        const QString from = StoredPath();
        const QString to = other(from);
        HelperProcess relocation(
            {QStringLiteral("relocate"), metaPath_, rest_.BaseUrl(), QString::fromLatin1(kUserId), to}, key_);
        ASSERT_TRUE(relocation.AwaitLine(QStringLiteral("ready")));
        // The kill point: right after the start or after one of the first
        // eight tables, then up to 20 ms more (9 picks in 15); after the last
        // table, where the copy is saved, the row moves and the old files go,
        // then up to 30 ms more (4 in 15); or as soon as the user's row names
        // the new file, before the old files go (2 in 15).
        const int pick = std::uniform_int_distribution<int>(0, 14)(random);
        const int table = std::min(pick, 9);
        const bool onceMoved = pick >= 13;
        const auto extra = std::chrono::microseconds(
            onceMoved ? 0 : std::uniform_int_distribution<int>(0, pick >= 9 ? 30000 : 20000)(random));
        relocation.Send();
        QString event = table == 0 ? QStringLiteral("started") : QStringLiteral("progress %1").arg(table);
        WaitUntil([&] { return relocation.Said(event) || relocation.Ended(); }, kRelocationBound);
        if (onceMoved) {
            // Looked at as often as it can be: the old files go right after.
            const QDeadlineTimer giveUp(kRelocationBound);
            while (!relocation.Ended() && !giveUp.hasExpired()) {
                QCoreApplication::processEvents();
                const auto rows = meta.query("SELECT local_db_file FROM user WHERE user_id = ?", {kUserId});
                if (rows && !rows->empty() && QString::fromStdString(rows->front().front().bytes()) == to) {
                    event = QStringLiteral("the row moved");
                    break;
                }
            }
        }
        std::this_thread::sleep_for(extra);
        if (relocation.Ended()) continue;
        relocation.Kill();
        ASSERT_TRUE(relocation.AwaitEnd());
        ++kills;
        const QString point = QStringLiteral("kill %1 (%2 + %3 us)").arg(kills).arg(event).arg(extra.count());

        const QString named = StoredPath();
        if (named != from && named != to) {
            faults << point + QStringLiteral(": the row names ") + named;
            continue;
        }
        const char* state = named == to
                                ? (QFile::exists(from) ? "row moved, old files left" : "row moved, old files gone")
                            : !QFile::exists(to)       ? "nothing at the target"
                            : Contents(to).first == 30 ? "copy saved, row not moved"
                                                       : "copy unsaved";
        ++states[state];
        // The next relocation gets through, and what it moved (every row,
        // counted on the way) is all the user had: the row's database lost
        // nothing either.
        const QString next = other(named);
        const Outcome outcome = Relocate(*app, next, key_);
        const std::pair<int64_t, int64_t> whole{30, 1};
        if (outcome.failure) {
            faults << point + QStringLiteral(" (%1): the next relocation failed: ").arg(state) + Text(outcome.failure);
            if (Contents(named) != whole) faults << point + QStringLiteral(": the row's database lost rows");
            continue;
        }
        if (StoredPath() != next || Contents(next) != whole || QFile::exists(named)) {
            faults << point + QStringLiteral(" (%1): the next relocation did not move everything").arg(state);
        }
    }
    for (const auto& [state, count] : states) std::cout << "[ probe    ] " << count << " x " << state << "\n";
    EXPECT_EQ(kills, kKills);
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Round, RelocationRoundTest, ::testing::Range(1, 5));

// What lies at a path, told byte for byte: its kind, owner, mode and inode,
// and its bytes (a file), its entries (a folder), or where it points and
// what lies there (a link).
QString Snapshot(const QString& path, int depth = 0) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return QStringLiteral("nothing");
    QString out = QStringLiteral("mode %1 owner %2 inode %3: ")
                      .arg(st.st_mode, 0, 8)
                      .arg(st.st_uid)
                      .arg(static_cast<qulonglong>(st.st_ino));
    if (S_ISLNK(st.st_mode)) {
        const QString to = QFile::symLinkTarget(path);
        char text[4096];
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
        out += QStringLiteral("link to ") + QString::fromLocal8Bit(text, n < 0 ? 0 : n);
        if (depth == 0) out += QStringLiteral(" -> ") + Snapshot(to, 1);
    } else if (S_ISREG(st.st_mode)) {
        const QByteArray bytes = testsupport::ReadFile(path);
        out += QStringLiteral("%1 bytes sha256 %2")
                   .arg(bytes.size())
                   .arg(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    } else if (S_ISDIR(st.st_mode)) {
        out += QStringLiteral("folder of ") +
               QDir(path)
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden)
                   .join(QLatin1Char(','));
    }
    return out;
}

// The bytes of the file at `path`; none when there is no file to read.
std::optional<QByteArray> BytesAt(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

QStringList DatabaseFiles(const QString& path) {
    return {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm"), path + QStringLiteral("-journal")};
}

// The same for a database path and its companion files, a line each.
std::string DatabaseSnapshot(const QString& path) {
    QStringList out;
    for (const QString& file : DatabaseFiles(path)) out << file + QStringLiteral(": ") + Snapshot(file);
    return out.join(QLatin1Char('\n')).toStdString();
}

// A whole SQLite database of another program's (no key), as bytes.
QByteArray ForeignDatabase(const QString& scratch) {
    {
        db::Database other(scratch);
        EXPECT_TRUE(other.execute("CREATE TABLE notes (text TEXT)"));
        EXPECT_TRUE(other.execute("INSERT INTO notes VALUES ('another program''s own')"));
        other.close();
    }
    const QByteArray bytes = testsupport::ReadFile(scratch);
    EXPECT_FALSE(bytes.isEmpty());
    return bytes;
}

// Relocations of the user's database to `target`, killed after their first
// table, until another program's database (`foreign`) made at `target` after
// the killed relocation's files were deleted takes the very inode the
// relocation made: the file system gives each new file the lowest free
// inode it finds near the folder, so new files are made until one gets the
// freed inode, those before it kept aside as fillers of the lower ones. Any
// process on the machine may take the freed inode first and keep it; then
// the killed relocation is made again, on an inode of its own. False (with
// a failure) when it cannot be set up.
bool PlantOnTheFreedInode(const QString& target, const QByteArray& foreign,
                          const std::function<std::unique_ptr<HelperProcess>(const QString&)>& heldAfterFirstTable) {
    struct stat made {};
    bool reused = false;
    int attempts = 0;
    int relocations = 0;
    const QString folder = QFileInfo(target).absolutePath();
    for (; relocations < 10 && !reused; ++relocations) {
        {
            const std::unique_ptr<HelperProcess> held = heldAfterFirstTable(target);
            if (held == nullptr) return false;
            held->Kill();
            EXPECT_TRUE(held->AwaitEnd());
        }
        if (::lstat(QFile::encodeName(target).constData(), &made) != 0) {
            ADD_FAILURE() << "the killed relocation made no file";
            return false;
        }
        for (const QString& file : DatabaseFiles(target)) QFile::remove(file);
        for (int tries = 0; tries < 5000 && !reused; ++tries, ++attempts) {
            const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                ADD_FAILURE() << std::strerror(errno);
                return false;
            }
            struct stat now {};
            EXPECT_EQ(::fstat(fd, &now), 0);
            reused = now.st_ino == made.st_ino && now.st_dev == made.st_dev;
            if (reused) {
                EXPECT_EQ(::write(fd, foreign.constData(), static_cast<size_t>(foreign.size())), foreign.size());
            }
            ::close(fd);
            if (!reused && !QFile::rename(target, folder + QStringLiteral("/filler-%1").arg(attempts))) {
                ADD_FAILURE() << "a filler cannot be kept aside";
                return false;
            }
        }
    }
    EXPECT_TRUE(reused) << "the file system gave the freed inode of none of " << relocations
                        << " killed relocations to any of " << attempts << " new files: the case cannot be set up here";
    if (reused)
        std::cout << "[ inode    ] reused after " << attempts << " attempt(s), relocation " << relocations << "\n";
    return reused;
}

// A relocation killed half-way recorded the file it made at the target. That
// file is deleted, and another program's database takes its place on the very
// inode the record names (the file system gives a freed inode to the next
// file). The relocation's record does not make that database the program's:
// the next start and a relocation there leave it as it is, and the
// relocation is refused.
TEST_F(RelocationTest, DatabaseOnAReusedInodeIsNotTakenForALeftover) {
    MakeUser();
    const QString target = dir_.filePath(QStringLiteral("moved/domain.db"));
    const QByteArray foreign = ForeignDatabase(dir_.filePath(QStringLiteral("scratch.db")));
    ASSERT_TRUE(PlantOnTheFreedInode(target, foreign, [&](const QString& t) { return HeldAfterFirstTable(t); }));
    const std::string before = DatabaseSnapshot(target);

    auto app = Open();  // the next start
    EXPECT_EQ(DatabaseSnapshot(target), before) << "the start took the database for a leftover";
    const Outcome outcome = Relocate(*app, target, key_);
    ASSERT_TRUE(outcome.failure.has_value()) << "the relocation took another program's database for its own";
    EXPECT_EQ(outcome.failure->code, Notification::kChangeUserDbPathMoveFilesFailed);
    EXPECT_EQ(DatabaseSnapshot(target), before);
    EXPECT_EQ(testsupport::ReadFile(target), foreign);
    EXPECT_EQ(StoredPath().toStdString(), dbPath_.toStdString());
    EXPECT_EQ(Messages(dbPath_), 30);
}

// The same on a file system that keeps no birth times (ext4 made with
// 128-byte inodes): the user's database moves onto it and about on it, what
// a relocation killed there left goes at the next start, and another
// program's database on the very inode a killed relocation's record names
// is left as it is by the next start and by a relocation there, which is
// refused.
TEST_F(RelocationTest, FilesAreToldApartWhereTheFileSystemKeepsNoBirthTimes) {
    testsupport::NoBirthTimeFolder folder;  // before the threads and processes that use it
    if (!folder.Ready()) GTEST_SKIP() << folder.Why().toStdString();
    MakeUser();
    auto app = Open();
    const QString first = folder.filePath(QStringLiteral("user/domain.db"));
    const QString second = folder.filePath(QStringLiteral("moved/domain.db"));
    for (const QString& to : {first, second}) {
        SCOPED_TRACE(to.toStdString());
        const QString from = StoredPath();
        const Outcome outcome = Relocate(*app, to, key_);
        ASSERT_FALSE(outcome.failure.has_value()) << Text(outcome.failure).toStdString();
        EXPECT_EQ(StoredPath().toStdString(), to.toStdString());
        EXPECT_EQ(MessagesIfWritable(to), 30);
        for (const QString& file : DatabaseFiles(from)) {
            EXPECT_EQ(Snapshot(file).toStdString(), "nothing") << "left: " << file.toStdString();
        }
    }
    app.reset();

    const QString killed = folder.filePath(QStringLiteral("killed/domain.db"));
    {
        const std::unique_ptr<HelperProcess> held = HeldAfterFirstTable(killed);
        ASSERT_NE(held, nullptr);
        held->Kill();
        ASSERT_TRUE(held->AwaitEnd());
    }
    ASSERT_NE(Snapshot(killed), QStringLiteral("nothing")) << "the killed relocation left nothing";
    Open().reset();  // the next start
    for (const QString& file : DatabaseFiles(killed)) {
        EXPECT_EQ(Snapshot(file).toStdString(), "nothing") << "left by the start: " << file.toStdString();
    }

    const QString reused = folder.filePath(QStringLiteral("reused/domain.db"));
    const QByteArray foreign = ForeignDatabase(folder.filePath(QStringLiteral("scratch.db")));
    ASSERT_TRUE(PlantOnTheFreedInode(reused, foreign, [&](const QString& t) { return HeldAfterFirstTable(t); }));
    const std::string before = DatabaseSnapshot(reused);
    app = Open();  // the next start
    EXPECT_EQ(DatabaseSnapshot(reused), before) << "the start took the database for a leftover";
    const Outcome outcome = Relocate(*app, reused, key_);
    EXPECT_TRUE(outcome.failure.has_value()) << "the relocation took another program's database for its own";
    EXPECT_EQ(DatabaseSnapshot(reused), before);
    EXPECT_TRUE(BytesAt(reused) == foreign);
    EXPECT_EQ(StoredPath().toStdString(), second.toStdString());
    EXPECT_EQ(MessagesIfWritable(second), 30);
}

// Whatever is at the target already and was not made by the program is left
// as it is, byte for byte, unopened and never followed, and the relocation
// is refused with its failure.
TEST_F(RelocationTest, AnythingAtTheTargetIsLeftAsItIs) {
    MakeUser();
    const QByteArray key = key_.toUtf8();
    struct Case {
        const char* name;
        std::function<void(const QString& path)> plant;
    };
    const QString outside = dir_.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    const QByteArray foreign = ForeignDatabase(dir_.filePath(QStringLiteral("scratch.db")));
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    };
    std::vector<Case> cases = {
        {"a database under the user's key holding other tables",
         [&](const QString& path) {
             db::Database other(path);
             other.setCipherKey(key);
             ASSERT_TRUE(other.execute("CREATE TABLE diary (entry TEXT)"));
             ASSERT_TRUE(other.execute("INSERT INTO diary VALUES ('mine')"));
             other.close();
         }},
        {"a database under the user's key the copy is refused into, in rollback journal mode",
         [&](const QString& path) {
             db::Database other(path);
             other.setCipherKey(key);
             ASSERT_TRUE(db::CreateDomainDbSchema(other));
             ASSERT_TRUE(other.execute("INSERT INTO audit (apply_code) VALUES ('stray')"));
             ASSERT_TRUE(other.query("PRAGMA journal_mode = DELETE").has_value());
             other.close();
         }},
        {"an empty file", [&](const QString& path) { write(path, QByteArray()); }},
        {"a plain text file", [&](const QString& path) { write(path, "the user's notes\n"); }},
        {"another program's database", [&](const QString& path) { write(path, foreign); }},
        {"a link to nothing",
         [&](const QString& path) {
             ASSERT_TRUE(QFile::link(outside + QStringLiteral("/made-through-the-link.db"), path));
         }},
        {"a link to a file",
         [&](const QString& path) {
             write(outside + QStringLiteral("/linked.txt"), "linked bytes");
             ASSERT_TRUE(QFile::link(outside + QStringLiteral("/linked.txt"), path));
         }},
        {"a folder",
         [&](const QString& path) {
             ASSERT_TRUE(QDir().mkpath(path));
             write(path + QStringLiteral("/inside"), "inside");
         }},
        {"a write-ahead log of another database, alone",
         [&](const QString& path) { write(path + QStringLiteral("-wal"), "not a log of ours"); }},
        // Last: a relocation that opens it waits on it for ever.
        {"a named pipe",
         [&](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); }},
    };
    auto app = Open();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectPlantedTargetLeftAsItIs(*app, ++index, c.plant, outside);
    }
    EXPECT_EQ(Messages(dbPath_), 30);
}

// A file of another user at the target is left as it is too. Only root can
// give a file to another user.
TEST_F(RelocationTest, AnotherUsersFileAtTheTargetIsLeftAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: no file of another user can be made here";
    MakeUser();
    const QString outside = dir_.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    auto app = Open();
    ExpectPlantedTargetLeftAsItIs(
        *app, 1,
        [](const QString& path) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write("someone else's"), 14);
            file.close();
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
            struct stat status {};
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
            ASSERT_EQ(status.st_uid, 65534u);
        },
        outside);
    EXPECT_EQ(Messages(dbPath_), 30);
}

void RelocationTest::ExpectPlantedTargetLeftAsItIs(AppAssets& app, int index,
                                                   const std::function<void(const QString&)>& plant,
                                                   const QString& outside) {
    // A user of its own for each case, with a copy of the database.
    const QString user = QStringLiteral("planted-%1").arg(index);
    const QString source = dir_.filePath(QStringLiteral("sources/%1/domain.db").arg(index));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(source).absolutePath()));
    ASSERT_TRUE(QFile::copy(dbPath_, source));
    app.AddUser(rest_.BaseUrl(), user, QString(), source, QStringLiteral("c"));
    const QString folder = dir_.filePath(QStringLiteral("planted/%1").arg(index));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString target = folder + QStringLiteral("/domain.db");
    plant(target);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string before = DatabaseSnapshot(target);
    const std::string outsideBefore = Snapshot(outside).toStdString();
    const std::string sourceBefore = Snapshot(source).toStdString();
    const Outcome outcome = Relocate(app, target, key_, user);
    EXPECT_TRUE(outcome.failure.has_value()) << "accepted";
    if (outcome.failure) {
        EXPECT_EQ(outcome.failure->code, Notification::kChangeUserDbPathMoveFilesFailed);
        EXPECT_FALSE(outcome.failure->params.value(QStringLiteral("reason")).toString().isEmpty());
    }
    EXPECT_EQ(DatabaseSnapshot(target), before);
    EXPECT_EQ(Snapshot(outside).toStdString(), outsideBefore) << "a link was followed";
    EXPECT_EQ(StoredPath(user).toStdString(), source.toStdString());
    EXPECT_EQ(Snapshot(source).toStdString(), sourceBefore);
}

// A relocation killed between its two commits (the old database closed to
// writers, the user's row pointed at the new file), while another process
// commits into the user's database in a loop: every commit acknowledged to
// that process is in the database the row names, and the next start leaves
// that database taking writes and nothing of the killed relocation behind.
// The relocation is stopped at the step that points the row, on entering and
// on leaving it, by a debugger.
TEST_F(RelocationTest, KilledBetweenItsTwoCommitsLosesNoCommit) {
    const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
    ASSERT_FALSE(gdb.isEmpty()) << "gdb is needed to stop the relocation between its commits";
    MakeUser();
    struct Case {
        const char* name;
        bool leaving;
    };
    const Case cases[] = {{"on entering the step that points the row", false},
                          {"on leaving the step that points the row", true}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString label = QString::number(++round);
        const QString from = StoredPath();
        const QString to = dir_.filePath(QStringLiteral("kill%1/domain.db").arg(round));
        HelperProcess writer({QStringLiteral("commit"), from, label}, key_);
        ASSERT_TRUE(writer.AwaitCount(QStringLiteral("committed "), 3)) << writer.Transcript();
        ASSERT_FALSE(writer.Ended()) << writer.Transcript();

        HelperProcess relocation(
            {QStringLiteral("relocate"), metaPath_, rest_.BaseUrl(), QString::fromLatin1(kUserId), to}, key_);
        ASSERT_TRUE(relocation.AwaitLine(QStringLiteral("ready")));
        QStringList arguments{
            QStringLiteral("-nx"), QStringLiteral("-batch"),
            QStringLiteral("-p"),  QString::number(relocation.Pid()),
            QStringLiteral("-ex"), QStringLiteral("set confirm off"),
            QStringLiteral("-ex"), QStringLiteral("set pagination off"),
            QStringLiteral("-ex"), QStringLiteral("break AppAssetsImpl.cpp:cdrc::AppAssetsImpl::PointUserAt"),
            QStringLiteral("-ex"), QStringLiteral("echo armed\\n"),
            QStringLiteral("-ex"), QStringLiteral("continue")};
        if (c.leaving) arguments << QStringLiteral("-ex") << QStringLiteral("finish");
        arguments << QStringLiteral("-ex") << QStringLiteral("kill");
        QProcess debugger;
        debugger.setProcessChannelMode(QProcess::MergedChannels);
        QByteArray said;
        QObject::connect(&debugger, &QProcess::readyRead, &debugger, [&] { said += debugger.readAll(); });
        debugger.start(gdb, arguments);
        ASSERT_TRUE(WaitUntil([&] { return said.contains("armed") || debugger.state() == QProcess::NotRunning; },
                              kRelocationBound))
            << said.toStdString();
        ASSERT_TRUE(said.contains("armed")) << said.toStdString();
        relocation.Send();
        ASSERT_TRUE(WaitUntil([&] { return relocation.Ended(); }, kRelocationBound)) << said.toStdString();
        ASSERT_TRUE(WaitUntil([&] { return debugger.state() == QProcess::NotRunning; }, kRelocationBound));
        ASSERT_TRUE(said.contains("Breakpoint 1,")) << "the relocation never reached the step:\n"
                                                    << said.toStdString() << relocation.Transcript();
        ASSERT_FALSE(relocation.Said(QStringLiteral("changed")));
        std::cout << "[ killed   ] " << c.name << ": the row names "
                  << (StoredPath() == to ? "the new file" : "the old file") << "\n";

        // The writer goes on beside what the kill left.
        const qsizetype tried = writer.Lines().size();
        ASSERT_TRUE(writer.AwaitLines(tried + 3)) << writer.Transcript();

        // The next start: the application's assets open, then the user's
        // database as the program opens it.
        Open().reset();
        {
            auto assets = std::make_unique<UserAssets>(StoredPath(), key_);
            assets->SetMetaDbPath(metaPath_);
            assets->SetCurrentUser(QString::fromLatin1(kUserId), QString(), rest_.BaseUrl(), jwt_, QString());
            assets->Initialize();
            ASSERT_NE(assets->GetDomainDb(), nullptr);
            EXPECT_TRUE(Db(*assets)->execute("INSERT INTO meta (cdrc_key, cdrc_value) VALUES (?, x'00')",
                                             {"after the start " + label.toStdString()}))
                << "the database the row names takes no writes after the next start";
        }
        const qsizetype started = writer.Lines().size();
        ASSERT_TRUE(writer.AwaitLines(started + 3)) << writer.Transcript();
        writer.CloseInput();
        ASSERT_TRUE(writer.AwaitEnd());

        const QString named = StoredPath();
        ASSERT_TRUE(named == from || named == to) << named.toStdString();
        const QSet<QString> stored = Generations(named, label);
        QStringList missing;
        int committed = 0;
        for (const QString& line : writer.Lines()) {
            if (!line.startsWith(QStringLiteral("committed "))) continue;
            ++committed;
            if (!stored.contains(line.section(QLatin1Char(' '), 1))) missing << line.section(QLatin1Char(' '), 1);
        }
        EXPECT_TRUE(missing.isEmpty()) << missing.size() << " of " << committed
                                       << " acknowledged commits are not in the database the row names: "
                                       << missing.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(Messages(named), 30);
        const QString other = named == from ? to : from;
        for (const QString& file : DatabaseFiles(other)) {
            EXPECT_EQ(Snapshot(file).toStdString(), "nothing") << "left behind the start: " << file.toStdString();
        }
    }
}

// Another process renames a file of its own over the target, or over the
// user's current database, while the copy runs (right after one of the
// tables, another one each run). The relocation takes neither for the file
// it made or copied: it fails, the user's row names the current database
// still, the file put there stays as it is, and the user's data keeps every
// row and takes writes (where the current database was replaced, the racer
// moved it aside first, so that the test can read it there). Twenty races
// on each path in four tests of five; the fourth makes its files by name,
// as where the file system makes none without one.
class RelocationRaceTest : public RelocationTest, public ::testing::WithParamInterface<int> {};

TEST_P(RelocationRaceTest, FileRenamedOverEitherPathDuringTheCopyIsLeftAsItIs) {
    MakeUser();
    const bool byName = GetParam() == 4;
    tcrypto::internal::set_unnamed_creation(!byName);
    const auto unnamedAgain = qScopeGuard([] { tcrypto::internal::set_unnamed_creation(true); });
    const QByteArray foreign = ForeignDatabase(dir_.filePath(QStringLiteral("scratch.db")));
    auto app = Open();
    constexpr int kRuns = 5;
    constexpr int kTables = 9;
    struct Side {
        const char* name;
        bool overTarget;
    };
    const Side sides[] = {{"over the target", true}, {"over the current database", false}};
    QStringList faults;
    for (const Side& side : sides) {
        int failed = 0, lost = 0, replacedGone = 0;
        for (int run = 1; run <= kRuns; ++run) {
            const int table = 1 + ((GetParam() - 1) * kRuns + run - 1) % kTables;
            const QString label =
                QStringLiteral("%1 %2, after table %3").arg(QLatin1String(side.name)).arg(run).arg(table);
            SCOPED_TRACE(label.toStdString());
            // A user of its own for each run, with a copy of the database.
            const QString user = QStringLiteral("race-%1-%2").arg(side.overTarget ? 't' : 'c').arg(run);
            const QString folder = dir_.filePath(QStringLiteral("race/") + user);
            const QString current = folder + QStringLiteral("/current/domain.db");
            const QString target = folder + QStringLiteral("/moved/domain.db");
            const QString aside = folder + QStringLiteral("/current/moved-aside.db");
            ASSERT_TRUE(QDir().mkpath(QFileInfo(current).absolutePath()));
            ASSERT_TRUE(QFile::copy(dbPath_, current));
            app->AddUser(rest_.BaseUrl(), user, QString(), current, QStringLiteral("c"));
            const QString replaced = side.overTarget ? target : current;

            // The racer runs on the copying thread, right after the table.
            QString racer;
            bool raced = false;
            QObject context;
            QObject::connect(
                app->Implementation(), &AppAssetsImpl::UserDBPathChangeProgress, &context,
                [&](const QString&, const QString&, const QString&, int progress, int) {
                    if (progress != table || raced) return;
                    raced = true;
                    if (!side.overTarget &&
                        ::link(QFile::encodeName(current).constData(), QFile::encodeName(aside).constData()) != 0) {
                        racer = QStringLiteral("link aside: ") + QString::fromLocal8Bit(std::strerror(errno));
                    }
                    const QString made = replaced + QStringLiteral(".racer");
                    QFile file(made);
                    if (!file.open(QIODevice::WriteOnly) || file.write(foreign) != foreign.size()) {
                        racer = QStringLiteral("writing ") + made + QStringLiteral(" failed");
                    }
                    file.close();
                    if (::rename(QFile::encodeName(made).constData(), QFile::encodeName(replaced).constData()) != 0) {
                        racer = QStringLiteral("rename: ") + QString::fromLocal8Bit(std::strerror(errno));
                    }
                },
                Qt::DirectConnection);
            const Outcome outcome = Relocate(*app, target, key_, user);
            ASSERT_TRUE(raced) << "the copy never reached table " << table;
            ASSERT_TRUE(racer.isEmpty()) << racer.toStdString();

            if (outcome.failure)
                ++failed;
            else
                faults << label + QStringLiteral(": the relocation changed the user's database");
            if (QFileInfo(replaced).isSymLink() || BytesAt(replaced) != foreign) {
                ++replacedGone;
                faults << label + QStringLiteral(": the file renamed there is gone or changed: ") + Snapshot(replaced);
            }
            // The user's data: in the database the row names, or aside.
            const QString named = StoredPath(user);
            const QString data = named != current ? named : side.overTarget ? current : aside;
            const int64_t rows = MessagesIfWritable(data);
            if (rows != 30) {
                ++lost;
                faults << label +
                              QStringLiteral(
                                  ": the user's database holds %1 messages (-1 unreadable, -2 "
                                  "refusing writes): ")
                                  .arg(rows) +
                              Snapshot(data);
            }
            if (named != current) faults << label + QStringLiteral(": the row names ") + named;
            // The new file, the relocation's own, goes with the relocation.
            if (outcome.failure && !side.overTarget && Snapshot(target) != QStringLiteral("nothing")) {
                faults << label + QStringLiteral(": the relocation's own target is left: ") + Snapshot(target);
            }
        }
        std::cout << "[ race     ] " << side.name << ": " << kRuns << " runs, " << failed << " failed as they must, "
                  << lost << " lost the user's data, " << replacedGone << " removed or changed the file put there"
                  << (byName ? " (files made by name)" : "") << "\n";
    }
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Group, RelocationRaceTest, ::testing::Range(1, 5));

// A user's current database that is not a regular file of the user's own
// (a symbolic link, another user's file, a folder) is never taken for the
// relocation's own: the call refuses it at once, saying what it is, and
// nothing changes.
TEST_F(RelocationTest, CurrentDatabaseNotAFileOfTheUsersIsRefusedAtOnce) {
    MakeUser();
    struct Case {
        const char* name;
        std::function<void(const QString& path)> make;
        QString reason;
        bool needsRoot;
    };
    const Case cases[] = {
        {"a symbolic link to a copy of the database",
         [&](const QString& path) {
             ASSERT_TRUE(QFile::copy(dbPath_, path + QStringLiteral(".real")));
             ASSERT_TRUE(QFile::link(path + QStringLiteral(".real"), path));
         },
         QStringLiteral("the current database file is a symbolic link"), false},
        {"another user's copy of the database",
         [&](const QString& path) {
             ASSERT_TRUE(QFile::copy(dbPath_, path));
             ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0) << std::strerror(errno);
         },
         QStringLiteral("the current database file belongs to another user"), true},
        {"a folder", [&](const QString& path) { ASSERT_TRUE(QDir().mkpath(path)); },
         QStringLiteral("the current database file is not a regular file"), false},
    };
    auto app = Open();
    int index = 0;
    QStringList skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            skipped << QString::fromLatin1(c.name);
            continue;
        }
        const QString user = QStringLiteral("unusual-%1").arg(++index);
        const QString folder = dir_.filePath(QStringLiteral("unusual/%1").arg(index));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString current = folder + QStringLiteral("/domain.db");
        c.make(current);
        app->AddUser(rest_.BaseUrl(), user, QString(), current, QStringLiteral("c"));
        const QString target = folder + QStringLiteral("/moved/domain.db");
        const std::string before = Snapshot(current).toStdString();
        QSignalSpy failed(app.get(), &AppAssets::UserDBPathChangeFailed);
        QSignalSpy changed(app.get(), &AppAssets::UserDBPathChanged);
        app->ChangeUserDBPath(rest_.BaseUrl(), user, target, key_);
        const bool atOnce = failed.size() == 1;
        // Otherwise it ends later; the test waits for that before it looks.
        EXPECT_TRUE(WaitUntil([&] { return !failed.isEmpty() || !changed.isEmpty(); }, kRelocationBound));
        EXPECT_TRUE(atOnce) << "not refused within the call";
        ASSERT_EQ(failed.size(), 1) << "not refused";
        const Notification n = failed.front().at(3).value<Notification>();
        EXPECT_EQ(n.code, Notification::kChangeUserDbPathMoveFilesFailed);
        EXPECT_EQ(n.params.value(QStringLiteral("reason")).toString().toStdString(), c.reason.toStdString());
        EXPECT_EQ(StoredPath(user).toStdString(), current.toStdString());
        EXPECT_EQ(Snapshot(current).toStdString(), before);
        EXPECT_EQ(Snapshot(target).toStdString(), "nothing");
    }
    EXPECT_EQ(Messages(dbPath_), 30);
    if (!skipped.isEmpty()) {
        GTEST_SKIP() << "not root: another user's file cannot be made here, so these cases did not run: "
                     << skipped.join(QStringLiteral(", ")).toStdString();
    }
}

// A relocation killed during its copy leaves the new database and the
// companion files it made for it (a write-ahead log, a shared-memory file).
// The next start removes the database with those companions, and only
// those: a file at a companion's name that is another than the one made
// (the user's journal, a file renamed over the log) stays, and so does every
// file beside a database that is no longer the one made, the relocation's
// own log included (that database would take the log for its own).
TEST_F(RelocationTest, CompanionsOfALeftoverGoOnlyWithItAndOnlyAsMade) {
    MakeUser();
    const QByteArray foreign = ForeignDatabase(dir_.filePath(QStringLiteral("scratch.db")));
    const auto renameOver = [](const QString& path, const QByteArray& bytes) {
        testsupport::WriteFile(path + QStringLiteral(".new"), bytes);
        ASSERT_EQ(
            ::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(), QFile::encodeName(path).constData()),
            0)
            << std::strerror(errno);
    };
    struct Case {
        const char* name;
        std::function<void(const QString& target)> plant;
        QStringList removed;  // the names (suffixes) that go; the others stay as they are
    };
    const Case cases[] = {
        {"a user's journal beside the leftover",
         [&](const QString& t) { testsupport::WriteFile(t + QStringLiteral("-journal"), "the user's own journal"); },
         {"", "-wal", "-shm"}},
        {"a file renamed over the leftover's write-ahead log",
         [&](const QString& t) { renameOver(t + QStringLiteral("-wal"), "another program's log"); },
         {"", "-shm"}},
        {"another database renamed over the leftover, with its own write-ahead log",
         [&](const QString& t) {
             renameOver(t, foreign);
             renameOver(t + QStringLiteral("-wal"), "the other database's log, holding its last commits");
         },
         {}},
        {"another database renamed over the leftover, beside the leftover's write-ahead log",
         [&](const QString& t) { renameOver(t, foreign); },
         {}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = dir_.filePath(QStringLiteral("companions/%1/domain.db").arg(++index));
        {
            const std::unique_ptr<HelperProcess> held = HeldAfterFirstTable(target);
            ASSERT_NE(held, nullptr);
            held->Kill();
            ASSERT_TRUE(held->AwaitEnd());
        }
        for (const char* suffix : {"", "-wal", "-shm"}) {
            ASSERT_NE(Snapshot(target + QLatin1String(suffix)), QStringLiteral("nothing"))
                << "the killed relocation left no " << (*suffix != 0 ? suffix : "database");
        }
        c.plant(target);
        std::map<QString, std::string> before;
        for (const QString& file : DatabaseFiles(target)) before[file] = Snapshot(file).toStdString();

        Open().reset();  // the next start

        for (const QString& file : DatabaseFiles(target)) {
            const QString suffix = file.mid(target.size());
            if (c.removed.contains(suffix)) {
                EXPECT_EQ(Snapshot(file).toStdString(), "nothing") << "left: " << file.toStdString();
            } else {
                EXPECT_EQ(Snapshot(file).toStdString(), before[file]) << "removed or changed: " << file.toStdString();
            }
        }
    }
    EXPECT_EQ(StoredPath(), dbPath_);
    EXPECT_EQ(Messages(dbPath_), 30);
}

// A start that cannot check now what a killed relocation left (its folder is
// not there, or another file system is mounted on it, as on a drive not
// mounted at this start; the users of the meta database cannot be read)
// leaves it and its record as they are, and a later start that can check it
// removes it.
TEST_F(RelocationTest, LeftoverThatCannotBeCheckedNowIsRemovedByALaterStart) {
    MakeUser();
    const auto meta = [&](const char* sql) {
        db::Database database(metaPath_);
        EXPECT_TRUE(database.execute(sql)) << sql;
    };
    const auto systemError = [](const char* step) {
        return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
    };
    const auto renameFolder = [&](const QString& from, const QString& to) {
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0
                   ? QString()
                   : systemError("rename");
    };
    struct Case {
        const char* name;
        // Each gives why it failed, or nothing.
        std::function<QString(const QString& folder)> hide;
        std::function<QString(const QString& folder)> show;
        bool mounts;  // may be skipped where the test can mount nothing
    };
    const Case cases[] = {
        {"its folder is not there",
         [&](const QString& folder) { return renameFolder(folder, folder + QStringLiteral(".away")); },
         [&](const QString& folder) { return renameFolder(folder + QStringLiteral(".away"), folder); }, false},
        {"another file system is mounted on its folder",
         [&](const QString& folder) {
             QString why;
             if (!testsupport::PrivateMounts(&why)) return why;
             return ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                            "mode=0700") == 0
                        ? QString()
                        : systemError("mount");
         },
         [&](const QString& folder) {
             return ::umount2(QFile::encodeName(folder).constData(), 0) == 0 ? QString() : systemError("umount");
         },
         true},
        {"the users cannot be read",
         [&](const QString&) {
             meta("ALTER TABLE user RENAME TO user_hidden");
             meta("CREATE VIEW user AS SELECT * FROM no_such_table");
             return QString();
         },
         [&](const QString&) {
             meta("DROP VIEW user");
             meta("ALTER TABLE user_hidden RENAME TO user");
             return QString();
         },
         false},
    };
    int index = 0;
    QStringList skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir_.filePath(QStringLiteral("unchecked/%1").arg(++index));
        const QString target = folder + QStringLiteral("/domain.db");
        {
            const std::unique_ptr<HelperProcess> held = HeldAfterFirstTable(target);
            ASSERT_NE(held, nullptr);
            held->Kill();
            ASSERT_TRUE(held->AwaitEnd());
        }
        const std::string before = DatabaseSnapshot(target);
        ASSERT_NE(Snapshot(target), QStringLiteral("nothing")) << "the killed relocation left nothing";

        if (const QString why = c.hide(folder); !why.isEmpty()) {
            ASSERT_TRUE(c.mounts) << why.toStdString();
            skipped << QStringLiteral("%1 (%2)").arg(QLatin1String(c.name), why);
            continue;
        }
        Open().reset();  // a start that cannot check it
        const QString shown = c.show(folder);
        ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
        EXPECT_EQ(DatabaseSnapshot(target), before) << "changed by the start that could not check it";

        Open().reset();  // a later start
        for (const QString& file : DatabaseFiles(target)) {
            EXPECT_EQ(Snapshot(file).toStdString(), "nothing") << "left by the later start: " << file.toStdString();
        }
    }
    EXPECT_EQ(StoredPath(), dbPath_);
    EXPECT_EQ(Messages(dbPath_), 30);
    if (!skipped.isEmpty()) {
        GTEST_SKIP() << "no file system can be mounted here: " << skipped.join(QStringLiteral("; ")).toStdString();
    }
}

// Where the file system makes no file without a name, the target is made by
// name and recorded right after. When the record cannot be written, the file
// made goes again, and only that file: one that another process renamed
// over it meanwhile stays, and the relocation fails.
TEST_F(RelocationTest, TargetMadeByNameGoesAgainOnlyAsMade) {
    MakeUser();
    tcrypto::internal::set_unnamed_creation(false);
    const auto unnamedAgain = qScopeGuard([] { tcrypto::internal::set_unnamed_creation(true); });
    const QByteArray foreign = ForeignDatabase(dir_.filePath(QStringLiteral("scratch.db")));
    const QString target = dir_.filePath(QStringLiteral("by-name/domain.db"));
    auto app = Open();
    QSignalSpy failed(app.get(), &AppAssets::UserDBPathChangeFailed);
    QSignalSpy changed(app.get(), &AppAssets::UserDBPathChanged);
    {
        // The meta database refuses the relocation's records from the moment
        // this lock goes; until then the relocation waits for it with its
        // file made.
        const WriteLock held(metaPath_, [](db::Database& meta) {
            return meta.execute(
                "CREATE TRIGGER refuse_relocation_records BEFORE INSERT ON meta WHEN substr(NEW.cdrc_key, 1, 17) = "
                "'relocation_files:' BEGIN SELECT RAISE(ABORT, 'refused'); END");
        });
        ASSERT_TRUE(held.Locked());
        app->ChangeUserDBPath(rest_.BaseUrl(), QString::fromLatin1(kUserId), target, key_);
        ASSERT_TRUE(WaitUntil(
            [&] { return Snapshot(target) != QStringLiteral("nothing") || !failed.isEmpty() || !changed.isEmpty(); },
            kRelocationBound));
        ASSERT_TRUE(failed.isEmpty() && changed.isEmpty()) << "the relocation ended without waiting for its record";
        testsupport::WriteFile(target + QStringLiteral(".racer"), foreign);
        ASSERT_EQ(::rename(QFile::encodeName(target + QStringLiteral(".racer")).constData(),
                           QFile::encodeName(target).constData()),
                  0);
    }
    ASSERT_TRUE(WaitUntil([&] { return !failed.isEmpty() || !changed.isEmpty(); }, kRelocationBound));
    EXPECT_EQ(failed.size(), 1) << "the relocation did not fail";
    EXPECT_TRUE(BytesAt(target) == foreign) << Snapshot(target).toStdString();
    EXPECT_EQ(StoredPath().toStdString(), dbPath_.toStdString());
    EXPECT_EQ(MessagesIfWritable(dbPath_), 30);
}

}  // namespace
