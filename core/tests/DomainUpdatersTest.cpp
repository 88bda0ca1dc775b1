/*
 * Checks how server replies about domains are merged into the local domain and visible_user
 * tables. Pull feeds an updater a reply with a reply time, and the tests then look at the request
 * body, the stored rows, the reported errors and the saved mark, which is the time of the last
 * merged reply. MergeOne bypasses the request and merges a single object in its own transaction,
 * which suits tables of bad or unusual members. Between them the tests pin down that a reply is
 * merged as a whole or not at all, and that the mark moves on only with a merged reply.
 */
#include "SyncTestSupport.h"

#include "api/sync/DomainUpdaters.h"

using cdrc::DomainChangesUpdater;
using cdrc::DomainListUpdater;
using cdrc::Notification;
using cdrc::db::Domain;
using cdrc::db::VisibleUser;
using cdrc::synctest::Arr;
using cdrc::synctest::Obj;

namespace {

const QString kPath = QStringLiteral("/api/domain/syncChanges");
// The request path followed by a fixed suffix. The list updater's mark is built the same way from
// its own path, so the two updaters keep separate marks.
const QString kMarkKey = QStringLiteral("/api/domain/syncChanges_last_sync_timestamp");

class DomainUpdatersTest : public cdrc::synctest::SyncFixture {
protected:
    // Returns a pointer into the caller's vector, or null when the code is absent. It dangles once
    // that vector is reassigned, so a row has to be looked up again after the table is reread.
    const Domain* Find(const std::vector<Domain>& rows, const char* code) {
        for (const Domain& d : rows) {
            if (d.domain_code == code) return &d;
        }
        return nullptr;
    }
    // Filters the whole table while keeping its row order, which the tests rely on when they index
    // users[0] and users[1].
    std::vector<VisibleUser> UsersOf(const char* code) {
        std::vector<VisibleUser> out;
        for (const VisibleUser& u : Rows<VisibleUser>(cdrc::db::kVisibleUserTable)) {
            if (u.domain_code == code) out.push_back(u);
        }
        return out;
    }
    // One object merged on its own, inside a transaction as the updater runs it.
    bool MergeOne(const QJsonObject& object, Notification* error) {
        // A new updater for each call, so whatever one keeps between merges cannot carry over;
        // each merge sees just what the database holds.
        DomainChangesUpdater updater(db(), settings(), serverUrl());
        // The merge result is also the transaction's result: false rolls back whatever the object
        // had already written.
        return db()->runTransaction([&](cdrc::db::Database&) { return updater.MergeDomainObject(object, error); });
    }
};

// dom-1 has padded strings, a null display name and two time formats, to show which members are
// trimmed and how times are read. dom-2 carries little beyond the required members and gives its
// status as a string, to show the defaults.
const char* kFirstReply = R"([
  {"domainCode": "dom-1", "domainName": " Finance ", "domainPubKey": " 04aa11 ", "domainPriKey": " enc-pri ",
   "domainStatus": 1, "isArchived": 0, "remarks": " quarterly ", "authUserId": " u-100 ", "payType": 0,
   "domainType": 2, "createTime": "2024-01-02 03:04:05", "updateTime": "2024-01-03T00:00:00Z",
   "visibleUsers": [{"authUserId": " u-100 ", "authUserName": "alice", "userDisplayName": " Alice A "},
                    {"authUserId": "u-200", "authUserName": " bob ", "userDisplayName": null}]},
  {"domainCode": "dom-2", "domainName": "Lab", "domainPubKey": "04bb22", "domainStatus": "0"}
])";

// Two pulls through the same updater: the first fills empty tables, the second changes dom-1,
// deletes dom-2 and adds dom-3.
TEST_F(DomainUpdatersTest, FirstSyncFillsTablesThenChangesAndDeletionsFollow) {
    DomainChangesUpdater updater(db(), settings(), serverUrl());
    auto outcome = Pull(updater, kPath, Arr(kFirstReply), 1700000000);
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.errors.isEmpty());
    // With no mark saved yet, the request has no lastSyncTime.
    EXPECT_EQ(LastBody(kPath), Obj(R"({"pageSize": -1})"));
    // The mark is the time given with the reply, stored as text.
    EXPECT_EQ(settings()->GetUserConfig(kMarkKey), QStringLiteral("1700000000"));

    auto domains = Rows<Domain>(cdrc::db::kDomainTable);
    ASSERT_EQ(domains.size(), 2u);
    const Domain* d1 = Find(domains, "dom-1");
    ASSERT_NE(d1, nullptr);
    // Name, public key and creator lose their surrounding blanks, whereas the private key and the
    // remarks keep theirs.
    EXPECT_EQ(d1->name, "Finance");
    EXPECT_EQ(d1->public_key, "04aa11");
    EXPECT_EQ(d1->private_key, " enc-pri ");  // stored as sent
    EXPECT_EQ(d1->description, " quarterly ");
    EXPECT_EQ(d1->creator, "u-100");
    EXPECT_EQ(d1->status, 1u);
    EXPECT_EQ(d1->payer, 2u);  // payType 0 is payer 2
    EXPECT_EQ(d1->domain_type, 2u);
    EXPECT_EQ(d1->is_archived, 0u);
    EXPECT_EQ(d1->sync_status, 2u);
    // A time without a zone is read as UTC: 2024-01-02 00:00 is 1704153600, and 03:04:05 adds
    // 11045 seconds, giving 1704164645.
    EXPECT_EQ(d1->created_at, 1704164645u);
    EXPECT_EQ(d1->updated_at, 1704240000u);
    const Domain* d2 = Find(domains, "dom-2");
    ASSERT_NE(d2, nullptr);
    // dom-2 names no type, payer or creator, so it gets type 1, payer 0 and an empty creator.
    EXPECT_EQ(d2->domain_type, 1u);
    EXPECT_EQ(d2->payer, 0u);
    EXPECT_EQ(d2->creator, "");
    EXPECT_EQ(d2->sync_status, 2u);

    auto users = UsersOf("dom-1");
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].auth_user_id, "u-100");
    EXPECT_EQ(users[0].auth_user_name, "alice");
    // The account comes from userDisplayName, not from authUserName; for the second user the null
    // display name becomes an empty account.
    EXPECT_EQ(users[0].account, "Alice A");
    EXPECT_EQ(users[1].auth_user_id, "u-200");
    EXPECT_EQ(users[1].auth_user_name, "bob");
    EXPECT_EQ(users[1].account, "");
    EXPECT_TRUE(UsersOf("dom-2").empty());

    // Local state the server never sends survives the next merge.
    Sql("UPDATE domain SET read_status = 1 WHERE domain_code = 'dom-1'");
    // Copied now because d1 points into domains, which is reassigned after the next pull.
    const uint64_t oldId = d1->id;

    // dom-1 leaves out remarks and sends a blank authUserId, to test what is kept from the stored
    // row. dom-2 has just its code and the deletion flag: a deletion does not need the otherwise
    // required members.
    outcome = Pull(updater, kPath, Arr(R"([
      {"domainCode": "dom-1", "domainName": "Finance 2", "domainPubKey": "04aa11", "domainStatus": 2,
       "authUserId": "   ", "visibleUsers": [{"authUserId": "u-300"}]},
      {"domainCode": "dom-2", "isDeleted": "1"},
      {"domainCode": "dom-3", "domainName": "New", "domainPubKey": "04cc33", "domainStatus": 1, "payType": 2}
    ])"),
                   1700000100);
    EXPECT_TRUE(outcome.errors.isEmpty());
    // The saved mark goes back to the server as a string, not as a number.
    EXPECT_EQ(LastBody(kPath), Obj(R"({"pageSize": -1, "lastSyncTime": "1700000000"})"));
    EXPECT_EQ(settings()->GetUserConfig(kMarkKey), QStringLiteral("1700000100"));

    domains = Rows<Domain>(cdrc::db::kDomainTable);
    // dom-1 and dom-3: one row was deleted and one added.
    ASSERT_EQ(domains.size(), 2u);
    d1 = Find(domains, "dom-1");
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->name, "Finance 2");
    EXPECT_EQ(d1->status, 2u);
    EXPECT_EQ(d1->creator, "u-100");  // blank authUserId keeps the stored creator
    // The reply has no remarks for dom-1, so the stored description stays.
    EXPECT_EQ(d1->description, " quarterly ");
    EXPECT_EQ(d1->read_status, 1u);
    EXPECT_GT(d1->id, oldId);  // a merged row always takes a new id
    EXPECT_EQ(Find(domains, "dom-2"), nullptr);
    ASSERT_NE(Find(domains, "dom-3"), nullptr);
    EXPECT_EQ(Find(domains, "dom-3")->payer, 1u);

    users = UsersOf("dom-1");
    // The list in the reply replaces the stored one: u-100 and u-200 are gone, and u-300 is not
    // added to them.
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].auth_user_id, "u-300");
}

TEST_F(DomainUpdatersTest, OneBadObjectKeepsTheWholeReplyOutAndTheMarkWhereItWas) {
    DomainChangesUpdater updater(db(), settings(), serverUrl());
    ASSERT_TRUE(Pull(updater, kPath, Arr(kFirstReply), 1700000000).errors.isEmpty());
    const auto before = Rows<Domain>(cdrc::db::kDomainTable);

    // The faulty object, with payType 3, comes last on purpose. By then a change, an insert and a
    // deletion have gone before it in the same reply, and none of them may remain.
    auto outcome = Pull(updater, kPath, Arr(R"([
      {"domainCode": "dom-1", "domainName": "Changed", "domainPubKey": "04aa11", "domainStatus": 5, "visibleUsers": []},
      {"domainCode": "dom-9", "domainName": "Nine", "domainPubKey": "04ff99", "domainStatus": 1},
      {"domainCode": "dom-2", "isDeleted": 1},
      {"domainCode": "dom-8", "domainName": "Eight", "domainPubKey": "04ee88", "domainStatus": 1, "payType": 3}
    ])"),
                        1700000200);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kUpdaterInvalidFieldValue);
    EXPECT_EQ(outcome.errors[0].params.value(QStringLiteral("field")).toString(), QStringLiteral("payType"));
    // Still the first reply's time. Had it moved to 1700000200, the server would not be asked
    // again for the changes that were just dropped.
    EXPECT_EQ(settings()->GetUserConfig(kMarkKey), QStringLiteral("1700000000"));

    const auto after = Rows<Domain>(cdrc::db::kDomainTable);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        // Equal ids show that the rows were left alone or restored, not merged again, since a
        // merged row takes a new id.
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].status, before[i].status);
    }
    // dom-1 came with an empty visibleUsers list, which would have removed both users had the
    // merge been kept.
    EXPECT_EQ(UsersOf("dom-1").size(), 2u);

    // The next pull asks for the same changes again.
    Pull(updater, kPath, Arr("[]"), 1700000300);
    EXPECT_EQ(LastBody(kPath).value(QStringLiteral("lastSyncTime")).toString(), QStringLiteral("1700000000"));
    // An empty reply without errors still counts as merged and moves the mark.
    EXPECT_EQ(settings()->GetUserConfig(kMarkKey), QStringLiteral("1700000300"));
}

// Takes the boundary case, a reply time equal to the mark: it must be strictly later to be merged.
// Skipping it is not an error.
TEST_F(DomainUpdatersTest, ReplyNotLaterThanTheMarkIsNotMerged) {
    settings()->SetUserConfig(kMarkKey, QStringLiteral("1700000000"));
    DomainChangesUpdater updater(db(), settings(), serverUrl());
    auto outcome = Pull(updater, kPath, Arr(kFirstReply), 1700000000);
    EXPECT_TRUE(outcome.errors.isEmpty());
    EXPECT_EQ(Count("domain"), 0);
}

TEST_F(DomainUpdatersTest, UnusableMembersFailWithTheirOwnCodes) {
    struct Case {
        const char* object;
        Notification::NotificationCode code;
        // Null for codes that already name the member by themselves; the general missing and
        // invalid codes carry the member's name in their params.
        const char* field;  // for 273/274
    };
    // Each object has a single fault and is otherwise valid, so the reported code can come from
    // that fault alone. Where a member has both a missing and an invalid form, as domainCode and
    // domainStatus do, each form has its own code.
    const Case cases[] = {
        {R"({"domainName": "n", "domainPubKey": "k", "domainStatus": 1})", Notification::kUpdaterMissingDomainCode,
         nullptr},
        {R"({"domainCode": 7, "domainName": "n", "domainPubKey": "k", "domainStatus": 1})",
         Notification::kUpdaterInvalidDomainCode, nullptr},
        {R"({"domainCode": "d", "domainPubKey": "k", "domainStatus": 1})", Notification::kUpdaterMissingRequiredField,
         "domainName"},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": 3, "domainStatus": 1})",
         Notification::kUpdaterInvalidFieldValue, "domainPubKey"},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k"})", Notification::kUpdaterMissingRequiredField,
         "domainStatus"},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": "x"})",
         Notification::kUpdaterInvalidFieldValue, "domainStatus"},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, "domainPriKey": 5})",
         Notification::kUpdaterInvalidDomainPriKey, nullptr},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, "isArchived": true})",
         Notification::kUpdaterInvalidFieldValue, "isArchived"},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, "remarks": {}})",
         Notification::kUpdaterInvalidRemarks, nullptr},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, "authUserId": 5})",
         Notification::kUpdaterInvalidAuthUserId, nullptr},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, "payType": 3})",
         Notification::kUpdaterInvalidFieldValue, "payType"},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, "createTime": "soon"})",
         Notification::kUpdaterInvalidCreateTime, nullptr},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, "updateTime": 5})",
         Notification::kUpdaterInvalidUpdateTime, nullptr},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, "visibleUsers": {}})",
         Notification::kUpdaterInvalidFieldValue, "visibleUsers"},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, "visibleUsers": [{"authUserId": " "}]})",
         Notification::kUpdaterInvalidFieldValue, "visibleUsers"},
        {R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, "visibleUsers": ["u-1"]})",
         Notification::kUpdaterInvalidFieldValue, "visibleUsers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        Notification error;
        EXPECT_FALSE(MergeOne(Obj(c.object), &error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.type, Notification::kError);
        if (c.field) {
            EXPECT_EQ(error.params.value(QStringLiteral("field")).toString(), QString::fromLatin1(c.field));
        }
        // Checked inside the loop so that a row left behind is reported with the object that
        // caused it.
        EXPECT_EQ(Count("domain"), 0);
    }
}

TEST_F(DomainUpdatersTest, OptionalMembersAreMappedAsTheServerMeansThem) {
    struct Case {
        const char* extra;  // members added to a valid object
        uint32_t payer;
        uint32_t archived;
        uint32_t domainType;
    };
    // payType is renumbered on the way in: 0 becomes payer 2, 1 becomes 0 and 2 becomes 1, also
    // when sent as a string. A nonzero isArchived such as 7 is stored as 1, and a domainType of 0
    // or x falls back to 1 instead of failing. isDeleted set to 2 does not delete, so the row is
    // stored as usual.
    const Case cases[] = {
        {R"("payType": 0)", 2, 0, 1},      {R"("payType": 1)", 0, 0, 1},      {R"("payType": "2")", 1, 0, 1},
        {R"("isArchived": 7)", 0, 1, 1},   {R"("isArchived": "0")", 0, 0, 1}, {R"("domainType": 0)", 0, 0, 1},
        {R"("domainType": "x")", 0, 0, 1}, {R"("domainType": 3)", 0, 0, 3},   {R"("isDeleted": 2)", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // A merge can keep stored values for members the object omits, so a row from the previous
        // case might hide a wrong default.
        Sql("DELETE FROM domain");
        // Text is joined so that each case can add any member. If the result were not valid JSON,
        // fromJson would give an empty object and the merge would fail for lack of a domainCode.
        const QByteArray json =
            QByteArray(R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1, )") + c.extra +
            "}";
        Notification error;
        ASSERT_TRUE(MergeOne(QJsonDocument::fromJson(json).object(), &error)) << error.code;
        const auto rows = Rows<Domain>(cdrc::db::kDomainTable);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].payer, c.payer);
        EXPECT_EQ(rows[0].is_archived, c.archived);
        EXPECT_EQ(rows[0].domain_type, c.domainType);
    }
}

TEST_F(DomainUpdatersTest, VisibleUsersAreReplacedOnlyWhenTheObjectCarriesThem) {
    DomainChangesUpdater updater(db(), settings(), serverUrl());
    ASSERT_TRUE(Pull(updater, kPath, Arr(kFirstReply), 1700000000).errors.isEmpty());
    Notification error;
    // Left without its closing brace, so that each step below can finish it with or without a
    // visibleUsers member.
    const char* base = R"({"domainCode": "dom-1", "domainName": "n", "domainPubKey": "04aa11", "domainStatus": 1)";
    // A null list counts as not sent, just like the missing member in the next step: both users
    // stay.
    ASSERT_TRUE(MergeOne(QJsonDocument::fromJson(QByteArray(base) + R"(, "visibleUsers": null})").object(), &error));
    EXPECT_EQ(UsersOf("dom-1").size(), 2u);
    ASSERT_TRUE(MergeOne(QJsonDocument::fromJson(QByteArray(base) + "}").object(), &error));
    EXPECT_EQ(UsersOf("dom-1").size(), 2u);
    // An empty array, unlike null, is a list with nobody in it and clears the stored users.
    ASSERT_TRUE(MergeOne(QJsonDocument::fromJson(QByteArray(base) + R"(, "visibleUsers": []})").object(), &error));
    EXPECT_TRUE(UsersOf("dom-1").empty());

    // A deleted domain loses its visible users, whatever the object says of them.
    ASSERT_TRUE(MergeOne(
        QJsonDocument::fromJson(QByteArray(base) + R"(, "visibleUsers": [{"authUserId": "x"}]})").object(), &error));
    // The object both deletes the domain and names user y. Neither the earlier x nor y may remain.
    ASSERT_TRUE(
        MergeOne(Obj(R"({"domainCode": "dom-1", "isDeleted": 1, "visibleUsers": [{"authUserId": "y"}]})"), &error));
    EXPECT_EQ(Count("domain", "domain_code = 'dom-1'"), 0);
    EXPECT_TRUE(UsersOf("dom-1").empty());
    // Deleting a domain that is not stored succeeds and changes nothing.
    EXPECT_TRUE(MergeOne(Obj(R"({"domainCode": "dom-404", "isDeleted": 1})"), &error));
    // dom-2 from the first reply is the row that is left.
    EXPECT_EQ(Count("domain"), 1);
}

// The same codes come up several times in one reply, so a merge working from the users as they
// were before the reply would go wrong. dom-1 goes from a and b to c; dom-2 gets x, is deleted and
// then returns without a list.
TEST_F(DomainUpdatersTest, LaterObjectsOfOneReplySeeTheVisibleUsersOfEarlierOnes) {
    DomainChangesUpdater updater(db(), settings(), serverUrl());
    ASSERT_TRUE(Pull(updater, kPath, Arr(kFirstReply), 1700000000).errors.isEmpty());
    auto outcome = Pull(updater, kPath, Arr(R"([
      {"domainCode": "dom-1", "domainName": "n", "domainPubKey": "04aa11", "domainStatus": 1,
       "visibleUsers": [{"authUserId": "a"}, {"authUserId": "b"}]},
      {"domainCode": "dom-2", "domainName": "n", "domainPubKey": "04bb22", "domainStatus": 1,
       "visibleUsers": [{"authUserId": "x"}]},
      {"domainCode": "dom-1", "domainName": "n", "domainPubKey": "04aa11", "domainStatus": 1,
       "visibleUsers": [{"authUserId": "c"}]},
      {"domainCode": "dom-2", "isDeleted": 1},
      {"domainCode": "dom-2", "domainName": "again", "domainPubKey": "04bb22", "domainStatus": 1}
    ])"),
                        1700000100);
    ASSERT_TRUE(outcome.errors.isEmpty());
    const auto users = UsersOf("dom-1");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].auth_user_id, "c");
    // x went with the deletion, and the domain's return must not bring it back.
    EXPECT_TRUE(UsersOf("dom-2").empty());
    // Counts the whole table, so leftovers under any code would show; the one row is user c of
    // dom-1.
    EXPECT_EQ(Count("visible_user"), 1);
    EXPECT_EQ(Count("domain", "domain_code = 'dom-2' AND name = 'again'"), 1);
}

TEST_F(DomainUpdatersTest, FailedWritesReportTheirCodes) {
    Notification error;
    // A refused insert during a merge is reported with the updater's own code,
    // kUpdaterSaveDomainFailed.
    RefuseOn("domain", "INSERT");
    EXPECT_FALSE(
        MergeOne(Obj(R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1})"), &error));
    EXPECT_EQ(error.code, Notification::kUpdaterSaveDomainFailed);
    Sql("DROP TRIGGER refuse_domain_INSERT");

    // Stores d without visible users, giving the next step an existing row that a failed merge
    // could damage.
    ASSERT_TRUE(
        MergeOne(Obj(R"({"domainCode": "d", "domainName": "n", "domainPubKey": "k", "domainStatus": 1})"), &error));
    // Stays in force to the end of the test, so the pull below fails on its visible users as well.
    RefuseOn("visible_user", "INSERT");
    EXPECT_FALSE(MergeOne(
        Obj(R"({"domainCode": "d", "domainName": "n2", "domainPubKey": "k", "domainStatus": 1, "visibleUsers": [{"authUserId": "u"}]})"),
        &error));
    EXPECT_EQ(error.code, Notification::kSaveVisibleUsersFailed);
    // The failed merge left the domain row as it was.
    EXPECT_EQ(Count("domain", "name = 'n'"), 1);

    // The same failure inside a reply: reported once, the reply kept out.
    DomainChangesUpdater updater(db(), settings(), serverUrl());
    // e is valid and comes before the failing d, so a single remaining row shows that e was taken
    // back along with it.
    auto outcome = Pull(updater, kPath, Arr(R"([
      {"domainCode": "e", "domainName": "n", "domainPubKey": "k-e", "domainStatus": 1},
      {"domainCode": "d", "domainName": "n3", "domainPubKey": "k", "domainStatus": 1, "visibleUsers": [{"authUserId": "u"}]}
    ])"),
                        1700000000);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kSaveVisibleUsersFailed);
    EXPECT_EQ(Count("domain"), 1);
    EXPECT_EQ(Count("domain", "name = 'n'"), 1);
}

// Uses the same reply as the changes updater, including the two users of dom-1, which this updater
// must leave out.
TEST_F(DomainUpdatersTest, ListUpdaterMergesDomainsWithoutTheirVisibleUsers) {
    DomainListUpdater updater(db(), settings(), serverUrl());
    const QString path = QStringLiteral("/api/domain/list");
    auto outcome = Pull(updater, path, Arr(kFirstReply), 1700000000);
    EXPECT_TRUE(outcome.errors.isEmpty());
    EXPECT_EQ(Count("domain"), 2);
    EXPECT_EQ(Count("visible_user"), 0);
    // The mark is saved under the list's own path, so this pull does not affect what the changes
    // updater asks for next.
    EXPECT_EQ(settings()->GetUserConfig(QStringLiteral("/api/domain/list_last_sync_timestamp")),
              QStringLiteral("1700000000"));
}

}  // namespace
