// The relays from the session façade's signals to the bridge's own, and the
// texts the interface gets for a notification, in English and in Chinese.

#include "BridgeLanguage.h"
#include "BridgeTestSupport.h"
#include "QtLogCapture.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <gtest/gtest.h>

using cdrc::Notification;

namespace {

// Shared by the failure rows. It carries a parameter as well as a code, but the signal log shows
// just code and type, which gives the text in the next constant.
const Notification kFailure(Notification::kNetworkError, Notification::kError,
                            {{QStringLiteral("error_string"), QStringLiteral("refused")}});
const QString kFailureText = QStringLiteral("Notification(2,0)");

// One row of the relay table: a signal to emit on the façade and what has to come out on the three
// ways a relay can speak, namely bridge signals, log lines and breadcrumbs. An empty expectation
// has a meaning of its own, which differs from field to field.
struct RelayCase {
    const char* row;
    // Emits the signal directly on the scripted façade, so a relay is tested without running the
    // operation that would lead to it.
    std::function<void(FakeBridgeAssets&)> fire;
    QStringList bridgeSignals;  // in order; the first carries `args`
    // Arguments as the log writes them: numbers and strings as text, a notification as code and
    // type, and an empty list as "list(0)". The arguments of later signals in the same row are not
    // compared.
    QStringList args;
    // Left empty the log is not checked for a line, so an empty value does not prove that the
    // relay was silent there.
    QString infoLine;        // logged at info by a success relay
    // Left empty the row demands that no breadcrumb was left at all, which is stricter than an
    // empty infoLine.
    QString failureContext;  // handed to logNotification by a failure relay
};

TEST(CdrcBridgeRelays, EveryCoreSignalReachesItsBridgeSignal) {
    // Computed with the bridge's own helper, so the rows test that the hash stands in the right
    // place. Its digits are checked against fixed values in the helper tests.
    const QString userHash = CdrcBridge::hashForLog(QStringLiteral("user-9"));
    const RelayCase cases[] = {
        {"DomainCreated",
         [](FakeBridgeAssets& a) { emit a.DomainCreated(11, QStringLiteral("D-1")); },
         {"domainCreated"},
         {"11", "D-1"},
         "[CdrcBridge] corelib DomainCreated operationId=11 domainCode=\"D-1\"",
         {}},
        {"DomainCreateFailed",
         [](FakeBridgeAssets& a) { emit a.DomainCreateFailed(12, kFailure); },
         {"domainCreateFailed"},
         {"12", kFailureText},
         {},
         "corelib DomainCreateFailed operationId=12"},
        {"DomainUpdated",
         [](FakeBridgeAssets& a) { emit a.DomainUpdated(13, QStringLiteral("D-1")); },
         {"domainDescUpdated"},
         {"13", "D-1"},
         "[CdrcBridge] corelib DomainUpdated operationId=13 domainCode=\"D-1\"",
         {}},
        {"DomainUpdateFailed",
         [](FakeBridgeAssets& a) { emit a.DomainUpdateFailed(14, QStringLiteral("D-1"), kFailure); },
         {"domainDescUpdateFailed"},
         {"14", "D-1", kFailureText},
         {},
         "corelib DomainUpdateFailed operationId=14 domainCode=\"D-1\""},
        {"CloseDomainSuccess",
         [](FakeBridgeAssets& a) { emit a.CloseDomainSuccess(15, QStringLiteral("D-2")); },
         {"domainClosed"},
         {"15", "D-2"},
         "[CdrcBridge] corelib CloseDomainSuccess operationId=15 domainCode=\"D-2\"",
         {}},
        {"CloseDomainFailed",
         [](FakeBridgeAssets& a) { emit a.CloseDomainFailed(16, QStringLiteral("D-2"), kFailure); },
         {"domainCloseFailed"},
         {"16", "D-2", kFailureText},
         {},
         "corelib CloseDomainFailed operationId=16 domainCode=\"D-2\""},
        {"DeleteDomainSuccess",
         [](FakeBridgeAssets& a) { emit a.DeleteDomainSuccess(17, QStringLiteral("D-3")); },
         {"domainDeleted"},
         {"17", "D-3"},
         "[CdrcBridge] corelib DeleteDomainSuccess operationId=17 domainCode=\"D-3\"",
         {}},
        {"DeleteDomainFailed",
         [](FakeBridgeAssets& a) { emit a.DeleteDomainFailed(18, QStringLiteral("D-3"), kFailure); },
         {"domainDeleteFailed"},
         {"18", "D-3", kFailureText},
         {},
         "corelib DeleteDomainFailed operationId=18 domainCode=\"D-3\""},
        {"ArchiveDomainSuccess",
         [](FakeBridgeAssets& a) { emit a.ArchiveDomainSuccess(19, QStringLiteral("D-4")); },
         {"domainArchived"},
         {"19", "D-4"},
         "[CdrcBridge] corelib ArchiveDomainSuccess operationId=19 domainCode=\"D-4\"",
         {}},
        {"ArchiveDomainFailed",
         [](FakeBridgeAssets& a) { emit a.ArchiveDomainFailed(20, QStringLiteral("D-4"), kFailure); },
         {"domainArchiveFailed"},
         {"20", "D-4", kFailureText},
         {},
         "corelib ArchiveDomainFailed operationId=20 domainCode=\"D-4\""},
        {"UnarchiveDomainSuccess",
         [](FakeBridgeAssets& a) { emit a.UnarchiveDomainSuccess(21, QStringLiteral("D-5")); },
         {"domainUnarchived"},
         {"21", "D-5"},
         "[CdrcBridge] corelib UnarchiveDomainSuccess operationId=21 domainCode=\"D-5\"",
         {}},
        {"UnarchiveDomainFailed",
         [](FakeBridgeAssets& a) { emit a.UnarchiveDomainFailed(22, QStringLiteral("D-5"), kFailure); },
         {"domainUnarchiveFailed"},
         {"22", "D-5", kFailureText},
         {},
         "corelib UnarchiveDomainFailed operationId=22 domainCode=\"D-5\""},
        {"AddUserToDomainSuccess",
         [](FakeBridgeAssets& a) {
             // The interface gets the user id as it is, because it has to find the user again,
             // while the log line for the same event carries the hash.
             emit a.AddUserToDomainSuccess(23, QStringLiteral("D-6"), QStringLiteral("user-9"));
         },
         {"addUserToDomainSuccess"},
         {"23", "D-6", "user-9"},
         QStringLiteral("[CdrcBridge] corelib AddUserToDomainSuccess operationId=23 domainCode=\"D-6\" userIdHash=%1")
             .arg(userHash),
         {}},
        {"AddUserToDomainFailed",
         [](FakeBridgeAssets& a) {
             // The failure context goes into a breadcrumb as well as the log, so it must be built
             // with the hash too. The id itself appears in the signal's arguments alone.
             emit a.AddUserToDomainFailed(24, QStringLiteral("D-6"), QStringLiteral("user-9"), kFailure);
         },
         {"addUserToDomainFailed"},
         {"24", "D-6", "user-9", kFailureText},
         {},
         QStringLiteral("corelib AddUserToDomainFailed operationId=24 domainCode=\"D-6\" userIdHash=%1").arg(userHash)},
        {"RemoveUserFromDomainSuccess",
         [](FakeBridgeAssets& a) {
             // Same split as for adding a user: plain id in the signal, hash in the log.
             emit a.RemoveUserFromDomainSuccess(25, QStringLiteral("D-7"), QStringLiteral("user-9"));
         },
         {"removeUserFromDomainSuccess"},
         {"25", "D-7", "user-9"},
         QStringLiteral(
             "[CdrcBridge] corelib RemoveUserFromDomainSuccess operationId=25 domainCode=\"D-7\" userIdHash=%1")
             .arg(userHash),
         {}},
        {"RemoveUserFromDomainFailed",
         [](FakeBridgeAssets& a) {
             emit a.RemoveUserFromDomainFailed(26, QStringLiteral("D-7"), QStringLiteral("user-9"), kFailure);
         },
         {"removeUserFromDomainFailed"},
         {"26", "D-7", "user-9", kFailureText},
         {},
         QStringLiteral("corelib RemoveUserFromDomainFailed operationId=26 domainCode=\"D-7\" userIdHash=%1")
             .arg(userHash)},
        {"AuditRequestSuccess",
         [](FakeBridgeAssets& a) { emit a.AuditRequestSuccess(27, QStringLiteral("A-1"), QStringLiteral("F-1")); },
         {"auditRequestSuccess"},
         {"27", "A-1", "F-1"},
         "[CdrcBridge] corelib AuditRequestSuccess operationId=27 auditCode=\"A-1\" fileCode=\"F-1\"",
         {}},
        {"AuditRequestFailed",
         [](FakeBridgeAssets& a) {
             // An audit is named by two codes. Both go through in the order audit code, file code,
             // and swapping them would compile without a complaint since both are strings.
             emit a.AuditRequestFailed(28, QStringLiteral("A-1"), QStringLiteral("F-1"), kFailure);
         },
         {"auditRequestFailed"},
         {"28", "A-1", "F-1", kFailureText},
         {},
         "corelib AuditRequestFailed operationId=28 auditCode=\"A-1\" fileCode=\"F-1\""},
        {"AuditInstanceRequestSuccess",
         [](FakeBridgeAssets& a) { emit a.AuditInstanceRequestSuccess(29, QStringLiteral("I-1")); },
         {"auditInstanceRequestSuccess"},
         {"29", "I-1"},
         "[CdrcBridge] corelib AuditInstanceRequestSuccess operationId=29 instanceCode=\"I-1\"",
         {}},
        {"AuditInstanceRequestFailed",
         [](FakeBridgeAssets& a) { emit a.AuditInstanceRequestFailed(30, QStringLiteral("I-1"), kFailure); },
         {"auditInstanceRequestFailed"},
         {"30", "I-1", kFailureText},
         {},
         "corelib AuditInstanceRequestFailed operationId=30 instanceCode=\"I-1\""},
        {"MessageRead",
         [](FakeBridgeAssets& a) { emit a.MessageRead(31, QStringLiteral("M-1")); },
         {"messageRead", "messageListLoaded"},
         {"31", "M-1"},
         "[CdrcBridge] corelib MessageRead operationId=31 messageCode=\"M-1\"",
         {}},
        {"MessageReadFailed",
         [](FakeBridgeAssets& a) { emit a.MessageReadFailed(32, QStringLiteral("M-1"), kFailure); },
         {"messageReadFailed"},
         {"32", "M-1", kFailureText},
         {},
         "corelib MessageReadFailed operationId=32 messageCode=\"M-1\""},
        {"AllMessagesRead",
         [](FakeBridgeAssets& a) { emit a.AllMessagesRead(33); },
         {"allMessagesRead", "messageListLoaded"},
         {"33"},
         "[CdrcBridge] corelib AllMessagesRead operationId=33",
         {}},
        {"AllMessagesReadFailed",
         [](FakeBridgeAssets& a) { emit a.AllMessagesReadFailed(34, kFailure); },
         {"allMessagesReadFailed"},
         {"34", kFailureText},
         {},
         "corelib AllMessagesReadFailed operationId=34"},
        {"MessageDeleted",
         [](FakeBridgeAssets& a) { emit a.MessageDeleted(35, QStringLiteral("M-2")); },
         {"messageDeleted", "messageListLoaded"},
         {"35", "M-2"},
         "[CdrcBridge] corelib MessageDeleted operationId=35 messageCode=\"M-2\"",
         {}},
        {"MessageDeleteFailed",
         [](FakeBridgeAssets& a) { emit a.MessageDeleteFailed(36, QStringLiteral("M-2"), kFailure); },
         {"messageDeleteFailed"},
         {"36", "M-2", kFailureText},
         {},
         "corelib MessageDeleteFailed operationId=36 messageCode=\"M-2\""},
        {"CryptoOperationStart",
         [](FakeBridgeAssets& a) { emit a.CryptoOperationStart(5); },
         {"encryptFileStarted"},
         {"5", "/in/plain.txt", "/out/plain.txt.sealed"},
         "[CdrcBridge] corelib CryptoOperationStart operationId=5 source=\"/in/plain.txt\" "
         "target=\"/out/plain.txt.sealed\"",
         {}},
        {"CryptoOperationProgress",
         [](FakeBridgeAssets& a) { emit a.CryptoOperationProgress(5, 4294967296ULL, 8589934592ULL); },
         {"encryptFileProgress"},
         {"5", "/in/plain.txt", "/out/plain.txt.sealed", "4294967296", "8589934592"},
         {},
         {}},
        {"CryptoOperationFailed",
         [](FakeBridgeAssets& a) { emit a.CryptoOperationFailed(5, kFailure); },
         {"encryptFileFailed"},
         {"5", "/in/plain.txt", "/out/plain.txt.sealed", kFailureText},
         {},
         "corelib CryptoOperationFailed operationId=5 source=\"/in/plain.txt\" target=\"/out/plain.txt.sealed\""},
        {"CryptoOperationCanceled",
         [](FakeBridgeAssets& a) { emit a.CryptoOperationCanceled(5); },
         {"encryptFileCanceled"},
         {"5", "/in/plain.txt", "/out/plain.txt.sealed"},
         "[CdrcBridge] corelib CryptoOperationCanceled operationId=5 source=\"/in/plain.txt\" "
         "target=\"/out/plain.txt.sealed\"",
         {}},
        {"MessageReceived",
         [](FakeBridgeAssets& a) {
             // A notification of type kMessage is noted as a breadcrumb and answered with a fresh
             // message list. It does not reach the interface as a signal of its own, and the list
             // is empty because no messages were given to the façade.
             emit a.MessageReceived(Notification(Notification::kDbNotInitialized, Notification::kMessage));
         },
         {"messageListLoaded"},
         {"list(0)"},
         {},
         "corelib MessageReceived"},
        {"WarningOccurred",
         [](FakeBridgeAssets& a) { emit a.WarningOccurred(kFailure); },
         {},
         {},
         {},
         "corelib WarningOccurred"},
        {"ErrorOccurred",
         [](FakeBridgeAssets& a) { emit a.ErrorOccurred(kFailure); },
         {},
         {},
         {},
         "corelib ErrorOccurred"},
        {"DataSyncFinished",
         [](FakeBridgeAssets& a) { emit a.DataSyncFinished(37); },
         {"domainListLoaded", "messageListLoaded", "dataSynced"},
         {"list(0)"},
         "[CdrcBridge] corelib DataSyncFinished operationId=37",
         {}},
    };
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.row);
        // A new bridge for each row, so no cached failure, tracked job or log entry of one row can
        // satisfy the next.
        BridgeUnderTest t;
        t.signIn();
        // The core's encryption signals carry an operation id but no paths. The bridge adds source
        // and target from its record of started jobs, so job 5 has to be known before the rows
        // with id 5 fire. For the other rows it makes no difference.
        CdrcBridgeTestAccess::trackEncryption(t.bridge, 5, QStringLiteral("/in/plain.txt"),
                                              QStringLiteral("/out/plain.txt.sealed"));
        // What sign-in left in the records goes first, since the checks below compare whole lists.
        // The capture starts after it for the same reason.
        t.reports.breadcrumbs.clear();
        t.log.clear();
        QtLogCapture capture;

        // Nothing here runs an event loop, so the checks that follow also require the relay to be
        // finished when the emit returns. A queued connection would leave the log empty.
        c.fire(*t.core.current);

        // Compares names, number and order. For DataSyncFinished this means that both lists are
        // out before dataSynced, so the interface has the new data when it hears that the sync is
        // over.
        EXPECT_EQ(t.log.names(), c.bridgeSignals);
        // The comparison above does not stop the test when it fails, so the second condition keeps
        // the index from reading an empty log. The rows for WarningOccurred and ErrorOccurred
        // expect no signal and skip the check.
        if (!c.bridgeSignals.isEmpty() && !t.log.entries.isEmpty()) {
            EXPECT_EQ(t.log.entries[0].args, c.args);
        }
        if (!c.infoLine.isEmpty()) {
            // Looks for the line among the others and prints the whole capture on a miss, which
            // shows what was logged instead.
            EXPECT_TRUE(capture.Lines().contains(c.infoLine)) << capture.Text().toStdString();
        }
        // Collects the messages so that a failing row can print them.
        QStringList crumbs;
        for (const auto& crumb : t.reports.breadcrumbs) crumbs << crumb.message;
        if (!c.failureContext.isEmpty()) {
            // Exactly one: a failure that went through two relays, or was reported twice by one,
            // would fill the reports with doubles. It has to be an assertion because the next two
            // checks index the lists.
            ASSERT_EQ(crumbs.size(), 1);
            // The breadcrumb is the context, a colon and the notification's text. Comparing the
            // beginning is enough to show that the right context was handed over, without tying
            // the row to the wording of the notification.
            EXPECT_TRUE(crumbs[0].startsWith(c.failureContext + QStringLiteral(": "))) << crumbs[0].toStdString();
            EXPECT_EQ(t.reports.breadcrumbs[0].category, QStringLiteral("cdrc"));
        } else {
            // Success, progress and cancel leave no trail in the reports.
            EXPECT_TRUE(crumbs.isEmpty()) << crumbs.join(QLatin1Char('\n')).toStdString();
        }
        // Matters for the four rows that carry a user id. The search covers everything captured
        // during the relay, warnings included, and not just the expected line.
        EXPECT_FALSE(capture.Text().contains(QStringLiteral("user-9"))) << "a user id reached the log";
        // A failed operation is an ordinary event. Even ErrorOccurred is not raised to a critical
        // report here, because the façade has finished its initialisation.
        EXPECT_TRUE(t.reports.criticals.isEmpty());
    }
}

// The core's finish signal alone is not taken as success: the bridge also looks at the target. The
// four jobs cover a target that is a file, one that is missing, one that is a folder, and one that
// is a file although the core reported a failure first.
TEST(CdrcBridgeRelays, EncryptionEndsOnceAndOnlyForJobsOfThisSession) {
    cdrc::testsupport::TempDir dir;
    const QString written = dir.filePath(QStringLiteral("written.sealed"));
    QFile file(written);
    // The file is left empty on purpose: job 1 succeeds with it, so the bridge checks that a file
    // is there and not what is in it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    BridgeUnderTest t;
    t.signIn();
    // Holds as long as this session lasts. Nothing below signs out or signs in again, which would
    // destroy the façade.
    FakeBridgeAssets& core = *t.core.current;
    CdrcBridgeTestAccess::trackEncryption(t.bridge, 1, QStringLiteral("/in/a"), written);
    CdrcBridgeTestAccess::trackEncryption(t.bridge, 2, QStringLiteral("/in/b"), dir.filePath(QStringLiteral("none")));
    CdrcBridgeTestAccess::trackEncryption(t.bridge, 3, QStringLiteral("/in/c"), dir.path());  // a folder
    // Shares its target with job 1. The bridge keeps jobs by id, so the end of job 1 does not
    // touch this one.
    CdrcBridgeTestAccess::trackEncryption(t.bridge, 4, QStringLiteral("/in/d"), written);

    // Jobs this bridge did not start are ignored by every relay.
    emit core.CryptoOperationStart(9);
    // Without a record there are no paths to report. Id 9 was never tracked, so each of the five
    // signals must be dropped and not sent on with empty paths.
    emit core.CryptoOperationProgress(9, 1, 2);
    emit core.CryptoOperationFailed(9, kFailure);
    emit core.CryptoOperationFinish(9);
    emit core.CryptoOperationCanceled(9);
    EXPECT_TRUE(t.log.entries.isEmpty());

    // A start leaves the job in the record, since the finish in the next line still finds its
    // paths.
    emit core.CryptoOperationStart(1);
    emit core.CryptoOperationFinish(1);
    // No file exists at this target, so the finish turns into a failure. The core named no error,
    // which is why the expected notification is code 0 with type 2.
    emit core.CryptoOperationFinish(2);
    // The path exists but is a folder, so a plain test for existence would wrongly report success.
    emit core.CryptoOperationFinish(3);
    // A failure reported by the core is never followed by a success, even
    // when a file of the target's name exists.
    emit core.CryptoOperationFailed(4, kFailure);
    // The failure has already removed job 4 from the record, so this finish finds nothing to
    // report.
    emit core.CryptoOperationFinish(4);
    // Every job has ended: later events of the same ids say nothing.
    emit core.CryptoOperationCanceled(2);
    // Job 1 ended in success and job 2, cancelled above, in failure. Both ways of ending have to
    // forget the job.
    emit core.CryptoOperationFinish(1);

    // Name and arguments are joined into one line per signal, so a single comparison covers
    // content, number and order.
    QStringList seen;
    for (const auto& e : t.log.entries) seen << e.name + QLatin1Char(' ') + e.args.join(QLatin1Char(' '));
    // Eight events were sent for the tracked jobs and five signals are expected: one start and one
    // ending for each of the four jobs. The late finish of 4, the cancel of 2 and the second
    // finish of 1 add nothing.
    EXPECT_EQ(
        seen,
        (QStringList{
            QStringLiteral("encryptFileStarted 1 /in/a %1").arg(written),
            QStringLiteral("encryptFileSucceeded 1 /in/a %1").arg(written),
            QStringLiteral("encryptFileFailed 2 /in/b %1 Notification(0,2)").arg(dir.filePath(QStringLiteral("none"))),
            QStringLiteral("encryptFileFailed 3 /in/c %1 Notification(0,2)").arg(dir.path()),
            QStringLiteral("encryptFileFailed 4 /in/d %1 %2").arg(written, kFailureText)}));
    // Success, failed check and reported failure must each take the job out. A job left behind
    // would stay until the session ends.
    EXPECT_EQ(CdrcBridgeTestAccess::pendingEncryptions(t.bridge), 0);
}

// The bridge outlives its façades. The test makes sure that signing out removes the old one at
// once and that signing in again wires up the new one without doubling any relay.
TEST(CdrcBridgeRelays, OutcomesOfAnEndedSessionNeverArrive) {
    BridgeUnderTest t;
    t.signIn();
    // A QPointer becomes null when its object is destroyed, so it can be asked about the old
    // façade without touching freed memory.
    QPointer<BridgeAssets> old = t.core.current;
    t.bridge.clearCurrentUser();
    // No event loop has run since the sign-out, so a deletion that was merely scheduled would fail
    // here. With the object its connections are gone, and no late outcome can reach the bridge.
    ASSERT_TRUE(old.isNull());

    t.signIn(QStringLiteral("user-2"));
    // Signing out sent the three empty lists, and these have to go before counting.
    t.log.clear();
    // The new session's façade is connected once: one signal per outcome.
    emit t.core.current->DomainCreated(1, QStringLiteral("D"));
    EXPECT_EQ(t.log.names(), QStringList{QStringLiteral("domainCreated")});
}

// ---------------------------------------------------------------------------
// Texts

class CdrcBridgeTexts : public BridgeLanguageTest {};

// Runs once per language. It fixes the order of choice for a value from the interface: a
// notification gives its own text, plain text gives itself without outer blanks, and everything
// empty gives the fallback.
TEST_P(CdrcBridgeTexts, NotificationMessage) {
    BridgeUnderTest t;
    const Notification notInitialized(Notification::kDbNotInitialized, Notification::kError);
    const QString localized = notInitialized.Localized();
    ASSERT_FALSE(localized.isEmpty());
    // One check for both languages: in English the localized text equals the default text, in
    // Chinese it must differ. A missing translation would show up as equal texts and fail.
    EXPECT_EQ(localized != notInitialized.DefaultText(), chinese()) << localized.toStdString();

    // The outer blanks show which paths trim. An empty notification returns the fallback
    // untouched, while blank text and an invalid value return it trimmed.
    const QString fallback = QStringLiteral("  Database encryption initialization failed ");
    const struct {
        const char* name;
        QVariant value;
        QString expected;
    } cases[] = {
        {"notification", QVariant::fromValue(notInitialized), localized},
        {"empty notification", QVariant::fromValue(Notification()), fallback},
        {"code outside the list", QVariant::fromValue([] {
             // The code is written into the field by a cast, which gets a number outside the list
             // into the notification. It still counts as a notification, so the answer is a
             // general text and not the fallback.
             Notification n;
             n.code = static_cast<Notification::NotificationCode>(4000);
             return n;
         }()),
         QStringLiteral("unknown message")},
        {"plain text", QVariant(QStringLiteral("  Network down \n")), QStringLiteral("Network down")},
        {"blank text", QVariant(QStringLiteral("   ")), fallback.trimmed()},
        {"nothing", QVariant(), fallback.trimmed()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.bridge.notificationMessage(c.value, fallback), c.expected) << c.name;
    }
}

// Three sources in order: the failure stored under the id, then the caller's fallback without
// outer blanks, then the built-in text in the current language.
TEST_P(CdrcBridgeTexts, DomainCreationFailureTexts) {
    const QString defaultText =
        chinese() ? QStringLiteral("安全域创建失败") : QStringLiteral("Security domain creation failed");
    BridgeUnderTest t;
    t.signIn();
    const Notification nameMissing(Notification::kCreateDomainEmptyDomainName, Notification::kError);
    // An empty notification is stored as well. It has no words of its own, but it marks id 7 as
    // failed.
    emit t.core.current->DomainCreateFailed(7, Notification());
    emit t.core.current->DomainCreateFailed(8, nameMissing);

    // A stored failure beats the caller's fallback even when it is empty, so "other" must not
    // appear for id 7 or id 8.
    EXPECT_EQ(t.bridge.domainCreateFailureMessage(7, QStringLiteral("other")), defaultText);
    EXPECT_EQ(t.bridge.domainCreateFailureMessage(8, QStringLiteral("other")), nameMissing.Localized());
    // Nothing is stored for id 9, so the fallback is used, trimmed. In the next check it is blank
    // and the built-in text takes over.
    EXPECT_EQ(t.bridge.domainCreateFailureMessage(9, QStringLiteral("  fallback  ")), QStringLiteral("fallback"));
    EXPECT_EQ(t.bridge.domainCreateFailureMessage(9, QStringLiteral("  ")), defaultText);

    // A later failure under the same id replaces the text.
    emit t.core.current->DomainCreateFailed(8, Notification());
    EXPECT_EQ(t.bridge.domainCreateFailureMessage(8, QString()), defaultText);
}

// The failure of a creation is kept, not its words: stored while one
// language is current, it reads in the language current when the interface
// asks for it.
TEST_P(CdrcBridgeTexts, DomainCreationFailureTextsFollowALanguageSwitch) {
    BridgeUnderTest t;
    t.signIn();
    const Notification nameMissing(Notification::kCreateDomainEmptyDomainName, Notification::kError);
    emit t.core.current->DomainCreateFailed(7, Notification());
    emit t.core.current->DomainCreateFailed(8, nameMissing);
    // A second bridge takes the other way into the store: its refusal is kept under id 0 without
    // any signal from a façade.
    BridgeUnderTest withoutSession;
    withoutSession.bridge.createDomain({{"domainName", "Lab"}});
    // Asked for once before the switch. This gives the texts to compare with, and would also
    // reveal a bridge that keeps the words after the first question.
    const QString storedIn7 = t.bridge.domainCreateFailureMessage(7, QString());
    const QString storedIn8 = t.bridge.domainCreateFailureMessage(8, QString());

    switchToTheOtherLanguage();
    // chinese() goes on naming the language the test started in, so after the switch the expected
    // texts are the other way round.
    const std::string otherDefault = chinese() ? "Security domain creation failed" : "安全域创建失败";
    EXPECT_EQ(t.bridge.domainCreateFailureMessage(7, QString()).toStdString(), otherDefault);
    // Localized() is called after the switch too, so both sides have to be in the new language.
    EXPECT_EQ(t.bridge.domainCreateFailureMessage(8, QString()).toStdString(), nameMissing.Localized().toStdString());
    // The check above would also pass if the notification read the same in both languages. This
    // one makes sure that the text has really changed.
    EXPECT_NE(t.bridge.domainCreateFailureMessage(8, QString()).toStdString(), storedIn8.toStdString())
        << "the notification has a text in each language";
    EXPECT_NE(t.bridge.domainCreateFailureMessage(7, QString()).toStdString(), storedIn7.toStdString());
    // The stored refusal still beats the caller's fallback after the switch and follows the
    // language like the others.
    EXPECT_EQ(withoutSession.bridge.domainCreateFailureMessage(0, QStringLiteral("fallback")).toStdString(),
              otherDefault);
}

// Without a session the call is answered at once with id 0, which stands for an operation that
// never started.
TEST_P(CdrcBridgeTexts, DomainCreationRefusedWithoutSession) {
    BridgeUnderTest t;
    t.bridge.createDomain({{"domainName", "Lab"}});
    ASSERT_EQ(t.log.names(), QStringList{QStringLiteral("domainCreateFailed")});
    EXPECT_EQ(t.log.entries[0].args, (QStringList{"0", "Notification(0,2)"}));
    // Stored under id 0, so it wins over the interface's own fallback.
    EXPECT_EQ(t.bridge.domainCreateFailureMessage(0, QStringLiteral("fallback")),
              chinese() ? QStringLiteral("安全域创建失败") : QStringLiteral("Security domain creation failed"));
    // Asking for a domain must not create a façade as a side effect. That is left to signing in.
    EXPECT_TRUE(t.core.made.isEmpty());
}

// Each of the four parameterised tests above runs once with each value, so the suite counts eight
// tests.
INSTANTIATE_TEST_SUITE_P(Languages, CdrcBridgeTexts, ::testing::Values("en", "zh_cn"));

}  // namespace
