// The bridge's domain, instance and message views against a scripted façade:
// time texts, summaries, newest-first order, creator names and their caches.

#include "BridgeTestSupport.h"
#include "UtcZone.h"

#include "bridge/BridgeTime.h"

#include <gtest/gtest.h>

namespace {

// Status 1 with sync status 2 is the plain open domain of the status table below. A creation time
// left at 0 stands for no time and gives an empty text.
cdrc::DomainInfo Domain(const QString& code, quint64 createdAt = 0) {
    cdrc::DomainInfo d;
    d.domain_code = code;
    d.status = 1;
    d.sync_status = 2;
    d.created_at = createdAt;
    return d;
}

// The domain code is fixed to D1, so the tests store these instances under that key.
cdrc::InstanceInfo Instance(const QString& code, const QString& creator, quint64 createdAt) {
    cdrc::InstanceInfo i;
    i.instance_code = code;
    i.domain_code = QStringLiteral("D1");
    i.creator = creator;
    i.created_at = createdAt;
    return i;
}

// The fields are filled by position: account, id, name, display name. User("u-2", "Two", "two@x")
// has "two@x" as its display name, while User("u-3", "Three") has an empty account and shows
// "Three".
cdrc::UserInfo User(const QString& id, const QString& name, const QString& account = QString()) {
    return {account, id, name, account.isEmpty() ? name : account};
}

TEST(CdrcBridgeTime, TextAndOrderOfCoreTimes) {
    // Expected moments from Python's datetime.
    const struct {
        // A time carries no unit, so its size decides: up to and including 100000000000 it counts
        // as seconds, above that as milliseconds. One step over the limit therefore jumps from the
        // year 5138 back to 1973.
        quint64 value;
        const char* text;
    } cases[] = {{0, ""},
                 {1700000000, "2023-11-14T22:13:20"},
                 {100000000000ULL, "5138-11-16T09:46:40"},  // the largest number read as seconds
                 {100000000001ULL, "1973-03-03T09:46:40"},  // the smallest read as milliseconds
                 {1700000000123ULL, "2023-11-14T22:13:20"},
                 {~0ULL, ""}};
    // The expected texts are UTC moments, so they hold only while the local zone is UTC.
    // Milliseconds are cut off, so ...123 gives the same text as the full second. Zero and the
    // largest 64-bit number give an empty text.
    for (const auto& c : cases) EXPECT_EQ(bridgetime::text(c.value), QLatin1String(c.text)) << c.value;

    // Zero must stay zero, so that a missing time still sorts behind real ones. Seconds are
    // multiplied by 1000, and a value already in milliseconds comes back unchanged.
    EXPECT_EQ(bridgetime::toMilliseconds(0), 0u);
    EXPECT_EQ(bridgetime::toMilliseconds(1700000000), 1700000000000ULL);
    EXPECT_EQ(bridgetime::toMilliseconds(1699999999000ULL), 1699999999000ULL);
}

// The texts a list makes in a row are Qt's own, in zones with daylight saving
// and with offsets of half and quarter hours, at the changes of offset too.
TEST(CdrcBridgeTime, ListTextsAreQtsLocalTexts) {
    // In these POSIX zone strings the sign is reversed: "<+0530>-5:30" is five and a half hours
    // ahead of UTC. The last zone shifts by half an hour only, and its summer time runs from
    // October to April, across the turn of the year.
    const char* const zones[] = {"UTC", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30", "<+0545>-5:45",
                                 "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"};
    // The pairs one second apart sit on edges. 1678604400 is 07:00 UTC on 12 March 2023, when the
    // second zone goes from 02:00 to 03:00, and 1699164000 is its change back in November.
    // 2145916800 is the start of 2038 in UTC, met again below in milliseconds, and 951782400 is 29
    // February 2000.
    const quint64 values[] = {0,
                              1,
                              59,
                              86399,
                              951782400,
                              1678604399,
                              1678604400,
                              1699163999,
                              1699164000,
                              1700000000,
                              2145916799,
                              2145916800,
                              4102444800ULL,
                              100000000000ULL,
                              100000000001ULL,
                              1700000000999ULL,
                              2145916799999ULL,
                              2145916800000ULL,
                              ~0ULL};
    for (const char* zone : zones) {
        qputenv("TZ", zone);
        // Built after TZ is set, so that it works in the zone of this round. One object serves the
        // whole row of values, as it would for a list, so anything carried over wrongly from one
        // value to the next shows as a difference from text().
        const bridgetime::LocalTexts texts;
        for (const quint64 value : values) {
            EXPECT_EQ(texts.text(value), bridgetime::text(value)) << zone << " " << value;
        }
    }
    // The environment belongs to the whole process, and the loop leaves its last zone behind.
    // Later tests expect UTC texts, so the zone has to be put back here.
    qputenv("TZ", "UTC");
    // Makes the C library read the changed TZ at once.
    tzset();
    EXPECT_EQ(bridgetime::LocalTexts().text(1700000000), QStringLiteral("2023-11-14T22:13:20"));
}

TEST(CdrcBridgeDomainViews, DomainSummaryStatusPayerAndFlags) {
    const struct {
        const char* name;
        QString code;
        uint32_t status;
        uint32_t syncStatus;
        int32_t payType;
        uint32_t archived;
        // A failed creation needs both a code beginning with upper-case TMP_D and sync status 3,
        // and then it wins over the open or closed status. With "tmp_d17", or with TMP_D5 at sync
        // status 1, the status alone decides.
        const char* statusText;
        // True for closed domains and for failed creations, even where the status field still says
        // open.
        bool inactive;
        // Pay type 2 means that the user pays. The other values tried here, 0, 1 and the unknown
        // 7, fall back to the creator.
        const char* payer;
    } cases[] = {
        {"open", "D-1", 1, 2, 1, 0, "正常", false, "创建者"},
        {"closed", "D-1", 0, 2, 2, 1, "已关闭", true, "使用者"},
        {"failed creation, open status", "TMP_D1700000000000", 1, 3, 0, 0, "创建失败", true, "创建者"},
        {"failed creation, closed status", "TMP_D1", 0, 3, 2, 0, "创建失败", true, "使用者"},
        {"lower-case prefix", "tmp_d17", 1, 3, 1, 0, "正常", false, "创建者"},
        {"server code, sync failed, closed", "D-9", 0, 3, 7, 0, "已关闭", true, "创建者"},
        {"submitted under a temporary code", "TMP_D5", 1, 1, 2, 0, "正常", false, "使用者"},
    };
    BridgeUnderTest t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdrc::DomainInfo d = Domain(c.code, 1700000000);
        d.status = c.status;
        d.sync_status = c.syncStatus;
        d.pay_type = c.payType;
        d.is_archived = c.archived;
        // Given in milliseconds while the creation time is in seconds. Both must end up as the
        // same text below.
        d.updated_at = 1700000000123ULL;
        d.domain_type = 4;
        // The blanks around the name must survive, unlike those around a creator's name.
        d.name = QStringLiteral(" Lab ");
        const QVariantMap s = t.bridge.domainInfoToSummary(d);
        EXPECT_EQ(s.value(QStringLiteral("status")).toString(), QString::fromUtf8(c.statusText));
        EXPECT_EQ(s.value(QStringLiteral("isInactive")), QVariant(c.inactive));
        EXPECT_EQ(s.value(QStringLiteral("isArchived")), QVariant(c.archived != 0));
        EXPECT_EQ(s.value(QStringLiteral("payer")).toString(), QString::fromUtf8(c.payer));
        EXPECT_EQ(s.value(QStringLiteral("domainCode")), QVariant(c.code));
        EXPECT_EQ(s.value(QStringLiteral("name")), QVariant(QStringLiteral(" Lab ")));
        EXPECT_EQ(s.value(QStringLiteral("domainType")), QVariant(4u));
        EXPECT_EQ(s.value(QStringLiteral("createdAt")), QVariant(QStringLiteral("2023-11-14T22:13:20")));
        EXPECT_EQ(s.value(QStringLiteral("updatedAt")), QVariant(QStringLiteral("2023-11-14T22:13:20")));
        // A plain summary leaves the key out altogether instead of giving an empty list.
        // loadDomainSummary adds it, which makes 15 keys there against 14 here.
        EXPECT_FALSE(s.contains(QStringLiteral("visibleUsers")));
        EXPECT_EQ(s.size(), 14);
    }
}

TEST(CdrcBridgeDomainViews, CreatorNameOfADomain) {
    // The rows follow the order of the sources: the stored creator name, the signed-in user, the
    // domain's visible users, and last the id itself. Ids and names are compared and returned
    // trimmed, and a blank name counts as missing.
    const struct {
        const char* name;
        QString creatorId;
        QString creatorName;
        // Where several entries share the id, the last one wins: " u-7 " with " Second " replaces
        // "First". An empty creator id must not match a user whose id is empty too, hence the
        // "Nameless" entry.
        QList<cdrc::UserInfo> visible;
        const char* expectedName;
        const char* expectedId;
    } cases[] = {
        {"stored name", " u-7 ", " Seven ", {}, "Seven", "u-7"},
        {"the signed-in user", " user-1 ", "", {}, "User One", "user-1"},
        {"last visible user with that id",
         "u-7",
         "  ",
         {User("u-7", "First"), User("u-8", "Other"), User(" u-7 ", " Second ")},
         "Second",
         "u-7"},
        {"visible user without a name", "u-7", "", {User("u-7", " ")}, "u-7", "u-7"},
        {"nobody knows it", "u-7", "", {User("u-8", "Other")}, "u-7", "u-7"},
        {"no creator", "", "", {User("", "Nameless")}, "", ""},
    };
    BridgeUnderTest t;
    // The padded name shows that the session's own name is trimmed as well.
    t.signIn(QStringLiteral("user-1"), QStringLiteral(" User One "));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdrc::DomainInfo d = Domain(QStringLiteral("D"));
        d.creator = c.creatorId;
        d.creator_name = c.creatorName;
        d.visible_users = c.visible;
        const QVariantMap s = t.bridge.domainInfoToSummary(d);
        // The name goes out under two keys, creator and creatorUserName, which must agree.
        EXPECT_EQ(s.value(QStringLiteral("creator")).toString(), QLatin1String(c.expectedName));
        EXPECT_EQ(s.value(QStringLiteral("creatorUserName")).toString(), QLatin1String(c.expectedName));
        EXPECT_EQ(s.value(QStringLiteral("creatorUserId")).toString(), QLatin1String(c.expectedId));
    }
}

TEST(CdrcBridgeDomainViews, DomainListNewestFirstWhateverTheUnit) {
    BridgeUnderTest t;
    // Even without a session the load answers with one signal, carrying an empty list, and no
    // façade is made for it.
    t.bridge.loadDomainList();
    ASSERT_EQ(t.log.entries.size(), 1);
    EXPECT_EQ(t.log.entries[0].args, QStringList{QStringLiteral("list(0)")}) << "no session, empty list";
    EXPECT_EQ(t.core.made.size(), 0);

    t.signIn();
    // Sorting by the raw numbers would put "2021ms" (1609459200000) ahead of "2023s" (1700000000).
    // In one unit "2023s" is 1700000000000, which is later than 2021 and half a second before
    // "2023ms-later".
    t.core.domains = {Domain(QStringLiteral("none"), 0), Domain(QStringLiteral("2023s"), 1700000000),
                      Domain(QStringLiteral("2023ms-later"), 1700000000500ULL),
                      Domain(QStringLiteral("2001s"), 1000000000), Domain(QStringLiteral("2021ms"), 1609459200000ULL)};
    // Gives one domain visible users, so that the check for the missing key at the end of this
    // test has something to catch.
    t.core.domains[1].visible_users = {User("u", "U")};
    t.log.clear();
    t.bridge.loadDomainList();
    ASSERT_EQ(t.log.names(), QStringList{QStringLiteral("domainListLoaded")});
    const QVariantList rows = t.log.entries[0].values[0].toList();
    EXPECT_EQ(Column(rows, "domainCode"), (QStringList{"2023ms-later", "2023s", "2021ms", "2001s", "none"}));
    // The domain without a time comes last and shows an empty text, not 1970.
    EXPECT_EQ(Column(rows, "createdAt").last(), QString());
    for (const QVariant& row : rows) EXPECT_FALSE(row.toMap().contains(QStringLiteral("visibleUsers")));
}

TEST(CdrcBridgeDomainViews, DomainSummaryWithVisibleUsers) {
    BridgeUnderTest t;
    t.bridge.loadDomainSummary(QStringLiteral("D1"));
    ASSERT_EQ(t.log.names(), QStringList{QStringLiteral("domainSummaryLoaded")});
    EXPECT_EQ(t.log.entries[0].args, (QStringList{"D1", "map(0)"})) << "no session";

    t.signIn();
    cdrc::DomainInfo d = Domain(QStringLiteral("D1"), 1700000000);
    d.creator = QStringLiteral("u-2");
    d.creator_name = QStringLiteral("Two");
    d.visible_users = {User("u-2", "Two", "two@x"), User("u-3", "Three")};
    t.core.details.insert(QStringLiteral("D1"), d);

    const struct {
        const char* name;
        QString argument;
        QString asked;  // what the façade is asked for; empty: not asked
        // 15 is the 14 keys of a plain summary plus visibleUsers. 0 is the empty map sent when
        // there is nothing to show.
        int keys;
    } cases[] = {{"padded code", QStringLiteral("  D1 "), QStringLiteral("D1"), 15},
                 {"blank code", QStringLiteral("   "), QString(), 0},
                 {"unknown code", QStringLiteral("D2"), QStringLiteral("D2"), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.log.clear();
        t.core.calls.clear();
        t.bridge.loadDomainSummary(c.argument);
        // The façade is asked with the trimmed code, and a blank code does not reach it at all.
        EXPECT_EQ(t.core.calls,
                  c.asked.isEmpty() ? QStringList() : QStringList{QStringLiteral("DetailDomainInfo(%1)").arg(c.asked)});
        ASSERT_EQ(t.log.names(), QStringList{QStringLiteral("domainSummaryLoaded")});
        // The signal repeats the argument untrimmed, "  D1 " for example, so a caller can match
        // the answer to its request. loadInstances differs here and reports the trimmed code.
        EXPECT_EQ(t.log.entries[0].args[0], c.argument) << "the code as passed";
        EXPECT_EQ(t.log.entries[0].values[1].toMap().size(), c.keys);
    }

    t.log.clear();
    t.bridge.loadDomainSummary(QStringLiteral("D1"));
    const QVariantMap summary = t.log.entries[0].values[1].toMap();
    EXPECT_EQ(summary.value(QStringLiteral("creator")), QVariant(QStringLiteral("Two")));
    const QVariantList users = summary.value(QStringLiteral("visibleUsers")).toList();
    ASSERT_EQ(users.size(), 2);
    EXPECT_EQ(
        users[0].toMap(),
        (QVariantMap{{"account", "two@x"}, {"authUserId", "u-2"}, {"authUserName", "Two"}, {"displayName", "two@x"}}));
    EXPECT_EQ(users[1].toMap().value(QStringLiteral("authUserId")), QVariant(QStringLiteral("u-3")));
    // Loading a summary also stores the domain's visible users, which loadInstances later uses to
    // name creators.
    EXPECT_TRUE(CdrcBridgeTestAccess::hasVisibleUsersOf(t.bridge, QStringLiteral("D1")));

    // A domain that is gone loses its cached users.
    t.core.details.clear();
    t.bridge.loadDomainSummary(QStringLiteral("D1"));
    EXPECT_FALSE(CdrcBridgeTestAccess::hasVisibleUsersOf(t.bridge, QStringLiteral("D1")));
}

TEST(CdrcBridgeDomainViews, InstancesWithCreatorNamesFromCachesAndTheStore) {
    BridgeUnderTest t;
    t.bridge.loadInstances(QStringLiteral(" D1 "));
    EXPECT_EQ(t.log.entries[0].args, (QStringList{"D1", "list(0)"})) << "no session: trimmed code, empty list";

    t.signIn(QStringLiteral("user-1"), QStringLiteral("Me"));
    cdrc::DomainInfo d = Domain(QStringLiteral("D1"));
    d.visible_users = {User("u-2", "Visible Two")};
    t.core.details.insert(QStringLiteral("D1"), d);
    // Its creator u-3 is not among the domain's visible users, so the name has to come from the
    // store.
    cdrc::InstanceInfo big = Instance(QStringLiteral("I-big"), QStringLiteral("u-3"), 1700000000);
    // 2 to the power of 40 does not fit in 32 bits, so a narrowing on the way to the row would
    // show.
    big.volumn_size = 1ULL << 40;
    big.expire_at = 0;
    big.total_run_time = 0;
    big.status = 6;
    t.core.instances.insert(QStringLiteral("D1"),
                            {Instance(QStringLiteral("I-old"), QStringLiteral(" user-1 "), 1600000000), big,
                             Instance(QStringLiteral("I-new"), QStringLiteral("u-2"), 1700000000999ULL),
                             Instance(QStringLiteral("I-nobody"), QStringLiteral("u-4"), 0),
                             Instance(QStringLiteral("I-blank"), QStringLiteral("  "), 1)});
    // The name is blank, so the display name is taken instead, and trimmed.
    t.core.visibleUsers.insert(QStringLiteral("u-3"), {QStringLiteral("acc3"), QStringLiteral("u-3"),
                                                       QStringLiteral("  "), QStringLiteral(" Display Three ")});

    t.bridge.loadDomainSummary(QStringLiteral("D1"));  // fills the visible users of D1
    // The second round repeats the same request to show what the first one left in the cache.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        t.log.clear();
        t.core.calls.clear();
        t.bridge.loadInstances(QStringLiteral(" D1 "));
        ASSERT_EQ(t.log.names(), QStringList{QStringLiteral("instancesLoaded")});
        EXPECT_EQ(t.log.entries[0].args[0], QStringLiteral("D1"));
        const QVariantList rows = t.log.entries[0].values[1].toList();
        // I-new lies 999 ms after I-big, though one is given in milliseconds and the other in
        // seconds. I-blank at second 1 still comes before I-nobody, which has no time.
        EXPECT_EQ(Column(rows, "instanceCode"), (QStringList{"I-new", "I-big", "I-old", "I-blank", "I-nobody"}));
        // In row order: found in the domain's users, found in the store by display name, the
        // signed-in user, a blank creator, and an unknown id standing for itself.
        EXPECT_EQ(Column(rows, "creatorUserName"), (QStringList{"Visible Two", "Display Three", "Me", "", "u-4"}));
        // Names not found in the domain's users are looked up once per session.
        EXPECT_EQ(t.core.calls, round == 0 ? (QStringList{"ListInstances(D1)", "DetailVisibleUserInfo(u-3)",
                                                          "DetailVisibleUserInfo(u-4)"})
                                           : QStringList{"ListInstances(D1)"});
        const QVariantMap row = rows[1].toMap();
        EXPECT_EQ(row.value(QStringLiteral("volumnSize")), QVariant(qulonglong(1ULL << 40)));
        // Zero passes through as a number here, whereas a creation time of zero becomes an empty
        // text.
        EXPECT_EQ(row.value(QStringLiteral("expireAt")), QVariant(qulonglong(0)));
        EXPECT_EQ(row.value(QStringLiteral("totalRunTime")), QVariant(0));
        EXPECT_EQ(row.value(QStringLiteral("instanceStatus")), QVariant(6u));
        EXPECT_EQ(row.value(QStringLiteral("createdAt")), QVariant(QStringLiteral("2023-11-14T22:13:20")));
        // The id keeps its blanks as stored, although the name beside it was found with the
        // trimmed id.
        EXPECT_EQ(rows[2].toMap().value(QStringLiteral("creatorUserId")), QVariant(QStringLiteral(" user-1 ")));
        EXPECT_EQ(row.size(), 13);
    }

    // Without the domain's cached users its creators come from the store.
    t.core.details.clear();
    // The domain is gone from the façade now, so this load drops the cached users of D1.
    t.bridge.loadDomainSummary(QStringLiteral("D1"));
    t.log.clear();
    t.core.calls.clear();
    t.bridge.loadInstances(QStringLiteral("D1"));
    const QVariantList rows = t.log.entries[0].values[1].toList();
    EXPECT_EQ(Column(rows, "creatorUserName").first(), QStringLiteral("u-2"));
    // Only u-2 is new to the store lookup, because its name had come from the domain's users so
    // far. The results for u-3 and u-4 are still held by the session. The store does not know u-2,
    // so its id is shown.
    EXPECT_EQ(t.core.calls, (QStringList{"ListInstances(D1)", "DetailVisibleUserInfo(u-2)"}));
}

TEST(CdrcBridgeDomainViews, UserNameResolution) {
    BridgeUnderTest t;
    // The map is asked first. The blank name of u-2 counts as no entry, so that id goes on to the
    // store.
    const QHash<QString, QString> names = {{QStringLiteral("u-1"), QStringLiteral(" One ")},
                                           {QStringLiteral("u-2"), QStringLiteral("  ")}};
    // Without a session nothing is looked up; the miss is cached.
    EXPECT_EQ(t.bridge.resolveUserNameWithCache(names, QStringLiteral(" u-9 ")), QStringLiteral("u-9"));
    EXPECT_EQ(t.bridge.resolveUserNameWithCache(names, QStringLiteral("  ")), QString());
    EXPECT_EQ(t.bridge.resolveUserNameWithCache(names, QStringLiteral("u-1")), QStringLiteral("One"));
    // Only the miss of u-9 takes an entry. A name found in the map and a blank id leave the cache
    // alone.
    EXPECT_EQ(CdrcBridgeTestAccess::sessionCacheEntries(t.bridge), 1);

    t.signIn();
    // The stored user gives its name, else its display name, else its account, and if these are
    // blank the id is used. The chosen text is trimmed.
    const struct {
        const char* id;
        cdrc::UserInfo stored;
        const char* expected;
    } cases[] = {{"u-2", {"acc", "u-2", " Name ", "Display"}, "Name"},
                 {"u-3", {"acc", "u-3", "", " Display "}, "Display"},
                 {"u-4", {" acc ", "u-4", "", ""}, "acc"},
                 {"u-5", {"", "u-5", "", ""}, "u-5"}};
    for (const auto& c : cases) t.core.visibleUsers.insert(QLatin1String(c.id), c.stored);
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            EXPECT_EQ(t.bridge.resolveUserNameWithCache(names, QLatin1String(c.id)), QLatin1String(c.expected)) << c.id;
        }
    }
    // Two rounds over four ids make eight calls but four lookups. The result for u-5, whose record
    // holds no usable name, is kept like the others.
    EXPECT_EQ(t.core.count(QStringLiteral("DetailVisibleUserInfo")), 4);
}

TEST(CdrcBridgeMessages, MessageListNewestFirstWhateverTheUnit) {
    BridgeUnderTest t;
    t.signIn();
    // A message has two times. created_at is used when it is set, otherwise time: "2023-s" has
    // time 1 and still sorts and shows by its created_at of 1700000000.
    const auto message = [](const char* code, quint64 time, quint64 createdAt) {
        cdrc::MessageInfo m;
        m.message_code = QLatin1String(code);
        m.content = QStringLiteral("text of ") + QLatin1String(code);
        m.recipient = QStringLiteral("user-1");
        m.type = 2;
        m.read_status = 1;
        m.time = time;
        m.created_at = createdAt;
        return m;
    };
    // The two 2022 messages stand for the same moment: they keep their order.
    t.core.messages = {
        message("2001-ms", 1000000000000ULL, 0), message("2023-s", 1, 1700000000), message("none", 0, 0),
        message("2022-ms", 0, 1650000000000ULL), message("2021-s", 1609459200, 0), message("2022-s", 1650000000, 0)};
    t.log.clear();
    t.bridge.loadMessageList();
    ASSERT_EQ(t.log.names(), QStringList{QStringLiteral("messageListLoaded")});
    const QVariantList rows = t.log.entries[0].values[0].toList();
    // 1650000000000 ms and 1650000000 s are equal once in one unit, so the sort has to be stable
    // to keep "2022-ms" first.
    EXPECT_EQ(Column(rows, "messageCode"), (QStringList{"2023-s", "2022-ms", "2022-s", "2021-s", "2001-ms", "none"}));
    const QVariantMap first = rows[0].toMap();
    // Several values go out under two keys: the text, the read status and the time text. rawTime
    // holds the chosen time in the unit it came in, here seconds.
    EXPECT_EQ(first, (QVariantMap{{"messageCode", "2023-s"},
                                  {"message", "text of 2023-s"},
                                  {"content", "text of 2023-s"},
                                  {"recipient", "user-1"},
                                  {"type", 2u},
                                  {"isRead", 1u},
                                  {"readStatus", 1u},
                                  {"createTime", "2023-11-14T22:13:20"},
                                  {"createdAt", "2023-11-14T22:13:20"},
                                  {"rawTime", QVariant::fromValue<quint64>(1700000000)}}));
    EXPECT_EQ(rows[5].toMap().value(QStringLiteral("createTime")), QVariant(QString()));
}

}  // namespace
