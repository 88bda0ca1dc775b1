// The bridge's operations on security domains against a scripted façade: the
// refusals inside the call (their order, signal, code and log line), what a
// started operation hands to the core, and the record built from the
// creation form.

#include "BridgeTestSupport.h"

#include <QEventLoop>

#include <gtest/gtest.h>

using cdrc::Notification;

namespace {

// Log lines and façade calls in one list, so that a test sees their order.
class OrderedLog {
public:
    // The list must outlive this object, since the handler writes to it until the destructor runs.
    // There is one slot for the target and one handler per process, so two captures must not
    // overlap.
    explicit OrderedLog(QStringList& into) {
        target() = &into;
        previous_ = qInstallMessageHandler(&OrderedLog::handle);
    }
    ~OrderedLog() {
        // The earlier handler is put back before the target is cleared, so messages already go
        // elsewhere when the pointer becomes null.
        qInstallMessageHandler(previous_);
        target() = nullptr;
    }
    // A copy would put the old handler back twice and end the capture while the first object still
    // lives.
    OrderedLog(const OrderedLog&) = delete;
    OrderedLog& operator=(const OrderedLog&) = delete;

private:
    // Static because Qt takes a plain function pointer. Warnings get the prefix "warning ", and
    // each other level, from debug to critical, gets "log ". Messages are not passed on to the
    // earlier handler, so they do not appear in the test's output.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (target() == nullptr) return;
        *target() << (type == QtWarningMsg ? QStringLiteral("warning ") : QStringLiteral("log ")) + message;
    }
    // Returns a reference to the pointer, so that callers can assign through it. The static inside
    // the function gives the handler its state without a separate definition outside the class.
    static QStringList*& target() {
        static QStringList* list = nullptr;
        return list;
    }
    QtMessageHandler previous_ = nullptr;
};

// Fills just the three fields the bridge's state check depends on here. Status 1 is open and 0 is
// closed.
cdrc::DomainInfo Domain(const QString& code, uint32_t status, uint32_t syncStatus) {
    cdrc::DomainInfo d;
    d.domain_code = code;
    d.status = status;
    d.sync_status = syncStatus;
    return d;
}

// Domains the scripted core knows: open, closed, never created on the
// server, created but still under its temporary code, and refused by the
// server after it had a code of its own.
void AddKnownDomains(FakeCore& core) {
    // "TMP_D17" and "D-failed" share status 1 and sync status 3, yet only the first is treated as
    // inactive by the tests below. "TMP_D18" has a temporary code but sync status 1 and is let
    // through. So a creation counts as failed only when the temporary code and sync status 3 come
    // together.
    for (const cdrc::DomainInfo& d : {Domain("D1", 1, 2), Domain("D-closed", 0, 2), Domain("TMP_D17", 1, 3),
                                      Domain("TMP_D18", 1, 1), Domain("D-failed", 1, 3)}) {
        core.details.insert(d.domain_code, d);
    }
}

// The empty notification as the log prints it. Here it answers a missing session, an inactive
// domain and a deletion without a code, so tests tell these apart by the log line.
const QString kEmpty = QStringLiteral("Notification(0,2)");
// Text form of a notification with a code of its own. The second number is 0 here and 2 in the
// empty notification.
QString Named(Notification::NotificationCode code) { return QStringLiteral("Notification(%1,0)").arg(code); }
// Log lines of the bridge show a hash in place of the user id. It is taken over the trimmed id, so
// " u-2 " must give this same value.
const QString kUserHash = CdrcBridge::hashForLog(QStringLiteral("u-2"));

// One refused call and all it may leave behind: a single signal, its arguments and a warning.
struct RefusalCase {
    const char* name;
    // Whether a user is signed in before the call. False leaves the bridge without a session.
    bool session;
    std::function<void(CdrcBridge&)> call;
    const char* signal;
    QStringList args;  // after the operation id
    QString warning;   // the refusal's log line
};

// The groups follow the order of the checks: session, domain code, user id, domain state. Cases
// that break several rules at once pin this order. For example, a blank user on "D-closed" must be
// answered with the empty user id code, not with the empty notification of an inactive domain.
TEST(CdrcBridgeDomainOps, RefusalsComeInsideTheCallInCheckOrder) {
    const RefusalCase cases[] = {
        // No session: checked first, whatever the arguments.
        {"create, no session",
         false,
         [](CdrcBridge& b) {
             // A creation has no domain code yet, so its failure signal carries only the
             // notification after the id.
             b.createDomain({{"domainName", "Lab"}});
         },
         "domainCreateFailed",
         {kEmpty},
         "[CdrcBridge] createDomain rejected because UserAssets is not initialized"},
        {"description, no session",
         false,
         [](CdrcBridge& b) { b.updateDomainDesc(" D1 ", "text"); },
         "domainDescUpdateFailed",
         {"D1", kEmpty},
         "[CdrcBridge] updateDomainDesc rejected because UserAssets is not initialized domainCode=\"D1\""},
        {"add user, no session, blank code",
         false,
         [](CdrcBridge& b) { b.addUserToDomain(" ", " u-2 "); },
         "addUserToDomainFailed",
         {"", "u-2", kEmpty},
         "[CdrcBridge] addUserToDomain rejected because UserAssets is not initialized domainCode=\"\" userIdHash=" +
             kUserHash},
        {"remove user, no session",
         false,
         [](CdrcBridge& b) { b.removeUserFromDomain("D1", "u-2"); },
         "removeUserFromDomainFailed",
         {"D1", "u-2", kEmpty},
         "[CdrcBridge] removeUserFromDomain rejected because UserAssets is not initialized domainCode=\"D1\" "
         "userIdHash=" +
             kUserHash},
        {"close, no session",
         false,
         [](CdrcBridge& b) { b.closeDomain("D1"); },
         "domainCloseFailed",
         {"D1", kEmpty},
         "[CdrcBridge] closeDomain rejected because UserAssets is not initialized domainCode=\"D1\""},
        {"archive, no session",
         false,
         [](CdrcBridge& b) { b.archiveDomain("D1 "); },
         "domainArchiveFailed",
         {"D1", kEmpty},
         "[CdrcBridge] archiveDomain rejected because UserAssets is not initialized domainCode=\"D1\""},
        {"unarchive, no session",
         false,
         [](CdrcBridge& b) { b.unarchiveDomain("D1"); },
         "domainUnarchiveFailed",
         {"D1", kEmpty},
         "[CdrcBridge] unarchiveDomain rejected because UserAssets is not initialized domainCode=\"D1\""},
        {"delete, no session",
         false,
         [](CdrcBridge& b) { b.deleteDomain("D1"); },
         "domainDeleteFailed",
         {"D1", kEmpty},
         "[CdrcBridge] deleteDomain rejected because UserAssets is not initialized domainCode=\"D1\""},

        // Empty code: the operation's own code, before the user id is looked at.
        {"description, blank code",
         true,
         [](CdrcBridge& b) { b.updateDomainDesc(" \t", "text"); },
         "domainDescUpdateFailed",
         {"", Named(Notification::kUpdateDomainDescEmptyDomainCode)},
         "[CdrcBridge] updateDomainDesc rejected because domainCode is empty"},
        {"add user, empty code and user",
         true,
         [](CdrcBridge& b) { b.addUserToDomain("", ""); },
         "addUserToDomainFailed",
         {"", "", Named(Notification::kAddUserToDomainEmptyDomainCode)},
         "[CdrcBridge] addUserToDomain rejected because domainCode is empty userIdHash=<empty>"},
        {"remove user, empty code",
         true,
         [](CdrcBridge& b) { b.removeUserFromDomain(" ", "u-2"); },
         "removeUserFromDomainFailed",
         {"", "u-2", Named(Notification::kRemoveUserFromDomainEmptyDomainCode)},
         "[CdrcBridge] removeUserFromDomain rejected because domainCode is empty userIdHash=" + kUserHash},
        {"close, empty code",
         true,
         [](CdrcBridge& b) { b.closeDomain(""); },
         "domainCloseFailed",
         {"", Named(Notification::kCloseDomainEmptyDomainCode)},
         "[CdrcBridge] closeDomain rejected because domainCode is empty"},
        {"archive, empty code",
         true,
         [](CdrcBridge& b) { b.archiveDomain(" "); },
         "domainArchiveFailed",
         {"", Named(Notification::kArchiveDomainEmptyDomainCode)},
         "[CdrcBridge] archiveDomain rejected because domainCode is empty"},
        {"unarchive, empty code",
         true,
         [](CdrcBridge& b) { b.unarchiveDomain(""); },
         "domainUnarchiveFailed",
         {"", Named(Notification::kUnarchiveDomainEmptyDomainCode)},
         "[CdrcBridge] unarchiveDomain rejected because domainCode is empty"},
        {"delete, blank code: the empty notification",
         true,
         [](CdrcBridge& b) { b.deleteDomain("  "); },
         "domainDeleteFailed",
         {"", kEmpty},
         "[CdrcBridge] deleteDomain rejected because domainCode is empty"},

        // Empty user id, before the domain's state is asked for.
        {"add user, blank user on a closed domain",
         true,
         [](CdrcBridge& b) { b.addUserToDomain("D-closed", " "); },
         "addUserToDomainFailed",
         {"D-closed", "", Named(Notification::kAddUserToDomainEmptyUserId)},
         "[CdrcBridge] addUserToDomain rejected because userId is empty domainCode=\"D-closed\""},
        {"remove user, empty user",
         true,
         [](CdrcBridge& b) { b.removeUserFromDomain("D1", ""); },
         "removeUserFromDomainFailed",
         {"D1", "", Named(Notification::kRemoveUserFromDomainEmptyUserId)},
         "[CdrcBridge] removeUserFromDomain rejected because userId is empty domainCode=\"D1\""},

        // Inactive domains: closed, or never created on the server.
        {"description, closed domain",
         true,
         [](CdrcBridge& b) { b.updateDomainDesc(" D-closed ", "x"); },
         "domainDescUpdateFailed",
         {"D-closed", kEmpty},
         "[CdrcBridge] updateDomainDesc rejected because domain is inactive domainCode=\"D-closed\""},
        {"add user, failed creation",
         true,
         [](CdrcBridge& b) { b.addUserToDomain("TMP_D17", "u-2"); },
         "addUserToDomainFailed",
         {"TMP_D17", "u-2", kEmpty},
         "[CdrcBridge] addUserToDomain rejected because domain is inactive domainCode=\"TMP_D17\" userIdHash=" +
             kUserHash},
        {"remove user, closed domain",
         true,
         [](CdrcBridge& b) { b.removeUserFromDomain("D-closed", "u-2"); },
         "removeUserFromDomainFailed",
         {"D-closed", "u-2", kEmpty},
         "[CdrcBridge] removeUserFromDomain rejected because domain is inactive domainCode=\"D-closed\" userIdHash=" +
             kUserHash},
        {"close, closed domain",
         true,
         [](CdrcBridge& b) { b.closeDomain("D-closed"); },
         "domainCloseFailed",
         {"D-closed", kEmpty},
         "[CdrcBridge] closeDomain rejected because domain is inactive domainCode=\"D-closed\""},
    };
    // Each case gets a bridge and a scripted core of its own, so no state passes from one to the
    // next.
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeUnderTest t;
        AddKnownDomains(t.core);
        if (c.session) t.signIn();
        // Signing in sends signals and calls the core itself. Both records are cleared so that
        // they hold only what the tested call does.
        t.log.clear();
        t.core.calls.clear();
        QStringList lines;
        {
            // The inner scope ends the capture before the assertions, so the list is complete and
            // messages logged later do not enter it.
            const OrderedLog capture(lines);
            c.call(t.bridge);
        }
        // The whole list is compared, so a second signal would fail the case, as would one that
        // came late but still inside the call.
        ASSERT_EQ(t.log.names(), QStringList{QLatin1String(c.signal)});
        // The leading "0" is the operation id of a call that started nothing.
        EXPECT_EQ(t.log.entries[0].args, QStringList{QStringLiteral("0")} + c.args);
        // Looks for the line among others, because a call may log more than its refusal.
        // addUserToDomain, for one, also logs its raw arguments on entry.
        EXPECT_TRUE(lines.contains(QStringLiteral("warning ") + c.warning)) << lines.join('\n').toStdString();
        // The core was at most asked for the domain's state.
        for (const QString& call : std::as_const(t.core.calls)) {
            // Asking for the details changes nothing in the core. Any other call would mean that a
            // refused operation had been handed over.
            EXPECT_TRUE(call.startsWith(QStringLiteral("DetailDomainInfo("))) << call.toStdString();
        }
    }
}

// One accepted call and the exact trace it must leave, log lines and façade calls mixed.
struct SubmitCase {
    const char* name;
    std::function<void(CdrcBridge&)> call;
    QStringList sequence;  // façade calls and log lines in order; %1 is the operation id
};

// Pins the order around a start: state check, request line, façade call, submitted line, and only
// then started(id), so the id is in the log before an answer for it can come. Archive, unarchive
// and delete have no state check, so their traces begin with the request line.
TEST(CdrcBridgeDomainOps, StartedOperationsAreLoggedThenStarted) {
    // The hash is that of "user-1", so signIn() without arguments has to sign in that user for the
    // request lines to match.
    const QString me = " currentUserHash=" + CdrcBridge::hashForLog(QStringLiteral("user-1"));
    const QString user = " userIdHash=" + kUserHash;
    // Some values to follow: "  new text " is trimmed to "new text", hence descLength=8, and an
    // empty text is a valid description with length 0. The "called" line of addUserToDomain shows
    // the arguments untrimmed, and the lines after it trimmed. A domain the core does not know is
    // let through with a warning, which leaves the decision to the core.
    const SubmitCase cases[] = {
        {"description, trimmed",
         [](CdrcBridge& b) { b.updateDomainDesc(" D1 ", "  new text "); },
         {"DetailDomainInfo(D1)", "log [CdrcBridge] updateDomainDesc request domainCode=\"D1\" descLength=8" + me,
          "UpdateDomainDesc(D1|new text)",
          "log [CdrcBridge] updateDomainDesc submitted operationId=%1 domainCode=\"D1\"", "started(%1)"}},
        {"description, empty text",
         [](CdrcBridge& b) { b.updateDomainDesc("D1", ""); },
         {"DetailDomainInfo(D1)", "log [CdrcBridge] updateDomainDesc request domainCode=\"D1\" descLength=0" + me,
          "UpdateDomainDesc(D1|)", "log [CdrcBridge] updateDomainDesc submitted operationId=%1 domainCode=\"D1\"",
          "started(%1)"}},
        {"description, domain the core does not know",
         [](CdrcBridge& b) { b.updateDomainDesc("D-9", "x"); },
         {"DetailDomainInfo(D-9)",
          "warning [CdrcBridge] inactive domain check skipped because domain was not found domainCode=\"D-9\"",
          "log [CdrcBridge] updateDomainDesc request domainCode=\"D-9\" descLength=1" + me, "UpdateDomainDesc(D-9|x)",
          "log [CdrcBridge] updateDomainDesc submitted operationId=%1 domainCode=\"D-9\"", "started(%1)"}},
        {"add user, submitted under a temporary code",
         [](CdrcBridge& b) { b.addUserToDomain(" TMP_D18", "u-2 "); },
         {"log [CdrcBridge] addUserToDomain called domainCode=\" TMP_D18\" userId=\"u-2 \"",
          "DetailDomainInfo(TMP_D18)", "log [CdrcBridge] addUserToDomain request domainCode=\"TMP_D18\"" + user + me,
          "AddUserToDomain(TMP_D18|u-2)",
          "log [CdrcBridge] addUserToDomain submitted operationId=%1 domainCode=\"TMP_D18\"" + user, "started(%1)"}},
        {"add user, refused by the server under its own code",
         [](CdrcBridge& b) { b.addUserToDomain("D-failed", "u-2"); },
         {"log [CdrcBridge] addUserToDomain called domainCode=\"D-failed\" userId=\"u-2\"",
          "DetailDomainInfo(D-failed)", "log [CdrcBridge] addUserToDomain request domainCode=\"D-failed\"" + user + me,
          "AddUserToDomain(D-failed|u-2)",
          "log [CdrcBridge] addUserToDomain submitted operationId=%1 domainCode=\"D-failed\"" + user, "started(%1)"}},
        {"remove user",
         [](CdrcBridge& b) { b.removeUserFromDomain("D1", "u-2"); },
         {"DetailDomainInfo(D1)", "log [CdrcBridge] removeUserFromDomain request domainCode=\"D1\"" + user + me,
          "RemoveUserFromDomain(D1|u-2)",
          "log [CdrcBridge] removeUserFromDomain submitted operationId=%1 domainCode=\"D1\"" + user, "started(%1)"}},
        {"close",
         [](CdrcBridge& b) { b.closeDomain("D1"); },
         {"DetailDomainInfo(D1)", "log [CdrcBridge] closeDomain request domainCode=\"D1\"" + me, "CloseDomain(D1)",
          "log [CdrcBridge] closeDomain submitted operationId=%1 domainCode=\"D1\"", "started(%1)"}},
        // Archive, unarchive and delete serve closed domains and failed creations too.
        {"archive a closed domain",
         [](CdrcBridge& b) { b.archiveDomain("D-closed"); },
         {"log [CdrcBridge] archiveDomain request domainCode=\"D-closed\"" + me, "ArchiveDomain(D-closed)",
          "log [CdrcBridge] archiveDomain submitted operationId=%1 domainCode=\"D-closed\"", "started(%1)"}},
        {"unarchive a failed creation",
         [](CdrcBridge& b) { b.unarchiveDomain("TMP_D17"); },
         {"log [CdrcBridge] unarchiveDomain request domainCode=\"TMP_D17\"" + me, "UnarchiveDomain(TMP_D17)",
          "log [CdrcBridge] unarchiveDomain submitted operationId=%1 domainCode=\"TMP_D17\"", "started(%1)"}},
        {"delete a closed domain",
         [](CdrcBridge& b) { b.deleteDomain(" D-closed "); },
         {"log [CdrcBridge] deleteDomain request domainCode=\"D-closed\"" + me, "DeleteDomain(D-closed)",
          "log [CdrcBridge] deleteDomain submitted operationId=%1 domainCode=\"D-closed\"", "started(%1)"}},
    };
    for (const SubmitCase& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeUnderTest t;
        AddKnownDomains(t.core);
        t.signIn();
        t.log.clear();
        t.core.calls.clear();
        // Read before the call, as it is the id the core will hand out next. Read afterwards it
        // would already be one too high.
        const QString id = QString::number(t.core.nextId);
        {
            // Log lines go into the same list in which the scripted core records its calls. Two
            // separate lists could not show which came first.
            const OrderedLog capture(t.core.calls);
            c.call(t.bridge);
        }
        QStringList expected;
        // The steps are const and replace() changes its string in place, so each one is copied
        // first. Steps without %1 pass through unchanged, where arg() would print a warning.
        for (const QString& step : c.sequence) expected << QString(step).replace(QLatin1String("%1"), id);
        // Full equality, so an additional log line or core call fails the case as well.
        EXPECT_EQ(t.core.calls, expected);
        EXPECT_TRUE(t.log.entries.isEmpty()) << "answers come later, with the operation's id";
    }
}

// The state check can let other events run, a sign-out among them. closeDomain must notice
// afterwards that its session has ended, refuse, and not touch a façade that is gone.
TEST(CdrcBridgeDomainOps, SignOutDuringTheStateCheckStartsNothing) {
    BridgeUnderTest t;
    AddKnownDomains(t.core);
    t.signIn();
    // Called by the scripted core while closeDomain is waiting for the domain's details.
    t.core.onDetail = [&](FakeBridgeAssets&) {
        QEventLoop loop;
        // The timer fires as soon as the loop runs, so the sign-out happens in the middle of the
        // core's call. With the loop as its context, it cannot fire after the loop is gone.
        QTimer::singleShot(0, &loop, [&] {
            t.bridge.clearCurrentUser();
            loop.quit();
        });
        // Blocks until the timer has signed the user out and called quit(), and then the details
        // are returned to closeDomain.
        loop.exec();
    };
    t.log.clear();

    t.bridge.closeDomain(QStringLiteral("D1"));

    // The façade's own method is still on the stack during the sign-out, so the object may be
    // destroyed only after that call has returned.
    EXPECT_FALSE(t.core.deletedDuringCall);
    EXPECT_EQ(t.core.count(QStringLiteral("CloseDomain")), 0);
    // Fatal, because the next lines read the first entry.
    ASSERT_FALSE(t.log.entries.isEmpty());
    EXPECT_EQ(t.log.entries[0].name, QStringLiteral("domainCloseFailed"));
    EXPECT_EQ(t.log.entries[0].args, (QStringList{"0", "D1", kEmpty}));
    // The sign-out was requested before the refusal, yet its three emptied views are signalled
    // after it.
    EXPECT_EQ(t.log.names().mid(1), (QStringList{"domainListLoaded", "domainSummaryLoaded", "messageListLoaded"}));
    EXPECT_FALSE(CdrcBridgeTestAccess::hasSession(t.bridge));
}

// ---------------------------------------------------------------------------
// Creation

QVariantMap Entry(const char* account, const char* id, const char* name, const char* display) {
    // Builds one row of the form's user list. A null pointer leaves the key out, while "" puts the
    // key in with an empty value, so both kinds of missing input can be tested.
    QVariantMap m;
    const auto put = [&m](const char* key, const char* value) {
        if (value != nullptr) m.insert(QLatin1String(key), QString::fromUtf8(value));
    };
    put("account", account);
    put("authUserId", id);
    put("authUserName", name);
    put("displayName", display);
    return m;
}

// Checks the record handed to the core: first the payer's text, one form for each case, then a
// list of users with gaps and repeats, and last the creator and the fields the bridge leaves
// alone.
TEST(CdrcBridgeDomainOps, CreationRecordFromTheForm) {
    // Only 使用者, after trimming, gives 2. Each other input, be it unknown text, empty text or no
    // key at all, falls back to 1, where the creator pays.
    const struct {
        const char* name;
        QVariant payer;  // invalid: no "payer" key
        int32_t payType;
    } payers[] = {
        {"users pay", QStringLiteral("使用者"), 2},    {"users pay, padded", QStringLiteral(" 使用者\t"), 2},
        {"creator pays", QStringLiteral("创建者"), 1}, {"empty text", QString(), 1},
        {"other text", QStringLiteral("users"), 1},    {"no key", QVariant(), 1},
    };
    for (const auto& c : payers) {
        SCOPED_TRACE(c.name);
        BridgeUnderTest t;
        t.signIn(QStringLiteral("user-1"), QStringLiteral("User One"));
        QVariantMap form{{"domainName", " Lab "}, {"remarks", "  first  "}};
        // A QVariant made from QString() is still valid, so "empty text" inserts the key with an
        // empty value. Only the default QVariant of "no key" leaves it out.
        if (c.payer.isValid()) form.insert(QStringLiteral("payer"), c.payer);
        t.log.clear();
        t.bridge.createDomain(form);
        // Checked right after the call: the record reaches the core inside createDomain, and the
        // answer signal comes later.
        ASSERT_EQ(t.core.createdDomains.size(), 1);
        const cdrc::DomainInfo& d = t.core.createdDomains[0];
        EXPECT_EQ(d.pay_type, c.payType);
        EXPECT_EQ(d.name, QStringLiteral("Lab"));
        EXPECT_EQ(d.description, QStringLiteral("first"));
        EXPECT_TRUE(t.log.entries.isEmpty());
        // The core has already moved on to the next id, so this creation holds the one before it.
        EXPECT_EQ(t.core.calls.last(), QStringLiteral("started(%1)").arg(t.core.nextId - 1));
    }

    BridgeUnderTest t;
    // Signed in without a user name, to reach the fallback for the creator's names checked below.
    t.signIn(QStringLiteral("user-1"), QString());
    // Of eight rows four are kept. A row needs an account and a user id after trimming, and a user
    // id seen before is skipped, so the first "u-b" row wins. A missing user name is taken from
    // the display name and then from the account. A missing display name comes from the user name
    // and then from the account.
    const QVariantList users{
        Entry("acc-a", "u-a", nullptr, nullptr),         // both names from the account
        Entry("acc-b", "u-b", nullptr, "Bee"),           // user name from the display name
        Entry("acc-c", "u-c", "cee", ""),                // display name from the user name
        Entry("acc-d", " ", "dee", "Dee"),               // no user id: skipped
        QStringLiteral("not a map"),                     // skipped
        Entry(nullptr, "u-e", "ee", "Ee"),               // no account: skipped
        Entry(" acc-b2 ", " u-b ", "other", "Other B"),  // the same user again: skipped
        Entry(" acc-f ", " u-f ", " eff ", " Eff "),
    };
    // The form has no domain name, and the bridge still hands the record over.
    t.bridge.createDomain({{"visibleUsers", users}});
    ASSERT_EQ(t.core.createdDomains.size(), 1);
    const cdrc::DomainInfo& d = t.core.createdDomains[0];
    QStringList got;
    for (const cdrc::UserInfo& u : d.visible_users) {
        // Joined with bars so that one comparison covers all four fields, and a stray space or an
        // empty field is visible in the failure text.
        got << QStringList{u.account, u.auth_user_id, u.auth_user_name, u.display_name}.join(QLatin1Char('|'));
    }
    // The order of the form is kept. "acc-b" had only the display name "Bee" and shows it twice.
    // "acc-c" had an empty display name and repeats "cee". The last row shows that all four fields
    // are trimmed.
    EXPECT_EQ(got,
              (QStringList{"acc-a|u-a|acc-a|acc-a", "acc-b|u-b|Bee|Bee", "acc-c|u-c|cee|cee", "acc-f|u-f|eff|Eff"}));
    // Without a user name the creator is named by the user's id.
    EXPECT_EQ(d.creator, QStringLiteral("user-1"));
    // Name and account take the same fallback as the creator, so none of the three stays empty.
    EXPECT_EQ(d.creator_name, QStringLiteral("user-1"));
    EXPECT_EQ(d.creator_account, QStringLiteral("user-1"));
    // The rest is the core's to fill.
    EXPECT_TRUE(d.domain_code.isEmpty());
    EXPECT_TRUE(d.public_key.isEmpty());
    EXPECT_TRUE(d.private_key.isEmpty());
    // No payer in this form, so the fallback applies here too.
    EXPECT_EQ(d.pay_type, 1);
    EXPECT_EQ(d.domain_type, 1);
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.created_at, 0u);
}

// The index in these lines is the row's position in the form, with skipped rows counted. The first
// row is skipped as [0], so the accepted one is logged as [1], which lets a log line be matched to
// the row it came from.
TEST(CdrcBridgeDomainOps, CreationFormEntriesAreLoggedByIndex) {
    BridgeUnderTest t;
    t.signIn();
    QStringList lines;
    {
        const OrderedLog capture(lines);
        t.bridge.createDomain({{"visibleUsers", QVariantList{Entry("acc-d", " ", "dee", nullptr),
                                                             Entry("acc-a", "u-a", nullptr, nullptr)}}});
    }
    // The accepted row is logged with the hash of its id. The skipped row had a blank id and shows
    // <empty> in that place.
    const QString hashA = CdrcBridge::hashForLog(QStringLiteral("u-a"));
    // The names are logged after the fallbacks, even for a skipped row: it had no display name,
    // and the line shows "dee" for both.
    EXPECT_TRUE(
        lines.contains(QStringLiteral("warning [CdrcBridge] createDomain visibleUser[0] skipped account=\"acc-d\" "
                                      "authUserIdHash=<empty> authUserName=\"dee\" displayName=\"dee\"")))
        << lines.join('\n').toStdString();
    // This row had neither name, so both are logged as the account, just as they would stand in
    // the record.
    EXPECT_TRUE(lines.contains(QStringLiteral("log [CdrcBridge] createDomain visibleUser[1] accepted account=\"acc-a\" "
                                              "authUserIdHash=%1 authUserName=\"acc-a\" displayName=\"acc-a\"")
                                   .arg(hashA)))
        << lines.join('\n').toStdString();
    // One skipped row does not stop the creation: it is still submitted, under the id the core
    // gave out last.
    EXPECT_TRUE(lines.contains(
        QStringLiteral("log [CdrcBridge] createDomain submitted operationId=%1").arg(t.core.nextId - 1)));
}

}  // namespace
