// The bridge's session against a scripted façade: construction, sign-in and
// its refusal, initialisation failures, sign-out, shut-down, sync requests,
// session changes during the façade's nested waits, and the shared helpers.

#include "BridgeTestSupport.h"
#include "QtLogCapture.h"

#include "shell/AppCfg.h"

#include "cdrc/AppAssets.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <QEventLoop>
#include <QLoggingCategory>

#include <gtest/gtest.h>

using cdrc::Notification;

namespace {

// The three signals with which a session end tells the interface to show nothing.
const QStringList kEmptyLists = {QStringLiteral("domainListLoaded"), QStringLiteral("domainSummaryLoaded"),
                                 QStringLiteral("messageListLoaded")};

// Checks names and arguments of the three signals starting at index `from`. A failed
// initialisation passes 1, because the error signal comes before them. Entries after the three are
// not looked at, so callers that need an exact end compare the names themselves.
void ExpectEmptyLists(const SignalLog& log, qsizetype from = 0) {
    // Needed before the indexing below. In a helper a failed assertion leaves the helper and not
    // the test that called it.
    ASSERT_GE(log.entries.size(), from + 3);
    EXPECT_EQ(log.names().mid(from, 3), kEmptyLists);
    EXPECT_EQ(log.entries[from].args, QStringList{QStringLiteral("list(0)")});
    // The summary has an empty domain code and an empty map, so it belongs to no domain and clears
    // whichever one is shown.
    EXPECT_EQ(log.entries[from + 1].args, (QStringList{QString(), QStringLiteral("map(0)")}));
    EXPECT_EQ(log.entries[from + 2].args, QStringList{QStringLiteral("list(0)")});
}

// Two uses of one digest: shortened for log lines and in full for the folder of a user's database.
TEST(CdrcBridgeHelpers, HashForLogAndDomainDatabasePath) {
    // SHA-256 digests from Python's hashlib.
    EXPECT_EQ(CdrcBridge::hashForLog(QStringLiteral("user-1")), QStringLiteral("c6c289e49e9c"));
    // Outer blanks are removed before hashing, so the same user gets the same hash however the id
    // was typed.
    EXPECT_EQ(CdrcBridge::hashForLog(QStringLiteral("  user-1\t")), QStringLiteral("c6c289e49e9c"));
    EXPECT_EQ(CdrcBridge::hashForLog(QStringLiteral("用户")), QStringLiteral("0d0e1a86b3aa"));
    // A blank id gets a marker and not a digest, so a missing id can be told from a real one in
    // the log.
    EXPECT_EQ(CdrcBridge::hashForLog(QStringLiteral(" \n ")), QStringLiteral("<empty>"));

    // The root contains a doubled slash, a dot and a step up. It has to be cleaned to /data/root,
    // so that different spellings lead to the same database.
    BridgeUnderTest t(QStringLiteral("/data//root/./x/.."));
    // The folder name is the full digest of 64 digits. Its first 12 are the c6c289e49e9c from
    // above, so a log line can be matched to a folder.
    EXPECT_EQ(t.bridge.userDomainDbPath(QStringLiteral("user-1")),
              QStringLiteral("/data/root/users/c6c289e49e9c05b2145860387b73bcb18df43fb09a1e4a4a9713c76c88bb541b/"
                             "domain.db"));
}

// The reason is the name of the enumerator. Codes without one, here 0, -4 and 5000, all give the
// same general reason, so a lookup has to stand values below and beyond the list.
TEST(CdrcBridgeHelpers, ReasonCodeOfAnInitializationFailure) {
    const struct {
        int code;
        const char* reason;
    } cases[] = {{71, "kDbNotInitialized"},   {1, "kHttpResponseError"},    {326, "kDeleteInstanceQuarantineFailed"},
                 {0, "unknown_notification"}, {-4, "unknown_notification"}, {5000, "unknown_notification"}};
    for (const auto& c : cases) {
        Notification n;
        n.code = static_cast<Notification::NotificationCode>(c.code);
        EXPECT_EQ(CdrcBridge::notificationReasonCode(n), QLatin1String(c.reason)) << c.code;
    }
}

TEST(CdrcBridgeHelpers, CoreLogRecordsBecomeBreadcrumbs) {
    RecordingReports reports;
    // The fields are a list of pairs and may hold a key twice, but a breadcrumb stores a map. The
    // later pair wins, so "user" ends up as "b".
    const cdrc::detail::LogFields fields = {{QStringLiteral("user"), QStringLiteral("a")},
                                            {QStringLiteral("n"), 1},
                                            {QStringLiteral("user"), QStringLiteral("b")}};
    // Records with this name are dropped. The relays already leave a breadcrumb for the same
    // notification, and a second one would be a double.
    CdrcBridge::coreLogSink(reports, cdrc::detail::kWarn, QStringLiteral("notify.error"), fields);
    EXPECT_TRUE(reports.breadcrumbs.isEmpty()) << "notifications are reported by the relays";

    // The four known severities keep their level. A number outside them, here 7, is passed on as
    // info and not lost.
    const struct {
        int severity;
        const char* level;
    } levels[] = {{0, "debug"}, {1, "info"}, {2, "warning"}, {3, "error"}, {7, "info"}};
    for (const auto& l : levels) {
        reports.breadcrumbs.clear();
        // Close to the dropped name but with a capital letter and more words. It has to get
        // through, so the filter must not ignore case.
        CdrcBridge::coreLogSink(reports, static_cast<cdrc::detail::LogSeverity>(l.severity),
                                QStringLiteral("Notify.error sync pass"), fields);
        ASSERT_EQ(reports.breadcrumbs.size(), 1) << l.severity;
        const auto& crumb = reports.breadcrumbs.first();
        EXPECT_EQ(crumb.category, QStringLiteral("cdrc.core"));
        EXPECT_EQ(crumb.level, QLatin1String(l.level)) << l.severity;
        EXPECT_EQ(crumb.message, QStringLiteral("Notify.error sync pass"));
        EXPECT_EQ(crumb.data, (QVariantMap{{QStringLiteral("user"), QStringLiteral("b")}, {QStringLiteral("n"), 1}}));
    }
}

// The warning line and the breadcrumb are independent of each other: switching off the log
// category must not cost the reports their entry.
TEST(CdrcBridgeHelpers, LogNotificationAddsItsBreadcrumbEvenWhenTheWarningIsFiltered) {
    BridgeUnderTest t;
    // The last parameter uses a key that the bridge sets itself. The check on cdrc_code below
    // expects the number 12, so the bridge's value has to win over a parameter of the same name.
    const Notification n(Notification::kFailedResultCode, Notification::kWarning,
                         {{QStringLiteral("api"), QStringLiteral("/api/domain/list")},
                          {QStringLiteral("result_code"), 500},
                          {QStringLiteral("reason"), QStringLiteral("busy")},
                          {QStringLiteral("cdrc_code"), QStringLiteral("replaced")}});
    for (const bool warningsOn : {true, false}) {
        // Filter rules hold for the whole process. The empty rules in the first round lift any
        // earlier filter, and those after the loop do the same for later tests.
        QLoggingCategory::setFilterRules(warningsOn ? QString() : QStringLiteral("cdrc.warning=false"));
        QtLogCapture capture;
        t.reports.breadcrumbs.clear();
        t.bridge.logNotification(QStringLiteral("corelib Ctx"), n);
        // The log line has the numeric code and type, 12 and 1, followed by the localized text.
        EXPECT_EQ(capture.Text().contains(QStringLiteral("[CdrcBridge] corelib Ctx code=12 type=1 localized=\"")),
                  warningsOn);
        ASSERT_EQ(t.reports.breadcrumbs.size(), 1);
        const auto& crumb = t.reports.breadcrumbs.first();
        EXPECT_EQ(crumb.category, QStringLiteral("cdrc"));
        EXPECT_EQ(crumb.level, QStringLiteral("warning"));
        // The breadcrumb uses the default text and not the localized one, so the same failure
        // reads the same in the reports whatever language the interface has.
        EXPECT_EQ(crumb.message, QStringLiteral("corelib Ctx: ") + n.DefaultText());
        EXPECT_EQ(crumb.data.value(QStringLiteral("cdrc_code")), QVariant(12));
        EXPECT_EQ(crumb.data.value(QStringLiteral("reason")), QVariant(QStringLiteral("busy")));
    }
    QLoggingCategory::setFilterRules(QString());

    // The type of the notification decides the level. An unknown type, here 9, becomes info.
    const struct {
        Notification::NotificationType type;
        const char* level;
    } levels[] = {{Notification::kError, "error"},
                  {Notification::kWarning, "warning"},
                  {Notification::kMessage, "info"},
                  {static_cast<Notification::NotificationType>(9), "info"}};
    for (const auto& l : levels) {
        t.reports.breadcrumbs.clear();
        Notification typed(Notification::kDbNotInitialized, Notification::kError);
        // Written over the field after construction, which lets the row use a number that is not
        // in the enumeration.
        typed.type = l.type;
        t.bridge.logNotification(QStringLiteral("x"), typed);
        ASSERT_EQ(t.reports.breadcrumbs.size(), 1);
        EXPECT_EQ(t.reports.breadcrumbs.first().level, QLatin1String(l.level));
    }
}

TEST(CdrcBridgeHelpers, InitializeSetsUpTheCoreLogAndTrustsTheServer) {
    // Moves Qt's standard locations to test folders, so the log and data folder made below do not
    // land in the user's own profile.
    QStandardPaths::setTestModeEnabled(true);
    cdrc::testsupport::TempDir dir;
    const QString metaDb = dir.filePath(QStringLiteral("meta.db"));
    // The logger has one path for the whole process and initialize() changes it. The old one is
    // put back at the end for the tests that follow.
    const QString previousLog = cdrc::detail::GetLoggerFilePath();
    {
        // The inner block destroys the bridge before the log path is restored. The core and the
        // reports are declared first, so they outlive the bridge.
        FakeCore core;
        RecordingReports reports;
        // The blanks around the address must be gone in the trusted entry, or it would not match
        // the address used for requests.
        CdrcBridge bridge(metaDb, dir.path(), QStringLiteral(" https://rest.example "), QString(), core.factory(),
                          reports, BridgeWiring::serverProfile());
        bridge.initialize();
        bridge.initialize();  // a second call repeats the set-up

        const QString profileData = QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
                                        .filePath(AppCfg::profileDataRootName());
        EXPECT_EQ(cdrc::detail::GetLoggerFilePath(), QDir(profileData).filePath(QStringLiteral("cdrc-core.log")));
        // initialize() also has to create the folder, which the log file needs before it can be
        // written.
        EXPECT_TRUE(QFileInfo(profileData).isDir());
        // The list is read from the database through a separate object, so the entry has really
        // been stored. It holds one server although initialize() ran twice.
        EXPECT_EQ(cdrc::AppAssets(metaDb).ListTrustedServers(),
                  (QList<cdrc::TrustedServerInfo>{{QStringLiteral("https://rest.example"), QStringLiteral("{}")}}));
    }
    cdrc::detail::SetLoggerFilePath(previousLog);
}

// ---------------------------------------------------------------------------
// Sign-in

TEST(CdrcBridgeSession, AcceptedSignInInitialisesTheFacadeAndStartsSyncing) {
    BridgeUnderTest t(QStringLiteral("/data/root"), QStringLiteral("  https://rest.example  "), QStringLiteral(""));
    QtLogCapture capture;
    // Id and name have outer blanks that must go. The access token consists of two blanks and
    // counts as present: the bridge tests it for length and passes it on unchanged.
    t.bridge.setCurrentUser(QStringLiteral("  user-1 "), QStringLiteral(" User One "), QStringLiteral("  "), QString());

    ASSERT_EQ(t.core.made.size(), 1);
    EXPECT_EQ(t.core.made[0].domainDbPath, t.bridge.userDomainDbPath(QStringLiteral("user-1")));
    EXPECT_TRUE(t.core.made[0].credential.isNull()) << "an empty credential must leave the key to the key service";
    // The order matters: database path and user have to be set before Initialize, which works with
    // them, and the first sync may start only after it has succeeded.
    EXPECT_EQ(t.core.calls, (QStringList{QStringLiteral("created"), QStringLiteral("SetMetaDbPath(/data/root/meta.db)"),
                                         QStringLiteral("SetCurrentUser(user-1|User One|https://rest.example|  |)"),
                                         QStringLiteral("Initialize"), QStringLiteral("SyncData")}));
    EXPECT_EQ(t.core.syncStarts, 1);
    // The timer asks for further syncs while the session lasts. The interval is in milliseconds,
    // so that is one every 15 seconds.
    EXPECT_TRUE(CdrcBridgeTestAccess::syncTimerActive(t.bridge));
    EXPECT_EQ(CdrcBridgeTestAccess::syncTimerInterval(t.bridge), 15000);
    // A successful sign-in sends no signal of its own. The interface gets its lists with the end
    // of the sync or when it asks for them.
    EXPECT_TRUE(t.log.entries.isEmpty()) << t.log.names().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(t.reports.criticals.isEmpty());

    const QString line = capture.Text();
    // Tokens appear in the log by their length alone, here 2 for the two blanks and 0 for none,
    // and the user by the short hash.
    EXPECT_TRUE(line.contains(QStringLiteral("[CdrcBridge] setCurrentUser userHash=c6c289e49e9c userName=\"User One\" "
                                             "domainDbPath=\"%1\" accessTokenLength=2 refreshTokenLength=0")
                                  .arg(t.core.made[0].domainDbPath)))
        << line.toStdString();
    // Searches everything logged during the sign-in. This covers the database path as well, which
    // holds the digest in place of the id.
    EXPECT_FALSE(line.contains(QStringLiteral("user-1")));
}

TEST(CdrcBridgeSession, GivenCredentialAndEmptyServerUrl) {
    BridgeUnderTest t(QStringLiteral("/data/root"), QStringLiteral("   "), QStringLiteral("db-key"));
    t.signIn();
    ASSERT_EQ(t.core.made.size(), 1);
    // A credential that was given goes to the façade as it is, in contrast to the empty one in the
    // test before.
    EXPECT_EQ(t.core.made[0].credential, QStringLiteral("db-key"));
    // The current server profile's REST address stands in for a blank one.
    const QString fallback = QString::fromLatin1(AppCfg::currentProfile().apiBaseUrl);
    // Counts the whole call text, so a wrong address gives 0. The part after the last bar is the
    // refresh token, which is empty here.
    EXPECT_EQ(t.core.count(QStringLiteral("SetCurrentUser(user-1|User One|%1|token-abc|)").arg(fallback)), 1);
}

// A sign-in without a usable id or token is not simply ignored. The user before it is signed out,
// so nobody goes on working under the wrong account.
TEST(CdrcBridgeSession, RefusedSignInEndsTheSessionLikeASignOut) {
    const struct {
        const char* name;
        QString id;
        QString token;
        const char* hash;
    } cases[] = {{"blank user id", QStringLiteral(" \t "), QStringLiteral("token"), "<empty>"},
                 {"empty token", QStringLiteral("user-2"), QString(), "d92b69cfb82c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeUnderTest t;
        // Starts with a running session, since ending it is part of what a refusal has to do.
        t.signIn();
        t.log.clear();
        QtLogCapture capture;
        // The refresh token is present in both rows, which shows that it does not make up for a
        // missing id or access token.
        t.bridge.setCurrentUser(c.id, QStringLiteral("Name"), c.token, QStringLiteral("r"));
        EXPECT_EQ(t.core.made.size(), 1) << "no façade is made for a refused user";
        EXPECT_EQ(t.core.alive, 0) << "the running session ends";
        // The façade is told to shut down before it is destroyed. These being the last two calls,
        // nothing is started after them.
        EXPECT_EQ(t.core.calls.mid(t.core.calls.size() - 2), (QStringList{"Shutdown", "destroyed"}));
        // The exact list also rules out an error signal. The helper in the next line then checks
        // the arguments.
        EXPECT_EQ(t.log.names(), kEmptyLists);
        ExpectEmptyLists(t.log);
        EXPECT_FALSE(CdrcBridgeTestAccess::syncTimerActive(t.bridge));
        EXPECT_TRUE(capture.Text().contains(
            QStringLiteral("[CdrcBridge] setCurrentUser refused userHash=%1 accessTokenLength=%2")
                .arg(QLatin1String(c.hash))
                .arg(c.token.size())))
            << capture.Text().toStdString();
    }
}

TEST(CdrcBridgeSession, SigningInAgainReplacesTheFacadeAndEmptiesTheCaches) {
    BridgeUnderTest t;
    t.signIn();
    // Puts one entry into each of two caches, a tracked job and a stored failure, which makes the
    // count of 2 below.
    CdrcBridgeTestAccess::trackEncryption(t.bridge, 3, QStringLiteral("/a"), QStringLiteral("/b"));
    emit t.core.current->DomainCreateFailed(4, Notification());
    ASSERT_EQ(CdrcBridgeTestAccess::sessionCacheEntries(t.bridge), 2);

    t.core.calls.clear();
    t.signIn();
    // The old façade is shut down and gone before the new one is made.
    EXPECT_EQ(t.core.calls.mid(0, 3), (QStringList{"Shutdown", "destroyed", "created"}));
    // The same user signs in again and still gets a new façade. One alive means that the old one
    // did not stay beside it.
    EXPECT_EQ(t.core.alive, 1);
    EXPECT_EQ(CdrcBridgeTestAccess::sessionCacheEntries(t.bridge), 0);
    // The failure under id 4 belonged to the old session. If it were still there, it would be
    // reported for an operation of the new session with the same number, and "fb" would not come
    // back.
    EXPECT_EQ(t.bridge.domainCreateFailureMessage(4, QStringLiteral("fb")), QStringLiteral("fb"));
}

// ---------------------------------------------------------------------------
// Initialisation failure

TEST(CdrcBridgeSession, InitializationFailureReportsTheFirstErrorAndEndsTheSession) {
    // Signing in fails for either of two reasons: an error reported while Initialize runs, even if
    // the database opened, or a database that is not open afterwards although no error was
    // reported.
    const struct {
        const char* name;
        QList<Notification> errors;  // reported by the façade during Initialize
        // Whether the façade counts its domain database as open when Initialize returns.
        bool openDomainDb;
        int code;
        const char* reason;
    } cases[] = {
        {"first of two errors",
         {Notification(Notification::kDomainDbKeyOpenBaoTimeout, Notification::kError),
          Notification(Notification::kOpenDbError, Notification::kError)},
         false,
         Notification::kDomainDbKeyOpenBaoTimeout,
         "kDomainDbKeyOpenBaoTimeout"},
        {"an error although the database opened",
         {Notification(Notification::kOpenBaoNetworkError, Notification::kError,
                       {{QStringLiteral("reason"), QStringLiteral("refused")}})},
         true,
         Notification::kOpenBaoNetworkError,
         "kOpenBaoNetworkError"},
        {"no error and no database", {}, false, Notification::kDbNotInitialized, "kDbNotInitialized"},
        {"code outside the list",
         {[] {
             // Has a number without a name in the enumeration. It is still reported as 900 in the
             // data, while the reason falls back to the general one.
             Notification n;
             n.code = static_cast<Notification::NotificationCode>(900);
             n.type = Notification::kError;
             return n;
         }()},
         false,
         900,
         "unknown_notification"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeUnderTest t;
        t.core.openDomainDb = c.openDomainDb;
        const QList<Notification> errors = c.errors;
        // Runs inside the façade's Initialize, so the errors reach the bridge while setCurrentUser
        // is still waiting for the call to return.
        t.core.onInitialize = [errors](FakeBridgeAssets& assets) {
            for (const Notification& n : errors) emit assets.ErrorOccurred(n);
        };
        t.signIn();

        // The reason goes out before the empty lists, so the interface can show why they became
        // empty.
        ASSERT_EQ(t.log.names(), QStringList{QStringLiteral("coreErrorOccurred")} + kEmptyLists);
        // With two errors the first is reported and the second is not, as later ones tend to
        // follow from it. The 0 is the type kError.
        EXPECT_EQ(t.log.entries[0].args, QStringList{QStringLiteral("Notification(%1,0)").arg(c.code)});
        ExpectEmptyLists(t.log, 1);
        // One report per failed sign-in, however many errors the façade raised.
        ASSERT_EQ(t.reports.criticals.size(), 1);
        const auto& critical = t.reports.criticals.first();
        EXPECT_EQ(critical.eventKey, QStringLiteral("core.initialization_failed"));
        EXPECT_EQ(critical.reasonCode, QLatin1String(c.reason));
        EXPECT_EQ(critical.data.value(QStringLiteral("cdrc_code")), QVariant(c.code));
        // Without any error from the façade the bridge has to supply one itself, and this is the
        // one it uses.
        const Notification first =
            c.errors.isEmpty() ? Notification(Notification::kDbNotInitialized, Notification::kError) : c.errors.first();
        EXPECT_EQ(critical.data.value(QStringLiteral("message")), QVariant(first.DefaultText()));
        // The parameters of the notification are copied into the report next to code and message.
        for (auto it = first.params.constBegin(); it != first.params.constEnd(); ++it) {
            EXPECT_EQ(critical.data.value(it.key()), it.value());
        }
        EXPECT_EQ(t.core.alive, 0);
        // The façade, the user and the timer all have to go. A timer left running would ask for
        // syncs without a session.
        EXPECT_TRUE(CdrcBridgeTestAccess::currentUserId(t.bridge).isEmpty());
        EXPECT_FALSE(CdrcBridgeTestAccess::syncTimerActive(t.bridge));
        EXPECT_EQ(t.core.syncStarts, 0);
        bool logged = false;
        // The failure is also kept as a breadcrumb. It is searched for, since others may stand
        // beside it and its place is not fixed.
        for (const auto& crumb : t.reports.breadcrumbs) {
            logged = logged || crumb.message.startsWith(QStringLiteral("corelib UserAssets initialization failed: "));
        }
        EXPECT_TRUE(logged);

        // Without a session the queries answer empty.
        t.log.clear();
        // The interface waits for an answer to each load, so the bridge sends one even when there
        // is nothing to ask.
        t.bridge.loadDomainList();
        EXPECT_EQ(t.log.names(), QStringList{QStringLiteral("domainListLoaded")});
    }
}

// The same signal ends the session when it comes during Initialize. Once that has returned, it
// leaves a breadcrumb and changes nothing else.
TEST(CdrcBridgeSession, ErrorsOutsideTheInitialisationAreOnlyLogged) {
    BridgeUnderTest t;
    t.signIn();
    emit t.core.current->ErrorOccurred(Notification(Notification::kNetworkError, Notification::kError,
                                                    {{QStringLiteral("error_string"), QStringLiteral("down")}}));
    EXPECT_TRUE(t.log.entries.isEmpty());
    EXPECT_TRUE(t.reports.criticals.isEmpty());
    // Guards the call to last() in the next line, which needs at least one entry.
    ASSERT_FALSE(t.reports.breadcrumbs.isEmpty());
    EXPECT_TRUE(t.reports.breadcrumbs.last().message.startsWith(QStringLiteral("corelib ErrorOccurred: ")));
    EXPECT_EQ(t.core.alive, 1);
}

// ---------------------------------------------------------------------------
// Sign-out, shut-down and sync

TEST(CdrcBridgeSession, SignOutAndShutdown) {
    BridgeUnderTest t;
    // Without a session there is no façade to shut down, yet the interface is told to show nothing
    // all the same.
    t.bridge.clearCurrentUser();
    ExpectEmptyLists(t.log);
    EXPECT_EQ(t.log.entries.size(), 3) << "no instances or audits signal";

    t.signIn();
    t.log.clear();
    t.bridge.clearCurrentUser();
    EXPECT_EQ(t.log.names(), kEmptyLists);
    EXPECT_EQ(t.core.alive, 0);
    EXPECT_FALSE(CdrcBridgeTestAccess::syncTimerActive(t.bridge));

    t.signIn();
    t.log.clear();
    // Unlike a sign-out it sends no signals. The second call finds no session and must do nothing.
    t.bridge.shutdown();
    t.bridge.shutdown();
    EXPECT_TRUE(t.log.entries.isEmpty());
    EXPECT_EQ(t.core.alive, 0);
    // Two sessions were started, one ended by the sign-out and one by the shut-down. A third count
    // would mean that the repeated shut-down or the first sign-out reached a façade.
    EXPECT_EQ(t.core.count(QStringLiteral("Shutdown")), 2) << "one per session";
}

TEST(CdrcBridgeSession, SyncRequestsNeedASession) {
    BridgeUnderTest t;
    // Both requests are dropped without a session, since there is no façade that could sync.
    t.bridge.triggerSyncData();
    t.bridge.refresh();
    EXPECT_EQ(t.core.syncStarts, 0);

    t.signIn();
    t.bridge.refresh();
    t.bridge.triggerSyncData();
    // One from signing in plus the two requests. The timer adds none, as no event loop runs here.
    EXPECT_EQ(t.core.syncStarts, 3) << "one at sign-in, one per request, none awaited";
}

TEST(CdrcBridgeSession, DestructionEndsTheSessionSilently) {
    FakeCore core;
    RecordingReports reports;
    {
        // The inner block ends with the session still running, so the bridge's destructor has to
        // end it. The core outlives the block and keeps the record of calls to look at.
        CdrcBridge bridge(QStringLiteral("/m.db"), QStringLiteral("/d"), QStringLiteral("https://x"), QString(),
                          core.factory(), reports, BridgeWiring::serverProfile());
        bridge.setCurrentUser(QStringLiteral("u"), QStringLiteral("n"), QStringLiteral("t"), QString());
        ASSERT_EQ(core.alive, 1);
    }
    EXPECT_EQ(core.alive, 0);
    // The destructor goes the same way as a sign-out: first Shutdown, then the deletion.
    EXPECT_EQ(core.calls.mid(core.calls.size() - 2), (QStringList{"Shutdown", "destroyed"}));
}

// ---------------------------------------------------------------------------
// Session changes while the façade waits in a nested event loop

// Runs `request` from the event loop while Initialize waits, the way a
// queued interface event reaches the bridge during the key-service wait.
void WaitAndRun(std::function<void()> request) {
    QEventLoop loop;
    // A delay of 0 runs the request on the first turn of the loop. Capturing by reference is fine
    // because exec() does not return before the lambda has called quit().
    QTimer::singleShot(0, &loop, [&] {
        request();
        loop.quit();
    });
    loop.exec();
}

// Waiting inside Initialize lets other interface events run, and one of them may end the very
// session being set up. The bridge has to remember the request and carry it out when the façade's
// call has returned. Deleting the façade earlier would destroy an object in the middle of its own
// method.
TEST(CdrcBridgeSession, SessionChangeDuringInitializationIsAppliedWhenItReturns) {
    struct Case {
        const char* name;
        std::function<void(CdrcBridge&)> request;
        QStringList signalsAfter;  // bridge signals once the first Initialize has returned
        int sessions;              // façades alive at the end
        QString user;              // the session's user at the end
    };
    // In the row with two requests the sign-out comes last and wins, so user-3 is never signed in.
    // The shut-down sends no signals, and neither does the change to another user.
    const Case cases[] = {
        {"sign-out", [](CdrcBridge& b) { b.clearCurrentUser(); }, kEmptyLists, 0, QString()},
        {"refused sign-in",
         [](CdrcBridge& b) { b.setCurrentUser(QStringLiteral(" "), QString(), QStringLiteral("t"), QString()); },
         kEmptyLists, 0, QString()},
        {"another user",
         [](CdrcBridge& b) {
             b.setCurrentUser(QStringLiteral("user-3"), QStringLiteral("B"), QStringLiteral("t3"), QString());
         },
         {},
         1,
         QStringLiteral("user-3")},
        {"last request wins",
         [](CdrcBridge& b) {
             b.setCurrentUser(QStringLiteral("user-3"), QStringLiteral("B"), QStringLiteral("t3"), QString());
             b.clearCurrentUser();
         },
         kEmptyLists, 0, QString()},
        {"shut-down", [](CdrcBridge& b) { b.shutdown(); }, {}, 0, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeUnderTest t;
        // One domain is in the store, so the empty list checked below cannot come from an empty
        // store. It shows that the load did not ask the façade.
        t.core.domains = {cdrc::DomainInfo{}};
        int initializations = 0;
        QStringList duringWait;
        t.core.onInitialize = [&](FakeBridgeAssets&) {
            // The request is made during the first initialisation alone. Without this the sign-in
            // of the second user would ask for the change again.
            if (++initializations > 1) return;  // the second user's initialisation just succeeds
            WaitAndRun([&] {
                // Takes effect later: the signals copied below hold the answer to the load and
                // nothing from this request.
                c.request(t.bridge);
                // Loads while the façade initialises answer empty.
                t.bridge.loadDomainList();
                // Must not start a sync either, which the count of syncs at the end confirms.
                t.bridge.refresh();
                duringWait = t.log.names();
            });
            // The façade's first error arrives after the change was asked for.
            emit t.core.current->ErrorOccurred(Notification(Notification::kOpenDbError, Notification::kError));
        };
        // Returns when the remembered change has been applied as well, so the checks can follow
        // without running an event loop.
        t.signIn();

        // The façade sets this flag when it is destroyed while one of its calls is still running.
        EXPECT_FALSE(t.core.deletedDuringCall) << "the façade was deleted under its running Initialize";
        EXPECT_EQ(duringWait, QStringList{QStringLiteral("domainListLoaded")});
        EXPECT_EQ(t.log.entries.first().args, QStringList{QStringLiteral("list(0)")});
        // The first entry is the answer to the load during the wait and is skipped. The error
        // raised after the request must not appear, because nobody is interested in that session
        // any more.
        EXPECT_EQ(t.log.names().mid(1), c.signalsAfter) << "no report for a session given up";
        EXPECT_TRUE(t.reports.criticals.isEmpty());
        EXPECT_EQ(t.core.alive, c.sessions);
        // Expects user-3 in the one row that ends with a session and nobody in the others.
        EXPECT_EQ(CdrcBridgeTestAccess::currentUserId(t.bridge), c.user);
        EXPECT_EQ(CdrcBridgeTestAccess::syncTimerActive(t.bridge), c.sessions == 1);
        EXPECT_EQ(t.core.syncStarts, c.sessions) << "only the session that stays syncs";
    }
}

TEST(CdrcBridgeSession, SignOutDuringTheDomainDetailWaitComesAfterTheSummary) {
    BridgeUnderTest t;
    t.signIn();
    cdrc::DomainInfo domain;
    domain.domain_code = QStringLiteral("D1");
    domain.status = 1;
    // The domain has a user, so loading it fills the user cache. Otherwise the cache would be
    // empty at the end in any case and the last check would prove nothing.
    domain.visible_users = {{QStringLiteral("acc"), QStringLiteral("u2"), QStringLiteral("U2"), QStringLiteral("acc")}};
    t.core.details.insert(QStringLiteral("D1"), domain);
    // The sign-out arrives while the façade is still fetching the detail, in the same way as
    // during Initialize.
    t.core.onDetail = [&](FakeBridgeAssets&) { WaitAndRun([&] { t.bridge.clearCurrentUser(); }); };
    t.log.clear();

    t.bridge.loadDomainSummary(QStringLiteral("D1"));

    EXPECT_FALSE(t.core.deletedDuringCall);
    // The load is answered before the sign-out is carried out. In the other order the summary
    // would arrive after the empty lists and the interface would show data of a user who is gone.
    EXPECT_EQ(t.log.names(), QStringList{QStringLiteral("domainSummaryLoaded")} + kEmptyLists);
    EXPECT_EQ(t.log.entries[0].args[0], QStringLiteral("D1"));
    EXPECT_EQ(t.core.alive, 0);
    // The summary stores its users once the detail has arrived. The caches must therefore be
    // emptied after that, and not at the moment the sign-out was asked for.
    EXPECT_EQ(CdrcBridgeTestAccess::sessionCacheEntries(t.bridge), 0) << "the old session's users stayed cached";
}

}  // namespace
