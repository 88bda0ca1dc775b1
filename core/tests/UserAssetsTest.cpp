/*
 * Exercises a user's assets from start to shutdown, against fake REST and key services and real
 * database files. Initialize first settles the key of the domain database, from the given
 * credential, a stored wrapped key or a newly generated one, and only then opens the file; the
 * tests check both databases through connections of their own. Operations run on an engine thread
 * and their outcomes are relayed as signals on the owner thread, so the tests have to run the
 * event loop before they look at a result. The service endpoints are shared by the whole process,
 * which is why SetUp sets them and TearDown clears them.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QMetaMethod>
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "LogCapture.h"
#include "assets/DomainDbCredential.h"
#include "assets/UserAssetsImpl.h"
#include "cdrc/DomainDb.h"
#include "cdrc/ServiceEndpoints.h"
#include "cdrc/UserAssets.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/FakeKeyService.h"
#include "cdrc/testsupport/TestSupport.h"
#include "crypto/CryptoManager.h"
#include "db/Database.h"
#include "db/Records.h"
#include "ops/OpTask.h"
#include "runtime/ExecutionEngine.h"
#include "tcrypto/bytes.h"
#include "tcrypto/crypto_pack.h"

using namespace cdrc;
using namespace std::chrono_literals;
using cdrc::coretest::LogCapture;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeKeyService;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::SpinEventLoop;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;

namespace {

// The identity the test token is issued for. The key service's data-key and decrypt paths contain
// it, so request counts are looked up with the same value.
const QString kEntity = QStringLiteral("2f6c1a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b");

// A database file opened with `key` (empty: no key) answers a read.
bool Opens(const QString& path, const QByteArray& key) {
    // Setting a key proves nothing by itself. The query forces the file to be read, and that is
    // where a wrong or absent key shows.
    db::Database database(path);
    database.setCipherKey(key);
    return database.query("SELECT count(*) FROM sqlite_master").has_value();
}

// Creating a table makes sure a header is written; an empty file would count as not encrypted. An
// ASSERT in here only leaves this function, so a caller that depends on the file has to check for
// a fatal failure itself.
void MakeDatabaseFile(const QString& path, const QByteArray& key) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    db::Database database(path);
    database.setCipherKey(key);
    ASSERT_TRUE(database.execute("CREATE TABLE t(x INTEGER)"));
}

// The members are public because the case functions of InitCase reach them through a reference to
// this class.
class UserAssetsTest : public ::testing::Test {
public:
    // Tests with a table of cases call this again in mid-test. runs_ grows each time, so the paths
    // move to a new folder and no database or log carries over, while the two fake servers live
    // on.
    void SetUp() override {
        qunsetenv("QV_OPENBAO_JWT");
        qunsetenv("CASDOOR_ID_TOKEN");
        qunsetenv("QV_TEST_OPENBAO_SERVICE_URL");
        // Each run (a test, or a case of a table) gets its own files.
        const QString run = dir_.filePath(QStringLiteral("run%1/").arg(++runs_));
        QDir().mkpath(run);
        log_.reset();  // the old capture would remove the new one's sink
        log_ = std::make_unique<LogCapture>(run + QStringLiteral("core.log"));
        rest_.RouteEmptySync();
        // No REST endpoint is set here; the address of the fake REST server reaches the assets
        // through SetCurrentUser in Make().
        SetServiceEndpoints(QString(), keys_.BaseUrl());
        jwt_ = keys_.IssueJwt(kEntity);
        // The folder user/ is left uncreated, and Initialize must cope with that. The folder of
        // the meta database, in contrast, has to exist, as the case with no-such-folder shows.
        dbPath_ = run + QStringLiteral("user/domain.db");
        metaPath_ = run + QStringLiteral("meta.db");
    }
    void TearDown() override { SetServiceEndpoints(QString(), QString()); }

    // A null credential, the default, tells Initialize to find the key itself. User, server
    // address and both paths must be set before Initialize, because the stored key is looked up by
    // them.
    std::unique_ptr<UserAssets> Make(const QString& credential = QString()) {
        auto assets = std::make_unique<UserAssets>(dbPath_, credential);
        assets->SetMetaDbPath(metaPath_);
        assets->SetCurrentUser(QStringLiteral("user-1"), QStringLiteral("User One"), rest_.BaseUrl(), jwt_,
                               QStringLiteral("refresh-1"));
        return assets;
    }
    // An initialised user's assets over a database keyed with a given text.
    std::unique_ptr<UserAssets> Ready() {
        // With a given key, Initialize needs neither the key service nor the meta database, so
        // tests of other things do not depend on them.
        auto assets = Make(QStringLiteral("given-key"));
        assets->Initialize();
        EXPECT_NE(assets->GetDomainDb(), nullptr);
        return assets;
    }

    // Spelled out by hand instead of calling WrappedDomainKeyRowKey: if the stored format changes,
    // the lookup below finds nothing and the tests notice.
    QString RowKey() const {
        return QStringLiteral("domain_db_key_ciphertext:") + rest_.BaseUrl() + QStringLiteral(":user-1:") + dbPath_;
    }
    // The wrapped key stored for this user, if any.
    std::optional<QByteArray> StoredWrappedKey() const {
        // db::Database creates a file that is not there, so merely looking would otherwise bring a
        // meta database into being.
        if (!QFile::exists(metaPath_)) return std::nullopt;
        db::Database meta(metaPath_);
        auto rows = meta.getAllObjects<db::Meta>(db::kMetaTable,
                                                 db::Col("cdrc_key") == db::Value::Text(RowKey().toStdString()));
        if (!rows || rows->empty()) return std::nullopt;
        const db::Blob& value = rows->front().cdrc_value;
        // Copies the bytes, since `rows` and the blob in it are gone once the function returns.
        return QByteArray(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size()));
    }
    int KeyRequests(const QString& path) const { return static_cast<int>(keys_.Server().RequestsTo(path).size()); }

    // Declared first and therefore destroyed last, after the log capture whose file lies in this
    // folder.
    TempDir dir_;
    int runs_ = 0;
    std::unique_ptr<LogCapture> log_;
    FakeHttpServer rest_;
    FakeKeyService keys_;
    QString jwt_;
    QString dbPath_;
    QString metaPath_;
    QString stash_;                     // kept by a case's arrangement for its check
    std::vector<Notification> errors_;  // ErrorOccurred of the assets under test
};

// ---------------------------------------------------------------------------
// Initialize: where the domain-database key comes from.

struct InitCase {
    const char* name;
    QString credential;                            // given to the constructor; null: resolve
    // Runs after SetUp and before Make(), so it can still change the paths the assets will be
    // given.
    std::function<void(UserAssetsTest&)> arrange;  // before the assets are made
    int errorCode;                                 // 0: success
    // Runs after Initialize while the assets are still alive, so the database may be open during
    // these checks.
    std::function<void(UserAssetsTest&, UserAssets&)> check;
};

TEST_F(UserAssetsTest, InitializeResolvesTheDomainDatabaseKey) {
    // Together the cases fix the order of decisions. A given credential wins; a stored key is
    // unwrapped; a plain file without a stored key is opened as it is. A new key is made only
    // where there is no file yet, because a new key could never open a file encrypted with another
    // one.
    const InitCase cases[] = {
        {"credential given", QStringLiteral("given-key"), nullptr, 0,
         [](UserAssetsTest& t, UserAssets&) {
             // No request and no meta database: a given credential bypasses the whole search for a
             // key.
             EXPECT_EQ(t.keys_.Server().RequestCount(), 0);
             EXPECT_FALSE(QFile::exists(t.metaPath_)) << "meta database used";
             EXPECT_TRUE(Opens(t.dbPath_, "given-key"));
             EXPECT_FALSE(Opens(t.dbPath_, QByteArray()));
         }},
        {"first start generates and stores the wrapped key", QString(), nullptr, 0,
         [](UserAssetsTest& t, UserAssets& assets) {
             // The generated credential is the Base64 text of 32 random bytes, 44 characters long.
             // The database is keyed with that text and not with the decoded bytes, as the two
             // Opens checks below tell apart; changing this would lock users out of existing
             // files.
             const QString credential = assets.Implementation()->UserContext().credential;
             EXPECT_EQ(QByteArray::fromBase64(credential.toLatin1()).size(), 32);
             const auto wrapped = t.StoredWrappedKey();
             ASSERT_TRUE(wrapped.has_value());
             EXPECT_TRUE(wrapped->startsWith("vault:")) << wrapped->toStdString();
             EXPECT_EQ(t.KeyRequests(FakeKeyService::DataKeyPath(kEntity)), 1);
             EXPECT_TRUE(IsEncryptedDatabaseFile(t.dbPath_));
             EXPECT_TRUE(Opens(t.dbPath_, credential.toUtf8()));
             EXPECT_FALSE(Opens(t.dbPath_, QByteArray::fromBase64(credential.toLatin1())));
             // Neither the plain key nor the wrapped one reaches the log.
             for (const auto& record : t.log_->records()) {
                 // Message and field values are joined into one text, so a key is found wherever
                 // in the record it was written.
                 QString text = record.message;
                 for (const auto& field : record.fields) text += QLatin1Char(' ') + field.second.toString();
                 EXPECT_FALSE(text.contains(credential)) << record.message.toStdString();
                 EXPECT_FALSE(text.contains(QString::fromUtf8(*wrapped))) << record.message.toStdString();
             }
         }},
        {"second start unwraps the stored key", QString(),
         [](UserAssetsTest& t) {
             // A complete first start leaves an encrypted file and its stored key behind. The
             // object must be gone before the second start opens the same file, and the requests
             // are cleared so that the counts below belong to the second start alone.
             auto first = t.Make();
             first->Initialize();
             ASSERT_NE(first->GetDomainDb(), nullptr);
             t.stash_ = first->Implementation()->UserContext().credential;
             first.reset();
             t.keys_.Server().ClearRequests();
         },
         0,
         [](UserAssetsTest& t, UserAssets& assets) {
             // The same key must come back through exactly one decrypt request. Another data-key
             // request would mean a new key had been made, and the existing file could not be
             // opened with it.
             EXPECT_EQ(assets.Implementation()->UserContext().credential, t.stash_);
             EXPECT_EQ(t.KeyRequests(FakeKeyService::DataKeyPath(kEntity)), 0);
             EXPECT_EQ(t.KeyRequests(FakeKeyService::DecryptPath(kEntity)), 1);
             EXPECT_TRUE(Opens(t.dbPath_, t.stash_.toUtf8()));
         }},
        {"plain file and no stored key", QString(), [](UserAssetsTest& t) { MakeDatabaseFile(t.dbPath_, {}); }, 0,
         [](UserAssetsTest& t, UserAssets& assets) {
             // A null credential after success means that the database runs without a key. The
             // plain file is neither encrypted on the way nor given a stored key.
             EXPECT_TRUE(assets.Implementation()->UserContext().credential.isNull());
             EXPECT_EQ(t.keys_.Server().RequestCount(), 0);
             EXPECT_FALSE(IsEncryptedDatabaseFile(t.dbPath_));
             EXPECT_FALSE(t.StoredWrappedKey().has_value());
         }},
        {"encrypted file and no stored key", QString(),
         [](UserAssetsTest& t) { MakeDatabaseFile(t.dbPath_, "other-key"); },
         Notification::kDomainDbKeyMissingForEncryptedDb,
         [](UserAssetsTest& t, UserAssets&) {
             // Refused before the key service is asked, since no key it could generate would open
             // this file. The file must stay as it was, still readable with its own key.
             EXPECT_EQ(t.keys_.Server().RequestCount(), 0);
             EXPECT_TRUE(Opens(t.dbPath_, "other-key")) << "file changed";
         }},
        {"key service silent", QString(),
         [](UserAssetsTest& t) { t.keys_.FailWith("POST", FakeKeyService::LoginPath(), FakeReply::Silent()); },
         Notification::kDomainDbKeyOpenBaoTimeout,
         [](UserAssetsTest& t, UserAssets&) {
             // A plain file left behind here would do lasting harm: the next start would find it
             // without a stored key and go on unencrypted, as in the plain-file case above.
             EXPECT_FALSE(QFile::exists(t.dbPath_)) << "a database was opened without the key";
             EXPECT_FALSE(t.StoredWrappedKey().has_value());
         }},
        {"key service refuses", QString(), [](UserAssetsTest&) { SetServiceEndpoints(QString(), QString()); },
         Notification::kOpenBaoServiceUrlEmpty,
         [](UserAssetsTest& t, UserAssets&) { EXPECT_FALSE(QFile::exists(t.dbPath_)); }},
        {"meta database unwritable", QString(),
         [](UserAssetsTest& t) { t.metaPath_ = t.dir_.filePath(QStringLiteral("no-such-folder/meta.db")); },
         Notification::kDomainDbKeyMetaDbAccessFailed,
         [](UserAssetsTest& t, UserAssets&) {
             // The meta database is tried before any key is requested, so no key is generated that
             // could not be stored. Reading front() is fine here because the loop has already
             // asserted exactly one error.
             EXPECT_EQ(t.keys_.Server().RequestCount(), 0);
             EXPECT_EQ(t.errors_.front().params.value(QStringLiteral("path")).toString(), t.metaPath_);
         }},
        {"no meta database path and no file", QString(), [](UserAssetsTest& t) { t.metaPath_.clear(); },
         Notification::kDomainDbKeyMetaDbPathRequired,
         [](UserAssetsTest& t, UserAssets&) { EXPECT_FALSE(QFile::exists(t.dbPath_)); }},
    };

    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the run that was set up before the test body, so each case starts with new
        // files, a new log and fresh endpoints.
        TearDown();
        SetUp();
        stash_.clear();
        errors_.clear();
        keys_.Server().ClearRequests();
        if (c.arrange) c.arrange(*this);
        // An ASSERT inside an arrangement leaves only that function. Without this line the case
        // would go on with a half-made arrangement.
        if (HasFatalFailure()) return;
        auto assets = Make(c.credential);
        // Only the case of a silent key service waits for the limit; the
        // others get one no loaded machine reaches.
        assets->Implementation()->SetKeyServiceTimeoutMs(
            c.errorCode == Notification::kDomainDbKeyOpenBaoTimeout ? 1500 : 120000);
        // Connected before Initialize, because errors are emitted while it runs and are examined
        // directly after it returns.
        QObject::connect(assets.get(), &ActiveNotify::ErrorOccurred,
                         [this](const Notification& n) { errors_.push_back(n); });
        assets->Initialize();
        if (c.errorCode == 0) {
            // The text after << is evaluated only when the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(errors_.empty()) << errors_.front().DefaultText().toStdString();
            EXPECT_NE(assets->GetDomainDb(), nullptr);
        } else {
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_EQ(errors_.front().code, c.errorCode) << errors_.front().DefaultText().toStdString();
            EXPECT_EQ(errors_.front().type, Notification::kError);
            // A failed Initialize must leave nothing half-built: no database, no engine and no
            // credential that a later attempt would take for a given one.
            EXPECT_EQ(assets->GetDomainDb(), nullptr);
            EXPECT_EQ(assets->Implementation()->Engine(), nullptr);
            EXPECT_TRUE(assets->Implementation()->UserContext().credential.isNull());
        }
        if (c.check) c.check(*this, *assets);
        // Destroyed before the next SetUp replaces the log and the folder. The login route is then
        // restored for all cases, because the key service outlives each of them.
        assets.reset();
        keys_.Restore("POST", FakeKeyService::LoginPath());
    }
}

TEST_F(UserAssetsTest, EncryptedFileTestReadsTheHeader) {
    struct Case {
        const char* name;
        std::optional<QByteArray> content;  // none: no readable file
        bool encrypted;
    };
    // A plain SQLite file begins with 16 bytes, the text "SQLite format 3" and a zero byte. An
    // empty file has nothing to decrypt and counts as plain, but a partial header or an unreadable
    // file counts as encrypted. The length 20 has to be given explicitly, since otherwise the
    // array would end at the zero byte after 15 characters.
    const Case cases[] = {
        {"empty", QByteArray(), false},
        {"short", QByteArray("SQLite"), true},
        {"plain header", QByteArray("SQLite format 3\0rest", 20), false},
        {"other bytes", QByteArray(32, 'x'), true},
        {"missing", std::nullopt, true},
    };
    for (const Case& c : cases) {
        const QString path = dir_.filePath(QString::fromLatin1(c.name));
        if (c.content) testsupport::WriteFile(path, *c.content);
        EXPECT_EQ(IsEncryptedDatabaseFile(path), c.encrypted) << c.name;
    }
}

// A stored row under another path (the database moved) is not used.
TEST_F(UserAssetsTest, WrappedKeyRowIsKeyedByServerUserAndPath) {
    EXPECT_EQ(WrappedDomainKeyRowKey(QStringLiteral("http://h:1"), QStringLiteral("u"), QStringLiteral("/p/d.db")),
              QStringLiteral("domain_db_key_ciphertext:http://h:1:u:/p/d.db"));
    auto first = Make();
    first->Initialize();
    ASSERT_NE(first->GetDomainDb(), nullptr);
    // Closes the database, so that the file can be moved as a whole.
    first.reset();
    const QString moved = dir_.filePath(QStringLiteral("moved/domain.db"));
    // QFile::rename does not create folders, so the target folder has to be there first.
    QDir().mkpath(QFileInfo(moved).absolutePath());
    ASSERT_TRUE(QFile::rename(dbPath_, moved));
    dbPath_ = moved;
    auto second = Make();
    QSignalSpy errors(second.get(), &ActiveNotify::ErrorOccurred);
    second->Initialize();
    ASSERT_EQ(errors.size(), 1);
    // The key is still stored, but under the old path. For the new path the file looks like an
    // encrypted database without a key, which is refused and not given a new key.
    EXPECT_EQ(errors.front().front().value<Notification>().code, Notification::kDomainDbKeyMissingForEncryptedDb);
}

// ---------------------------------------------------------------------------
// Lifecycle.

TEST_F(UserAssetsTest, InitializeAgainAndAfterShutdown) {
    auto assets = Ready();
    db::DomainDb* first = assets->GetDomainDb();
    assets->Initialize();
    // The same pointer proves that the open database was kept; callers may hold it across a
    // repeated Initialize.
    EXPECT_EQ(assets->GetDomainDb(), first);
    EXPECT_EQ(log_->withMessage(QStringLiteral("UserAssetsImpl already initialized, skip")).size(), 1u);

    EXPECT_EQ(assets->SyncData().Id(), 1u);
    // The sync started one line earlier may still be running at this point. Its outcome must not
    // turn up later, which the spy further down confirms by receiving id 2 as its first and only
    // result.
    assets->Shutdown();
    EXPECT_EQ(assets->GetDomainDb(), nullptr);
    EXPECT_EQ(assets->Implementation()->Engine(), nullptr);
    EXPECT_EQ(assets->Implementation()->Executor(), nullptr);
    EXPECT_EQ(assets->Implementation()->Crypto(), nullptr);
    // A second Shutdown finds nothing left to stop and has to be harmless.
    assets->Shutdown();

    assets->Initialize();
    ASSERT_NE(assets->GetDomainDb(), nullptr);
    QSignalSpy synced(assets.get(), &UserAssets::DataSyncFinished);
    EXPECT_EQ(assets->SyncData().Id(), 2u) << "ids continue after a new Initialize";
    ASSERT_TRUE(WaitUntil([&] { return synced.size() == 1; }));
    EXPECT_EQ(synced.front().front().value<uint32_t>(), 2u);
}

TEST_F(UserAssetsTest, ContextSettersKeepTextsUnchanged) {
    auto assets = std::make_unique<UserAssets>(dbPath_, QString());
    // Unlike the arguments of operations, the user's texts are kept with their blanks, because a
    // token or name must be passed on exactly as it was given.
    assets->SetCurrentUser(QStringLiteral(" u "), QStringLiteral(" name "), QStringLiteral("url"),
                           QStringLiteral(" token "), QStringLiteral(" refresh "));
    const CurrentUserInfo expected{QStringLiteral(" u "), QStringLiteral(" name "), QStringLiteral(" token "),
                                   QStringLiteral(" refresh ")};
    EXPECT_EQ(assets->GetCurrentUser(), expected);
    EXPECT_TRUE(assets->Implementation()->UserContext().credential.isNull());
    // An empty text is not a null one. Null lets Initialize look for a key, while empty counts as
    // given and means no key, so the key service is not asked.
    assets->SetCredential(QStringLiteral(""));
    EXPECT_FALSE(assets->Implementation()->UserContext().credential.isNull());
    // An empty credential opens the database without a key.
    assets->SetMetaDbPath(metaPath_);
    assets->Initialize();
    ASSERT_NE(assets->GetDomainDb(), nullptr);
    EXPECT_EQ(keys_.Server().RequestCount(), 0);
    assets.reset();
    EXPECT_TRUE(Opens(dbPath_, QByteArray()));
}

// Outcomes of operations still in flight are dropped; no thread is left.
TEST_F(UserAssetsTest, ShutdownWithOperationsInFlight) {
    // A silent reply takes the request and never answers, which keeps the operation in flight
    // until the shutdown.
    rest_.Route("POST", QStringLiteral("/api/message/update"), FakeReply::Silent());
    rest_.Route("POST", QStringLiteral("/api/message/list"), FakeReply::Silent());  // no sync pass ends
    auto assets = Ready();
    QSignalSpy read(assets.get(), &UserAssets::MessageRead);
    QSignalSpy readFailed(assets.get(), &UserAssets::MessageReadFailed);
    QSignalSpy synced(assets.get(), &UserAssets::DataSyncFinished);
    // A QPointer turns null when its object is deleted, so it can show after Shutdown whether the
    // thread object is gone.
    QPointer<QThread> engineThread = assets->Implementation()->Engine()->Thread();
    assets->ReadMessage(QStringLiteral("m-1"));
    assets->SyncData();
    // Both requests must have reached the server first. Otherwise Shutdown might find tasks that
    // are merely queued and the in-flight case would go untested.
    ASSERT_TRUE(WaitUntil([&] {
        return rest_.RequestsTo(QStringLiteral("/api/message/update")).size() == 1 &&
               !rest_.RequestsTo(QStringLiteral("/api/message/list")).isEmpty();
    }));
    // More tasks queued right before the shutdown still run or are dropped
    // without harm.
    for (int i = 0; i < 20; ++i) assets->ReadMessage(QString());

    assets->Shutdown();
    // Checked before the event loop runs again: Shutdown itself has to wait for the thread to end
    // and delete it.
    EXPECT_TRUE(engineThread.isNull()) << "engine thread left behind";
    // Gives any outcome still queued for the owner thread a chance to arrive, so that the zero
    // counts mean something.
    SpinEventLoop(500ms);
    EXPECT_EQ(read.size(), 0);
    EXPECT_EQ(synced.size(), 0);
    // Only the tasks with an empty code may have reported a failure. Another code here would mean
    // that the interrupted m-1 had been reported too.
    for (const QVariantList& args : readFailed) {
        EXPECT_EQ(args.at(2).value<Notification>().code, Notification::kReadMessageEmptyMessageCode);
    }
    // Started after Shutdown: dropped, nothing happens.
    assets->SyncData().Start();
    SpinEventLoop(100ms);
    EXPECT_EQ(synced.size(), 0);
}

// Shutdown, deletion and a second Initialize asked for while Initialize waits
// for the key service: none of them pulls the object from under the wait.
TEST_F(UserAssetsTest, RequestsDuringTheKeyServiceWait) {
    enum class Request { kShutdown, kDelete, kInitialize };
    for (const Request request : {Request::kShutdown, Request::kDelete, Request::kInitialize}) {
        SCOPED_TRACE(static_cast<int>(request));
        // With the login unanswered, Initialize stays in its wait, which runs a nested event loop;
        // the timer below fires inside that loop.
        keys_.FailWith("POST", FakeKeyService::LoginPath(), FakeReply::Silent());
        auto owned = Make();
        UserAssets* assets = owned.get();
        // The limit of 20 seconds lies well above the 10 seconds checked below, so a quick return
        // can only come from the request itself. The nested Initialize does not end the wait, so
        // that case needs the short limit to finish.
        assets->Implementation()->SetKeyServiceTimeoutMs(request == Request::kInitialize ? 1500 : 20000);
        QPointer<UserAssetsImpl> impl = assets->Implementation();
        QSignalSpy errors(assets, &ActiveNotify::ErrorOccurred);
        bool fired = false;
        QTimer::singleShot(100ms, [&] {
            fired = true;
            switch (request) {
            case Request::kShutdown: assets->Shutdown(); break;
            // Destroys the public object while its own Initialize is still on the call stack. From
            // here on `assets` dangles, which is why the kDelete branch looks only at the clock
            // and at the QPointer to the implementation.
            case Request::kDelete: owned.reset(); break;
            case Request::kInitialize: assets->Initialize(); break;
            }
        });
        QElapsedTimer clock;
        clock.start();
        assets->Initialize();
        EXPECT_TRUE(fired);
        switch (request) {
        case Request::kShutdown:
            EXPECT_LT(clock.elapsed(), 10000) << "the wait went on after Shutdown";
            // A wait ended by Shutdown is a wish of the caller and is not reported as an error.
            EXPECT_EQ(errors.size(), 0);
            EXPECT_EQ(assets->GetDomainDb(), nullptr);
            EXPECT_EQ(
                log_->withMessage(QStringLiteral("UserAssetsImpl::Shutdown deferred until the nested wait returns"))
                    .size(),
                1u);
            // The object is usable again.
            keys_.Restore("POST", FakeKeyService::LoginPath());
            assets->Initialize();
            EXPECT_NE(assets->GetDomainDb(), nullptr);
            break;
        case Request::kDelete:
            EXPECT_LT(clock.elapsed(), 10000);
            EXPECT_TRUE(impl.isNull()) << "implementation not deleted after the wait";
            break;
        // The inner call is skipped with a log entry and the outer one carries on until its own
        // limit, so there is one timeout error and not two.
        case Request::kInitialize:
            EXPECT_EQ(log_->withMessage(QStringLiteral("UserAssetsImpl::Initialize re-entered during async work, skip"))
                          .size(),
                      1u);
            ASSERT_EQ(errors.size(), 1);
            EXPECT_EQ(errors.front().front().value<Notification>().code, Notification::kDomainDbKeyOpenBaoTimeout);
            break;
        }
        owned.reset();
        keys_.Restore("POST", FakeKeyService::LoginPath());
        TearDown();
        SetUp();
    }
}

// ---------------------------------------------------------------------------
// Operations and relays.

TEST_F(UserAssetsTest, OperationIdsAndHandles) {
    auto assets = Ready();
    QSignalSpy synced(assets.get(), &UserAssets::DataSyncFinished);
    QSignalSpy readFailed(assets.get(), &UserAssets::MessageReadFailed);
    QSignalSpy deleteFailed(assets.get(), &UserAssets::MessageDeleteFailed);
    QSignalSpy cryptoStart(assets.get(), &UserAssets::CryptoOperationStart);

    // Ids are taken by the calls, whether or not the handle is started.
    Handle a = assets->ReadMessage(QStringLiteral("   "));
    // Setting `started` by hand keeps the handle from starting its operation when it is destroyed.
    // The id 2 is used up nevertheless, and the next call gets 3.
    Handle unused = assets->ReadAllMessages();
    unused.state->started = true;  // never runs
    Handle b = assets->DeleteMessage(QStringLiteral("  m-9 \t"));
    EXPECT_EQ(a.Id(), 1u);
    EXPECT_EQ(unused.Id(), 2u);
    EXPECT_EQ(b.Id(), 3u);
    // Crypto jobs count on their own, from 0.
    Handle seal = assets->EncryptFile(QStringLiteral(" /nonexistent/a "), dir_.filePath(QStringLiteral("a.sealed")),
                                      QString(128, QLatin1Char('1')));
    // Crypto jobs have a counter of their own, so this id may equal that of an ordinary operation;
    // the two kinds can only be told apart by their signals.
    EXPECT_EQ(seal.Id(), 0u);
    seal.Start();
    EXPECT_EQ(cryptoStart.size(), 1) << "CryptoOperationStart comes within Start";

    // Started as B then A; no answer arrives during the start itself.
    b.Start();
    a.Start();
    // Answers travel through the owner's event loop, which has not run since the start. Callers
    // can therefore store the id before any answer arrives.
    EXPECT_EQ(readFailed.size() + deleteFailed.size(), 0);
    {
        // The handle is a temporary, and its destruction at the end of the statement starts the
        // operation.
        const uint32_t dropped = assets->SyncData().Id();  // dropped unstarted: starts
        EXPECT_EQ(dropped, 4u);
    }
    ASSERT_TRUE(WaitUntil([&] { return readFailed.size() == 1 && deleteFailed.size() == 1 && synced.size() == 1; }));
    EXPECT_EQ(readFailed.front().at(0).value<uint32_t>(), 1u);
    // The blank code was trimmed to an empty text before the check, so the answer carries the
    // trimmed form.
    EXPECT_EQ(readFailed.front().at(1).toString(), QString());
    EXPECT_EQ(readFailed.front().at(2).value<Notification>().code, Notification::kReadMessageEmptyMessageCode);
    EXPECT_EQ(deleteFailed.front().at(0).value<uint32_t>(), 3u);
    EXPECT_EQ(deleteFailed.front().at(1).toString(), QStringLiteral("m-9")) << "argument not trimmed";
    EXPECT_EQ(synced.front().front().value<uint32_t>(), 4u);
    // Leaves time for a wrongly started ReadAllMessages to reach the server before its requests
    // are counted.
    SpinEventLoop(200ms);
    EXPECT_EQ(rest_.RequestsTo(QStringLiteral("/api/message/readAll")).size(), 0) << "unstarted operation ran";
}

// A failed sealing job says so before it finishes.
TEST_F(UserAssetsTest, FailedEncryptionIsReportedBeforeItsFinish) {
    auto assets = Ready();
    QStringList order;
    QList<Notification> failures;
    // The order matters to a caller that takes the finish as the end of the job and stops
    // listening: the reason has to be known by then.
    QObject::connect(assets.get(), &UserAssets::CryptoOperationFailed, [&](uint32_t, const Notification& n) {
        order << QStringLiteral("failed");
        failures << n;
    });
    QObject::connect(assets.get(), &UserAssets::CryptoOperationFinish,
                     [&](uint32_t) { order << QStringLiteral("finish"); });
    const QString target = dir_.filePath(QStringLiteral("out.sealed"));
    assets->EncryptFile(dir_.filePath(QStringLiteral("missing.txt")), target, QString(128, QLatin1Char('1')));
    ASSERT_TRUE(WaitUntil([&] { return order.contains(QStringLiteral("finish")); }));
    EXPECT_EQ(order, QStringList({QStringLiteral("failed"), QStringLiteral("finish")}));
    EXPECT_NE(failures.front().code, Notification::kEmptyNotification);
    // A failed job must not leave a target file that could be taken for a sealed one.
    EXPECT_FALSE(QFile::exists(target));
}

// Sealing and unsealing through the user's assets, with blank-padded texts.
TEST_F(UserAssetsTest, SealsAndUnsealsWithTrimmedArguments) {
    auto pack = std::make_shared<tcrypto::default_crypto_pack>();
    const auto privateKey = pack->gen_ecc_private_key();
    const auto publicKey = pack->gen_ecc_public_key_from_private_key(privateKey);
    // EncryptFile and DecryptFile take their keys as hexadecimal text, so the raw bytes of the
    // generated pair are converted here.
    const auto hex = [](const tcrypto::crypto_pack_interface::bytes& raw) {
        const tcrypto::internal::hex_bytes h = tcrypto::internal::to_hex(raw);
        return QString::fromLatin1(reinterpret_cast<const char*>(h.data()), static_cast<qsizetype>(h.size()));
    };
    const QString plain = dir_.filePath(QStringLiteral("plain.txt"));
    const QString sealed = dir_.filePath(QStringLiteral("plain.sealed"));
    const QString opened = dir_.filePath(QStringLiteral("opened.txt"));
    const QByteArray content(100000, 'p');
    testsupport::WriteFile(plain, content);

    auto assets = Ready();
    QStringList events;
    QObject::connect(assets.get(), &UserAssets::CryptoOperationStart,
                     [&](uint32_t id) { events << QStringLiteral("start %1").arg(id); });
    QObject::connect(assets.get(), &UserAssets::CryptoOperationFinish,
                     [&](uint32_t id) { events << QStringLiteral("finish %1").arg(id); });
    QObject::connect(assets.get(), &UserAssets::CryptoOperationFailed,
                     [&](uint32_t id, const Notification&) { events << QStringLiteral("failed %1").arg(id); });
    QSignalSpy progress(assets.get(), &UserAssets::CryptoOperationProgress);

    EXPECT_EQ(assets
                  ->EncryptFile(QStringLiteral("  ") + plain, sealed + QStringLiteral("\t "),
                                QStringLiteral(" ") + hex(publicKey) + QStringLiteral(" "))
                  .Id(),
              0u);
    // Sealing runs in the background, and the file must be complete before DecryptFile reads it.
    ASSERT_TRUE(WaitUntil([&] { return events.contains(QStringLiteral("finish 0")); }));
    EXPECT_TRUE(QFile::exists(sealed));
    EXPECT_FALSE(progress.isEmpty());
    // The last progress report must reach the full size of the plain file, here 100000 bytes.
    EXPECT_EQ(progress.back().at(2).value<uint64_t>(), static_cast<uint64_t>(content.size()));

    EXPECT_EQ(assets
                  ->DecryptFile(QStringLiteral(" ") + sealed, QStringLiteral(" ") + opened,
                                hex(privateKey) + QStringLiteral("\n"))
                  .Id(),
              1u);
    ASSERT_TRUE(WaitUntil([&] { return events.contains(QStringLiteral("finish 1")); }));
    // Comparing the whole list shows that each job started once and finished once, in that order,
    // and that no failure came in between.
    EXPECT_EQ(events, QStringList({QStringLiteral("start 0"), QStringLiteral("finish 0"), QStringLiteral("start 1"),
                                   QStringLiteral("finish 1")}));
    EXPECT_EQ(testsupport::ReadFile(opened), content);
}

// The public signals in their fixed order, then the added failure signal.
TEST_F(UserAssetsTest, SignalsInDeclaredOrder) {
    // Adding, removing or moving a signal in either class breaks this comparison. A new signal has
    // to be entered here at its place in the declaration.
    const QStringList expected = {"DomainCreated",
                                  "DomainCreateFailed",
                                  "DomainUpdated",
                                  "DomainUpdateFailed",
                                  "CloseDomainSuccess",
                                  "CloseDomainFailed",
                                  "ArchiveDomainSuccess",
                                  "ArchiveDomainFailed",
                                  "UnarchiveDomainSuccess",
                                  "UnarchiveDomainFailed",
                                  "DeleteDomainSuccess",
                                  "DeleteDomainFailed",
                                  "AddUserToDomainSuccess",
                                  "AddUserToDomainFailed",
                                  "RemoveUserFromDomainSuccess",
                                  "RemoveUserFromDomainFailed",
                                  "InstanceCreated",
                                  "InstanceCreateFailed",
                                  "InstanceStarted",
                                  "InstanceStartFailed",
                                  "InstanceRecovered",
                                  "InstanceRecoverFailed",
                                  "InstanceDeleted",
                                  "InstanceDeleteFailed",
                                  "AddWhitelistToInstanceSuccess",
                                  "AddWhitelistToInstanceFailed",
                                  "RemoveWhitelistFromInstanceSuccess",
                                  "RemoveWhitelistFromInstanceFailed",
                                  "ImportFileToInstanceSuccess",
                                  "ImportFileToInstanceFailed",
                                  "ImportFileToInstanceProgress",
                                  "ExportFileFromInstanceSuccess",
                                  "ExportFileFromInstanceFailed",
                                  "AuditRequestSuccess",
                                  "AuditRequestFailed",
                                  "AuditInstanceRequestSuccess",
                                  "AuditInstanceRequestFailed",
                                  "MessageRead",
                                  "MessageReadFailed",
                                  "AllMessagesRead",
                                  "AllMessagesReadFailed",
                                  "MessageDeleted",
                                  "MessageDeleteFailed",
                                  "DataSyncFinished",
                                  "CryptoOperationStart",
                                  "CryptoOperationProgress",
                                  "CryptoOperationFinish",
                                  "CryptoOperationCanceled",
                                  "CryptoOperationFailed"};
    for (const QMetaObject* meta : {&UserAssets::staticMetaObject, &UserAssetsImpl::staticMetaObject}) {
        QStringList names;
        // Starting at methodOffset() leaves out inherited signals such as ErrorOccurred, which are
        // not part of this list.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            if (m.methodType() == QMetaMethod::Signal) names << QString::fromLatin1(m.name());
        }
        EXPECT_EQ(names, expected) << meta->className();
    }
    // The outcome signals carry the executor's parameter names and types.
    const QMetaObject& op = OpTask::staticMetaObject;
    for (int i = op.methodOffset(); i < op.methodCount(); ++i) {
        const QMetaMethod m = op.method(i);
        // DataSynced is relayed under another name, DataSyncFinished, so a lookup by signature
        // would not find it.
        if (m.methodType() != QMetaMethod::Signal || m.name() == "DataSynced") continue;
        // The executor's signatures name the type without its namespace and the public ones with
        // it. The text has to be adapted, because indexOfSignal compares signatures literally and
        // gives -1 otherwise.
        const int index = UserAssets::staticMetaObject.indexOfSignal(
            m.methodSignature().replace("Notification", "cdrc::Notification"));
        ASSERT_GE(index, 0) << m.methodSignature().toStdString();
        EXPECT_EQ(UserAssets::staticMetaObject.method(index).parameterNames(), m.parameterNames())
            << m.name().toStdString();
    }
}

// A value of the parameter's type, different per signal and position.
QVariant SampleArgument(QMetaType type, int signal, int position) {
    // Signal 3 gets the id 1003 and the int -3, whatever the position. Its uint64_t at position 2
    // is 1099511627808, which lies above 32 bits so that a cut value would show, and a
    // Notification there carries the parameter 32.
    if (type == QMetaType::fromType<uint32_t>()) return QVariant::fromValue<uint32_t>(1000u + signal);
    if (type == QMetaType::fromType<QString>()) return QStringLiteral("s%1-%2").arg(signal).arg(position);
    if (type == QMetaType::fromType<uint64_t>())
        return QVariant::fromValue<uint64_t>((1ull << 40) + signal * 10 + position);
    if (type == QMetaType::fromType<int>()) return QVariant::fromValue<int>(-signal);
    if (type == QMetaType::fromType<Notification>()) {
        return QVariant::fromValue(Notification(Notification::kDbNotInitialized, Notification::kError,
                                                {{QStringLiteral("sample"), signal * 10 + position}}));
    }
    // A signal with a new parameter type ends up here. The test then fails with the name of the
    // type until a sample is added above.
    ADD_FAILURE() << "no sample for " << type.name();
    return {};
}

QVariantList SampleArguments(const QMetaMethod& signal, int number) {
    QVariantList args;
    for (int p = 0; p < signal.parameterCount(); ++p) args << SampleArgument(signal.parameterMetaType(p), number, p);
    return args;
}

// Emits `signal` of `sender` with the arguments on the calling thread.
void EmitWith(QObject* sender, const QMetaMethod& signal, const QVariantList& args) {
    // QGenericArgument keeps bare pointers to the type name and the value, so this list and `args`
    // must both outlive the invoke call.
    const QList<QByteArray> typeNames = signal.parameterTypes();
    // QMetaMethod::invoke takes up to ten arguments; the unused ones stay empty and are ignored.
    QGenericArgument g[10];
    for (int p = 0; p < args.size(); ++p) g[p] = QGenericArgument(typeNames[p].constData(), args[p].constData());
    EXPECT_TRUE(
        signal.invoke(sender, Qt::DirectConnection, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9]));
}

// Every outcome of the executor (emitted on the engine thread) and of the
// crypto manager reaches the public object with its arguments, on the
// owner thread.
TEST_F(UserAssetsTest, EverySignalIsRelayedWithItsArguments) {
    auto assets = Ready();
    UserAssetsImpl* impl = assets->Implementation();
    OpTask* task = impl->Executor();
    QObject* crypto = impl->Crypto();
    ExecutionEngine* engine = impl->Engine();

    struct Source {
        QObject* object;
        QByteArray signal;
        QByteArray relayed;
    };
    std::vector<Source> sources;
    const QMetaObject& op = OpTask::staticMetaObject;
    for (int i = op.methodOffset(); i < op.methodCount(); ++i) {
        const QMetaMethod m = op.method(i);
        if (m.methodType() != QMetaMethod::Signal) continue;
        sources.push_back({task, m.name(), m.name() == "DataSynced" ? QByteArray("DataSyncFinished") : m.name()});
    }
    // Guards the loop above. With the five crypto signals added below this makes 49, the number of
    // public signals.
    ASSERT_EQ(sources.size(), 44u);
    sources.push_back({crypto, "Start", "CryptoOperationStart"});
    sources.push_back({crypto, "Progress", "CryptoOperationProgress"});
    sources.push_back({crypto, "Finish", "CryptoOperationFinish"});
    sources.push_back({crypto, "Canceled", "CryptoOperationCanceled"});
    sources.push_back({crypto, "Message", "CryptoOperationFailed"});

    // Where each public signal is emitted.
    QThread* emittedOn = nullptr;
    // A connection without a receiver object runs on the emitting thread, so this records where
    // the relay emits. DomainCreated comes from the engine thread and so tests the crossing.
    QObject::connect(assets.get(), &UserAssets::DomainCreated, [&] { emittedOn = QThread::currentThread(); });

    std::set<QByteArray> relayed;
    int number = 0;
    for (const Source& s : sources) {
        SCOPED_TRACE(s.signal.toStdString());
        const QMetaObject* meta = s.object->metaObject();
        QMetaMethod signal;
        for (int i = 0; i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal && meta->method(i).name() == s.signal) {
                signal = meta->method(i);
            }
        }
        ASSERT_TRUE(signal.isValid());
        // Builds the signature the public signal should have from the parameter types of the
        // source, so a relay with different types is caught here as well as one that does not
        // exist.
        const int target =
            UserAssets::staticMetaObject.indexOfMethod(QMetaObject::normalizedSignature(s.relayed + "(" + [&] {
                QByteArrayList types;
                for (const QByteArray& t : signal.parameterTypes())
                    types << (t == "Notification" ? "cdrc::Notification" : t);
                return types.join(',');
            }() + ")"));
        ASSERT_GE(target, 0) << s.relayed.toStdString();
        QSignalSpy spy(assets.get(), UserAssets::staticMetaObject.method(target));
        // The number changes with every signal, so arguments left over from an earlier one cannot
        // pass for the right ones.
        const QVariantList sent = SampleArguments(signal, ++number);
        if (s.object == task) {
            // The executor emits on the engine thread, so the relay needs the owner's event loop
            // and has to be awaited. The crypto signals are emitted on this thread and must have
            // arrived when EmitWith returns.
            engine->SubmitImmediateTask([task, signal, sent] { EmitWith(task, signal, sent); });
            ASSERT_TRUE(WaitUntil([&] { return spy.size() == 1; }));
        } else {
            EmitWith(s.object, signal, sent);
            ASSERT_EQ(spy.size(), 1);
        }
        const QVariantList received = spy.front();
        ASSERT_EQ(received.size(), sent.size());
        for (int p = 0; p < sent.size(); ++p) {
            if (sent[p].metaType() == QMetaType::fromType<Notification>()) {
                EXPECT_EQ(received[p].value<Notification>().params, sent[p].value<Notification>().params) << p;
            } else {
                EXPECT_EQ(received[p], sent[p]) << p;
            }
        }
        relayed.insert(s.relayed);
    }
    // A set of 49 names also shows that no two sources end in the same public signal.
    EXPECT_EQ(relayed.size(), 49u);
    EXPECT_EQ(emittedOn, QThread::currentThread());
}

// The owner thread reads the domain database while operations on the engine
// thread write it (run once under ThreadSanitizer too).
TEST_F(UserAssetsTest, OwnerThreadReadsWhileTheEngineWrites) {
    rest_.Route("POST", QStringLiteral("/api/message/readAll"), testsupport::EnvelopeReply(QJsonArray()));
    auto assets = Ready();
    db::Database* database = assets->GetDomainDb()->Database();
    ASSERT_NE(database, nullptr);
    std::vector<db::Message> rows;
    for (uint64_t i = 1; i <= 50; ++i) {
        rows.push_back({i, "user-1", "m-" + std::to_string(i), "text", 1, 1700000000 + i, 0, 1700000100 + i});
    }
    ASSERT_TRUE(database->insertObjects(db::kMessageTable, rows));

    QSignalSpy done(assets.get(), &UserAssets::AllMessagesRead);
    QSignalSpy failed(assets.get(), &UserAssets::AllMessagesReadFailed);
    constexpr int kOperations = 10;
    // Dropping each returned handle starts its operation at once, so ten of them are queued behind
    // one another while the loop below reads.
    for (int i = 0; i < kOperations; ++i) assets->ReadAllMessages();
    int reads = 0;
    // processEvents delivers the answers; without it the two counts would never change. The limit
    // on reads ends the loop even if no answer comes, and the wait after it then covers the
    // remaining time.
    while (done.size() + failed.size() < kOperations && reads < 100000) {
        const auto result = database->query("SELECT count(*) FROM message WHERE read_status = 0");
        // A read that fails because the engine thread is just writing would show here, not only in
        // the final count.
        ASSERT_TRUE(result.has_value());
        ++reads;
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(WaitUntil([&] { return done.size() + failed.size() == kOperations; }));
    EXPECT_EQ(done.size(), kOperations);
    const auto unread = database->query("SELECT count(*) FROM message WHERE read_status = 0");
    ASSERT_TRUE(unread.has_value());
    EXPECT_EQ(unread->front().front().toInt64(), 0);
}

// Notices of the executor and of the domain database reach the public object.
TEST_F(UserAssetsTest, NoticesAreRelayed) {
    auto assets = Ready();
    QSignalSpy errors(assets.get(), &ActiveNotify::ErrorOccurred);
    QSignalSpy warnings(assets.get(), &ActiveNotify::WarningOccurred);
    const Notification error(Notification::kDbNotInitialized, Notification::kError);
    OpTask* task = assets->Implementation()->Executor();
    // Emitted on the engine thread, as the executor does, so the notice arrives only once the
    // event loop runs. The database's warning below is emitted on the owner thread and is counted
    // at once.
    assets->Implementation()->Engine()->SubmitImmediateTask([task, error] { emit task->ErrorOccurred(error); });
    ASSERT_TRUE(WaitUntil([&] { return errors.size() == 1; }));
    EXPECT_EQ(errors.front().front().value<Notification>().code, Notification::kDbNotInitialized);
    emit assets->GetDomainDb()->WarningOccurred(Notification(Notification::kDbNotInitialized, Notification::kWarning));
    EXPECT_EQ(warnings.size(), 1);
}

TEST_F(UserAssetsTest, MetaTypeNamesAreRegisteredAtLoad) {
    struct Case {
        const char* name;
        QMetaType type;
    };
    // The types are known both with and without their namespace, because signatures in either
    // spelling are resolved by name. cdrc::ErrorInfo is a further name for Notification.
    const Case cases[] = {
        {"cdrc::ErrorInfo", QMetaType::fromType<Notification>()},
        {"Notification", QMetaType::fromType<Notification>()},
        {"cdrc::Notification", QMetaType::fromType<Notification>()},
        {"cdrc::DomainInfo", QMetaType::fromType<DomainInfo>()},
        {"DomainInfo", QMetaType::fromType<DomainInfo>()},
        {"cdrc::InstanceApplyFileInfo", QMetaType::fromType<InstanceApplyFileInfo>()},
        {"InstanceApplyFileInfo", QMetaType::fromType<InstanceApplyFileInfo>()},
        {"cdrc::InstanceInfo", QMetaType::fromType<InstanceInfo>()},
        {"InstanceInfo", QMetaType::fromType<InstanceInfo>()},
        {"cdrc::AuditInfo", QMetaType::fromType<AuditInfo>()},
        {"AuditInfo", QMetaType::fromType<AuditInfo>()},
        {"cdrc::MessageInfo", QMetaType::fromType<MessageInfo>()},
        {"MessageInfo", QMetaType::fromType<MessageInfo>()},
        {"cdrc::UserInfo", QMetaType::fromType<UserInfo>()},
        {"UserInfo", QMetaType::fromType<UserInfo>()},
        {"uint32_t", QMetaType::fromType<uint32_t>()},
    };
    for (const Case& c : cases) {
        // An unregistered name gives an invalid QMetaType, which does not equal the expected one.
        // No UserAssets is created in this test, so the names may not depend on its constructor.
        EXPECT_EQ(QMetaType::fromName(c.name), c.type) << c.name;
    }
    EXPECT_EQ(DomainInfo().domain_type, 1);
}

}  // namespace
