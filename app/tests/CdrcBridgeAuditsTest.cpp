// The bridge's audit views and decisions against a scripted façade: rows of
// whitelist and export requests, the names shown in them, and the decisions'
// refusals with the texts the interface shows for them.

#include "BridgeLanguage.h"
#include "BridgeTestSupport.h"
#include "UtcZone.h"

#include <gtest/gtest.h>

using cdrc::Notification;

namespace {

// Builds one scripted audit entry. The file code and hash are derived from the name ("x" gives
// "F-x" and "hash-x"), and an empty name leaves all three empty, which is how the tests make an
// entry with nothing to show. Fields not set here, such as status, expiry and file size, keep the
// struct's defaults unless a test fills them in.
cdrc::AuditInfo Entry(const QString& applyCode, const QString& applicant, quint64 applyTime, const QString& fileName,
                      bool master = false) {
    cdrc::AuditInfo e;
    e.apply_code = applyCode;
    e.applicant = applicant;
    e.file_name = fileName;
    e.file_code = fileName.isEmpty() ? QString() : QStringLiteral("F-") + fileName;
    e.file_hash = fileName.isEmpty() ? QString() : QStringLiteral("hash-") + fileName;
    e.is_master = master;
    e.apply_time = applyTime;
    e.instance_code = QStringLiteral("I-1");
    return e;
}

// Returns the first row with this request code. A missing row is recorded as a failure but does
// not stop the test, so the caller goes on with an empty map.
QVariantMap RowOf(const QVariantList& rows, const QString& applyCode) {
    for (const QVariant& row : rows) {
        if (row.toMap().value(QStringLiteral("applyCode")).toString() == applyCode) return row.toMap();
    }
    ADD_FAILURE() << "no row " << applyCode.toStdString();
    return {};
}

// Rows of the latest auditsLoaded signal. They are its third argument, after the domain code and
// the request type. Without such a signal the list is empty.
QVariantList LastAudits(const SignalLog& log) {
    const auto loaded = log.named(QStringLiteral("auditsLoaded"));
    return loaded.isEmpty() ? QVariantList() : loaded.last().values[2].toList();
}

// A signed-in bridge whose domain D1 has a visible user, two instances (one
// without a name) and a set of whitelist and export requests.
struct AuditFixture : BridgeUnderTest {
    AuditFixture() {
        cdrc::DomainInfo domain;
        domain.domain_code = QStringLiteral("D1");
        domain.status = 1;
        domain.visible_users = {{QStringLiteral("a@x"), QStringLiteral("u-a"), QStringLiteral("Alice"), QString()}};
        core.details.insert(QStringLiteral("D1"), domain);
        cdrc::InstanceInfo named;
        named.instance_code = QStringLiteral("I-1");
        named.name = QStringLiteral("Build box");
        cdrc::InstanceInfo unnamed;
        unnamed.instance_code = QStringLiteral("I-2");
        core.instances.insert(QStringLiteral("D1"), {named, unnamed});
        // Known to the core's stored visible users only by display name.
        core.visibleUsers.insert(QStringLiteral("u-b"),
                                 {QStringLiteral("b@x"), QStringLiteral("u-b"), QString(), QStringLiteral("Bee")});

        // Request A: three files at time 100, the main one in the middle; one
        // entry carries nothing to show.
        cdrc::AuditInfo a1 = Entry(QStringLiteral("A"), QStringLiteral("u-a"), 100, QStringLiteral("lib.so"));
        // The only entry of request A marked as the main file, and the only one given a status and
        // an expiry, so those values in the row can be traced back to it.
        cdrc::AuditInfo a2 = Entry(QStringLiteral("A"), QStringLiteral("u-a"), 100, QStringLiteral("app.bin"), true);
        a2.status = 1;
        a2.expire_time = 1893456000000ULL;
        cdrc::AuditInfo a3 = Entry(QStringLiteral("A"), QStringLiteral("u-a"), 100, QString());
        // Request B, newer: an unknown status, an instance without a name.
        cdrc::AuditInfo b = Entry(QStringLiteral("B"), QStringLiteral("u-b"), 200, QStringLiteral("tool"));
        b.status = 7;
        b.instance_code = QStringLiteral("I-2");
        // C is stored in seconds (2023) and D in milliseconds (2020): C is the newer.
        cdrc::AuditInfo c = Entry(QStringLiteral("C"), QStringLiteral(" u-a "), 1700000000ULL, QStringLiteral("c.bin"));
        // Compared as raw numbers D would look newer than C, so the expected order holds only if
        // both times are brought to one unit first. D also has no file.
        cdrc::AuditInfo d = Entry(QStringLiteral("D"), QStringLiteral("u-z"), 1600000000000ULL, QString());
        // Entries without a request code stay rows of their own.
        cdrc::AuditInfo loose1 = Entry(QString(), QStringLiteral("u-a"), 50, QStringLiteral("x"));
        cdrc::AuditInfo loose2 = Entry(QString(), QStringLiteral("u-a"), 50, QStringLiteral("y"));
        // Keys are domain code and request type. The three entries of A are deliberately not
        // adjacent, so grouping has to go by request code and not by neighbours. Eight entries
        // should give six rows: A, B, C, D and the two loose ones.
        core.audits.insert(QStringLiteral("D1/1"), {a1, loose1, b, a2, d, loose2, a3, c});

        cdrc::AuditInfo e1 = Entry(QStringLiteral("E"), QStringLiteral("u-b"), 300, QStringLiteral("a.txt"));
        // Only the named entry of E gets a size; the export test expects 0 for the other one.
        e1.file_size = 10;
        cdrc::AuditInfo e2 = Entry(QStringLiteral("E"), QStringLiteral("u-b"), 300, QString());
        core.audits.insert(QStringLiteral("D1/2"), {e1, e2});

        // The scripted data has to be in place before this point, since signing in and loading the
        // summary already work against the core.
        signIn();
        bridge.loadDomainSummary(QStringLiteral("D1"));
    }
};

TEST(CdrcBridgeAudits, WhitelistRequestsBecomeOneRowEachWithTheirFiles) {
    AuditFixture t;
    // Drops the signals of the fixture's own setup, so that exactly one auditsLoaded can be
    // expected below.
    t.log.clear();
    t.bridge.loadAudits(QStringLiteral(" D1 "), 1);

    const auto loaded = t.log.named(QStringLiteral("auditsLoaded"));
    ASSERT_EQ(loaded.size(), 1);
    // The domain code was passed with blanks and comes back trimmed. The third argument, the rows,
    // is checked through its value instead of its text.
    EXPECT_EQ(loaded[0].args.mid(0, 2), (QStringList{"D1", "1"}));
    const QVariantList rows = loaded[0].values[2].toList();
    // Newest first, with the rows that lack a request code keeping an empty one.
    EXPECT_EQ(Column(rows, "applyCode"), (QStringList{"C", "D", "B", "A", "", ""}));
    // Small values are read as seconds and large ones as milliseconds: 100 becomes 00:01:40 on the
    // first day of 1970, 1600000000000 becomes September 2020. The texts are in UTC.
    EXPECT_EQ(Column(rows, "createdAt"),
              (QStringList{"2023-11-14T22:13:20", "2020-09-13T12:26:40", "1970-01-01T00:03:20", "1970-01-01T00:01:40",
                           "1970-01-01T00:00:50", "1970-01-01T00:00:50"}));
    EXPECT_EQ(Column(rows, "applyType"), QStringList(6, QStringLiteral("1")));
    // Both loose entries have time 50, so the tie must leave them in their stored order, x before
    // y.
    EXPECT_EQ(Column(rows, "fileName").mid(4), (QStringList{"x", "y"}));

    // Request A shows its main file, whatever the order of its entries.
    const QVariantMap a = RowOf(rows, QStringLiteral("A"));
    for (const char* key : {"fileName", "appName"}) EXPECT_EQ(a.value(QLatin1String(key)).toString(), "app.bin") << key;
    EXPECT_EQ(a.value(QStringLiteral("fileCode")).toString(), QStringLiteral("F-app.bin"));
    EXPECT_EQ(a.value(QStringLiteral("fileHash")).toString(), QStringLiteral("hash-app.bin"));
    // The row carries the status twice, as a label for display and as the stored number. Both come
    // from the main entry, as does the expiry below.
    EXPECT_EQ(a.value(QStringLiteral("status")).toString(), QStringLiteral("已授权"));
    EXPECT_EQ(a.value(QStringLiteral("statusCode")).toUInt(), 1u);
    EXPECT_EQ(a.value(QStringLiteral("expireAt")).toULongLong(), 1893456000000ULL);
    EXPECT_EQ(a.value(QStringLiteral("id")).toString(), QStringLiteral("A"));
    EXPECT_EQ(a.value(QStringLiteral("instanceName")).toString(), QStringLiteral("Build box"));
    EXPECT_EQ(a.value(QStringLiteral("instanceId")).toString(), QStringLiteral("I-1"));
    // These two keys belong to the rows of export requests, so a whitelist row must not have them.
    EXPECT_FALSE(a.contains(QStringLiteral("files")));
    EXPECT_FALSE(a.contains(QStringLiteral("fileSize")));
    // Its files, the entry with nothing to show left out.
    QStringList files;
    for (const QVariant& p : a.value(QStringLiteral("processes")).toList()) {
        const QVariantMap process = p.toMap();
        // Each process names its own file as the master file, even lib.so, which is not the main
        // one.
        EXPECT_EQ(process.value(QStringLiteral("masterFileName")), process.value(QStringLiteral("fileName")));
        files << process.value(QStringLiteral("fileName")).toString() + QLatin1Char('/') +
                     process.value(QStringLiteral("fileCode")).toString() + QLatin1Char('/') +
                     process.value(QStringLiteral("isMaster")).toString();
    }
    // Sorted because the order of the files within a request is not part of what is checked.
    files.sort();
    EXPECT_EQ(files, (QStringList{"app.bin/F-app.bin/true", "lib.so/F-lib.so/false"}));

    const QVariantMap b = RowOf(rows, QStringLiteral("B"));
    // A status without a label still shows its number, so 7 stays recognisable in the text.
    EXPECT_EQ(b.value(QStringLiteral("status")).toString(), QStringLiteral("未知状态(7)"));
    EXPECT_EQ(b.value(QStringLiteral("statusCode")).toUInt(), 7u);
    // An instance without a name is shown by its code.
    EXPECT_EQ(b.value(QStringLiteral("instanceName")).toString(), QStringLiteral("I-2"));
    // The only entry of D has no file, so the key is left out altogether and not set to an empty
    // list.
    EXPECT_EQ(RowOf(rows, QStringLiteral("D")).contains(QStringLiteral("processes")), false);
}

TEST(CdrcBridgeAudits, ApplicantsAreNamedOnceFromTheDomainOrTheCore) {
    AuditFixture t;
    // The lookups are counted further down, so calls made by the fixture must not be included.
    t.core.calls.clear();
    t.bridge.loadAudits(QStringLiteral("D1"), 1);
    const QVariantList rows = LastAudits(t.log);

    const struct {
        const char* applyCode;
        const char* name;
        const char* storedId;
    } expected[] = {
        {"A", "Alice", "u-a"},    // a visible user of the domain
        {"C", "Alice", " u-a "},  // the same, stored with blanks
        {"B", "Bee", "u-b"},      // from the core's stored visible users
        {"D", "u-z", "u-z"},      // nobody knows it: its id
    };
    for (const auto& e : expected) {
        const QVariantMap row = RowOf(rows, QLatin1String(e.applyCode));
        EXPECT_EQ(row.value(QStringLiteral("applicant")).toString(), QLatin1String(e.name)) << e.applyCode;
        EXPECT_EQ(row.value(QStringLiteral("applicantUserName")).toString(), QLatin1String(e.name)) << e.applyCode;
        // The id is handed on exactly as stored, blanks included, although the name was found with
        // the blanks ignored.
        EXPECT_EQ(row.value(QStringLiteral("applicantUserId")).toString(), QLatin1String(e.storedId)) << e.applyCode;
    }
    // One lookup for u-b and one for u-z. Both spellings of u-a are answered by the domain's
    // visible users without asking the core.
    EXPECT_EQ(t.core.count(QStringLiteral("DetailVisibleUserInfo")), 2);

    // Found or not, a name is looked up once per session.
    t.bridge.loadAudits(QStringLiteral("D1"), 2);
    t.bridge.loadAudits(QStringLiteral("D1"), 1);
    // The export requests name u-b again and the reload names both u-b and u-z, yet the count
    // stays at two, so the failed lookup of u-z is remembered as well.
    EXPECT_EQ(t.core.count(QStringLiteral("DetailVisibleUserInfo")), 2);
    EXPECT_EQ(Column(LastAudits(t.log), "applicant"), Column(rows, "applicant"));
}

// Unlike whitelist requests, export entries sharing a request code are not merged: the two entries
// of E stay two rows, even though one has no file.
TEST(CdrcBridgeAudits, EachExportedFileIsARow) {
    AuditFixture t;
    t.bridge.loadAudits(QStringLiteral("D1"), 2);
    const QVariantList rows = LastAudits(t.log);

    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(Column(rows, "applyCode"), (QStringList{"E", "E"}));
    EXPECT_EQ(Column(rows, "applicant"), (QStringList{"Bee", "Bee"}));
    for (const QVariant& value : rows) {
        const QVariantMap row = value.toMap();
        // Tells the two rows apart by content, so the check does not depend on their order.
        const bool named = !row.value(QStringLiteral("fileName")).toString().isEmpty();
        EXPECT_EQ(row.value(QStringLiteral("files")).toList(),
                  named ? QVariantList{QStringLiteral("a.txt")} : QVariantList());
        EXPECT_EQ(row.value(QStringLiteral("fileSize")).toULongLong(), named ? 10u : 0u);
        EXPECT_FALSE(row.contains(QStringLiteral("processes")));
        EXPECT_FALSE(row.contains(QStringLiteral("appName")));
    }
}

TEST(CdrcBridgeAudits, NoSessionOrAnUnknownTypeGivesAnEmptyList) {
    // The case without a session asks for type 1, for which the core has entries, so its empty
    // list can only come from the missing session.
    const struct {
        const char* name;
        bool session;
        int applyType;
    } cases[] = {{"no session", false, 1}, {"type 3", true, 3}, {"type 0", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuditFixture t;
        if (!c.session) t.bridge.clearCurrentUser();
        // Cleared after the session is ended, so that neither the fixture's nor the sign-out's
        // calls and signals are counted.
        t.core.calls.clear();
        t.log.clear();

        t.bridge.loadAudits(QStringLiteral(" D1 "), c.applyType);

        // The interface still gets its one answer, with the trimmed domain code and the type it
        // asked for, while the core is not asked for a list.
        ASSERT_EQ(t.log.names(), QStringList{QStringLiteral("auditsLoaded")});
        EXPECT_EQ(t.log.entries[0].args, (QStringList{"D1", QString::number(c.applyType), "list(0)"}));
        EXPECT_EQ(t.core.count(QStringLiteral("ListAudits")), 0);
    }
}

// ---------------------------------------------------------------------------
// Decisions

class CdrcBridgeAuditDecisions : public BridgeLanguageTest {};

TEST_P(CdrcBridgeAuditDecisions, RefusalsAnswerInsideTheCallAndOthersReachTheCore) {
    // Given to notificationMessage as the text to use when the notification has no code of its
    // own.
    const QString fallback = QStringLiteral("Decision failed");
    // One row per decision. A filled signal means the bridge refuses and names the code and text
    // to expect; an empty one means the decision is submitted and coreCall is compared instead.
    const struct {
        const char* name;
        bool session;
        std::function<void(CdrcBridge&)> call;
        QString signal;    // empty: submitted to the core
        QStringList args;  // the signal's arguments before the notification
        int code;
        QString text;      // what notificationMessage gives for the notification
        QString coreCall;  // the façade call of a submitted decision
    } cases[] = {
        {"no session",
         false,
         [](CdrcBridge& b) {
             // The arguments are valid apart from their blanks, so the missing session is the only
             // reason to refuse. The notification then has code 0 and the fallback text is shown,
             // but the codes in the signal are trimmed all the same.
             b.auditRequest(QStringLiteral(" A-1 "), QStringLiteral(" F-1 "), true, QStringLiteral("h"));
         },
         "auditRequestFailed",
         {"0", "A-1", "F-1"},
         0,
         fallback,
         {}},
        {"no session, instance",
         false,
         [](CdrcBridge& b) { b.auditInstanceRequest(QStringLiteral(" I-1 "), true); },
         "auditInstanceRequestFailed",
         {"0", "I-1"},
         0,
         fallback,
         {}},
        {"blank audit code",
         true,
         [](CdrcBridge& b) { b.auditRequest(QStringLiteral("  "), QStringLiteral("F-1"), true, QStringLiteral("h")); },
         "auditRequestFailed",
         {"0", "", "F-1"},
         Notification::kAuditRequestEmptyAuditCode,
         text("Audit request failed: audit code is empty.", "审核请求失败：审核编码为空。"),
         {}},
        {"blank file code",
         true,
         [](CdrcBridge& b) { b.auditRequest(QStringLiteral("A-1"), QStringLiteral(" \t"), false, QString()); },
         "auditRequestFailed",
         {"0", "A-1", ""},
         Notification::kAuditRequestEmptyFileCode,
         text("Audit request failed: file code is empty.", "审核请求失败：文件编码为空。"),
         {}},
        {"approval without credential",
         true,
         [](CdrcBridge& b) {
             // A credential made only of blanks counts as missing when approving.
             b.auditRequest(QStringLiteral(" A-1 "), QStringLiteral("F-1"), true, QStringLiteral("  "));
         },
         "auditRequestFailed",
         {"0", "A-1", "F-1"},
         Notification::kAuditRequestMissingApprovalCredential,
         text("Audit request failed: approval credential is missing.", "审核请求失败：缺少审批凭据。"),
         {}},
        {"blank instance code",
         true,
         [](CdrcBridge& b) { b.auditInstanceRequest(QStringLiteral("   "), false); },
         "auditInstanceRequestFailed",
         {"0", ""},
         Notification::kAuditInstanceRequestEmptyInstanceCode,
         text("Audit instance request failed: instance code is empty.", "审核实例请求失败：实例编码为空。"),
         {}},
        {"rejection without reason",
         true,
         [](CdrcBridge& b) {
             // A rejection needs no text in the last argument: the blank is trimmed to nothing and
             // the decision is still submitted, as the empty last field of the expected call
             // shows.
             b.auditRequest(QStringLiteral(" A-1 "), QStringLiteral(" F-1 "), false, QStringLiteral(" "));
         },
         {},
         {},
         0,
         {},
         "AuditRequest(A-1|F-1|0|)"},
        {"approval",
         true,
         [](CdrcBridge& b) {
             // Blanks and the line break around the credential are removed before it reaches the
             // core.
             b.auditRequest(QStringLiteral("A-1"), QStringLiteral("F-1"), true, QStringLiteral(" hash \n"));
         },
         {},
         {},
         0,
         {},
         "AuditRequest(A-1|F-1|1|hash)"},
        {"instance approval",
         true,
         [](CdrcBridge& b) { b.auditInstanceRequest(QStringLiteral(" I-1 "), true); },
         {},
         {},
         0,
         {},
         "AuditInstanceRequest(I-1|1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeUnderTest t;
        if (c.session) t.signIn();
        t.core.calls.clear();
        t.log.clear();
        // Read before the call, because this is the id that the submitted decision is expected to
        // start with.
        const uint32_t nextId = t.core.nextId;

        c.call(t.bridge);

        if (c.signal.isEmpty()) {
            // Submitted and started; the answer comes later from the core.
            EXPECT_TRUE(t.log.entries.isEmpty()) << t.log.names().join(QLatin1Char(' ')).toStdString();
            // Exactly two entries in this order: the façade call with its trimmed arguments, then
            // the start under that id.
            EXPECT_EQ(t.core.calls, (QStringList{c.coreCall, QStringLiteral("started(%1)").arg(nextId)}));
            continue;
        }
        // No events are processed between the call and this check, so the refusal must have been
        // emitted before the call returned.
        ASSERT_EQ(t.log.names(), QStringList{c.signal});
        const SignalLog::Entry& e = t.log.entries[0];
        // The last argument is the notification, which is checked by its fields below.
        EXPECT_EQ(e.args.mid(0, e.args.size() - 1), c.args);
        const auto n = e.values.last().value<Notification>();
        EXPECT_EQ(static_cast<int>(n.code), c.code);
        // Code 0, the case without a session, is a plain message; the refusals with a code of
        // their own are errors.
        EXPECT_EQ(n.type, c.code == 0 ? Notification::kMessage : Notification::kError);
        EXPECT_EQ(t.bridge.notificationMessage(e.values.last(), fallback), c.text);
        // A refused decision must leave no trace in the core, neither a façade call nor a started
        // request.
        EXPECT_TRUE(t.core.calls.isEmpty()) << t.core.calls.join(QLatin1Char(' ')).toStdString();
    }
}

// Runs the whole table once per language, so each refusal text is checked in English and in
// Chinese.
INSTANTIATE_TEST_SUITE_P(Languages, CdrcBridgeAuditDecisions, ::testing::Values("en", "zh_cn"));

}  // namespace
