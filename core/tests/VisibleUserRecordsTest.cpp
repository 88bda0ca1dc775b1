/*
 * Tests the functions that read, save and re-home visible_user rows, and the column lists used for
 * inserts. Rows are made with MakeUser, saved through the code under test and read back, mostly as
 * plain lists of accounts so that order and membership are compared at once. Failures are provoked
 * in three ways: a null database, a refusal set on the table for chosen writes, and a dropped
 * table. Many checks look at both the result and the Notification, because an absent user and a
 * failed read return the same empty optional.
 */
#include "DomainStoreFixture.h"

#include "db/DomainRecords.h"
#include "db/InsertColumnLists.h"
#include "db/VisibleUserRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cdrc::db {
namespace {

using testing::DomainStoreFixture;

// Derives the other texts from `who`: "A" gives account "A", auth_user_id "id-A" and
// auth_user_name "name-A". The row id isn't set, as saving hands out its own.
VisibleUser MakeUser(const std::string& domainCode, const std::string& who) {
    VisibleUser u;
    u.domain_code = domainCode;
    u.account = who;
    u.auth_user_id = "id-" + who;
    u.auth_user_name = "name-" + who;
    return u;
}

// Keeps the order of the input, so comparing the result with a list also checks the sort order of
// a read.
std::vector<std::string> Accounts(const std::vector<VisibleUser>& users) {
    std::vector<std::string> out;
    for (const VisibleUser& u : users) out.push_back(u.account);
    return out;
}

class VisibleUserRecordsTest : public DomainStoreFixture {
protected:
    // A failed read is recorded as a test failure and then gives an empty list, so a test that
    // expects no accounts can't pass by way of an error.
    std::vector<std::string> AccountsOf(const QString& domainCode) {
        auto users = ReadVisibleUsersByDomain(db(), domainCode);
        EXPECT_TRUE(users.has_value());
        return users ? Accounts(*users) : std::vector<std::string>{};
    }
};

TEST_F(VisibleUserRecordsTest, NullDatabaseFailsWith71AndToleratesNullError) {
    // The functions differ in parameters and result, so each is wrapped to take only the error
    // pointer and give a bool; one loop can then check them alike.
    const std::vector<std::pair<const char*, std::function<bool(Notification*)>>> calls = {
        {"ReadVisibleUsersByDomain",
         [](Notification* e) { return ReadVisibleUsersByDomain(nullptr, "d", e).has_value(); }},
        {"ReadVisibleUserByAuthUserId",
         [](Notification* e) { return ReadVisibleUserByAuthUserId(nullptr, "u", e).has_value(); }},
        {"ReadVisibleUsersOfAllDomains",
         [](Notification* e) { return ReadVisibleUsersOfAllDomains(nullptr, e).has_value(); }},
        {"SaveVisibleUsers", [](Notification* e) { return SaveVisibleUsers(nullptr, {MakeUser("d", "a")}, e); }},
        {"UpdateVisibleUsersDomainCode",
         [](Notification* e) { return UpdateVisibleUsersDomainCode(nullptr, "a", "b", e); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        Notification error;
        EXPECT_FALSE(call(&error));
        EXPECT_EQ(error.code, Notification::kDbNotInitialized);
        // The error pointer is optional: without one the call must still fail quietly instead of
        // writing through null.
        EXPECT_FALSE(call(nullptr));
    }
}

TEST_F(VisibleUserRecordsTest, ReadByDomainGivesInsertionOrderAndMatchesExactly) {
    Notification error;
    auto none = ReadVisibleUsersByDomain(db(), "d1", &error);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(error.code, Notification::kEmptyNotification);

    // The d2 row sits between the two d1 rows, and C comes with a later save, so the expected A,
    // B, C checks the order across both calls.
    ASSERT_TRUE(SaveVisibleUsers(db(), {MakeUser("d1", "A"), MakeUser("d2", "X"), MakeUser("d1", "B")}));
    ASSERT_TRUE(SaveVisibleUsers(db(), {MakeUser("d1", "C")}));
    auto users = ReadVisibleUsersByDomain(db(), "d1");
    ASSERT_TRUE(users.has_value());
    EXPECT_EQ(Accounts(*users), (std::vector<std::string>{"A", "B", "C"}));
    // Insertion order shows in the ids, which rise from row to row.
    EXPECT_LT((*users)[0].id, (*users)[1].id);
    EXPECT_LT((*users)[1].id, (*users)[2].id);
    EXPECT_EQ((*users)[0].auth_user_id, "id-A");
    EXPECT_EQ((*users)[0].auth_user_name, "name-A");

    // The code is not trimmed for reading.
    EXPECT_TRUE(AccountsOf(" d1 ").empty());
}

// Every domain's rows at once: the same groups, in the same order, as one
// read per domain gives.
TEST_F(VisibleUserRecordsTest, ReadOfAllDomainsGroupsByExactCodeInInsertionOrder) {
    auto empty = ReadVisibleUsersOfAllDomains(db());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    ASSERT_TRUE(SaveVisibleUsers(db(), {MakeUser("d1", "A"), MakeUser("d2", "X"), MakeUser("d1", "B")}));
    // Saving keeps the blanks of " d1 ", which therefore forms a third group beside d1 and d2
    // instead of joining d1.
    ASSERT_TRUE(SaveVisibleUsers(db(), {MakeUser(" d1 ", "T"), MakeUser("d1", "C"), MakeUser("d2", "Y")}));
    Notification error;
    auto all = ReadVisibleUsersOfAllDomains(db(), &error);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(error.code, Notification::kEmptyNotification);
    ASSERT_EQ(all->size(), 3u);
    for (const char* code : {"d1", "d2", " d1 "}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(all->count(code), 1u);
        // The single-domain read serves as the yardstick, so the two ways of reading can't drift
        // apart unnoticed.
        EXPECT_EQ(Accounts(all->at(code)), AccountsOf(QString::fromLatin1(code)));
    }
    EXPECT_EQ(Accounts(all->at("d1")), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(all->at("d2")[1].auth_user_name, "name-Y");
}

TEST_F(VisibleUserRecordsTest, ReadByAuthUserIdGivesTheEarliestRow) {
    ASSERT_TRUE(SaveVisibleUsers(db(), {MakeUser("d1", "first"), MakeUser("d2", "other")}));
    VisibleUser again = MakeUser("d2", "second");
    // The same user now has a row in d1 and a later one in d2; the look-up has to settle on the
    // earlier.
    again.auth_user_id = "id-first";
    ASSERT_TRUE(SaveVisibleUsers(db(), {again}));

    std::optional<VisibleUser> found = ReadVisibleUserByAuthUserId(db(), "id-first");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->account, "first");
    EXPECT_EQ(found->domain_code, "d1");

    Notification error;
    error.code = Notification::kInvalidJson;  // must stay: not finding a user is no failure
    // Not found and failed both give no value. A caller that must tell them apart has to look at
    // the error code, which only a failure changes.
    EXPECT_FALSE(ReadVisibleUserByAuthUserId(db(), "id-nobody", &error).has_value());
    EXPECT_EQ(error.code, Notification::kInvalidJson);
}

TEST_F(VisibleUserRecordsTest, SaveAddsRowsWithNewIds) {
    Notification error;
    error.code = Notification::kInvalidJson;
    // An empty list is a success that writes nothing and leaves the caller's error as it was.
    EXPECT_TRUE(SaveVisibleUsers(db(), {}, &error));
    EXPECT_EQ(error.code, Notification::kInvalidJson);
    EXPECT_EQ(CountRows("visible_user"), 0);

    VisibleUser withId = MakeUser("d1", "A");
    // The id of the passed record is ignored. If 500 were written, the two equal records would
    // clash or show up with that id; instead they become two rows with different new ids.
    withId.id = 500;
    ASSERT_TRUE(SaveVisibleUsers(db(), {withId, withId}));
    auto users = ReadVisibleUsersByDomain(db(), "d1");
    ASSERT_TRUE(users.has_value());
    ASSERT_EQ(users->size(), 2u);
    EXPECT_NE((*users)[0].id, 500u);
    EXPECT_NE((*users)[1].id, 500u);
    EXPECT_NE((*users)[0].id, (*users)[1].id);
}

TEST_F(VisibleUserRecordsTest, SaveIsAllOrNothing) {
    // Makes the table refuse an insert with this account. In the list below it comes second, so A
    // has already been inserted when the failure strikes and must be taken back.
    RefuseOn("visible_user", "INSERT", "NEW.account = 'bad'");
    Notification error;
    EXPECT_FALSE(SaveVisibleUsers(db(), {MakeUser("d1", "A"), MakeUser("d1", "bad"), MakeUser("d1", "C")}, &error));
    EXPECT_EQ(error.code, Notification::kSaveVisibleUsersFailed);
    EXPECT_EQ(CountRows("visible_user"), 0);

    Notification single;
    // A list of one is checked by itself, since it must report the same code as a longer list.
    EXPECT_FALSE(SaveVisibleUsers(db(), {MakeUser("d1", "bad")}, &single));
    EXPECT_EQ(single.code, Notification::kSaveVisibleUsersFailed);

    // Inside a caller's transaction the failed list goes, the caller's other writes stay.
    EXPECT_TRUE(db()->runTransaction([&](Database&) {
        EXPECT_TRUE(SaveVisibleUsers(db(), {MakeUser("d2", "kept")}));
        // The failure has to undo A without ending the transaction around it, or the "kept" row
        // would be lost as well.
        EXPECT_FALSE(SaveVisibleUsers(db(), {MakeUser("d1", "A"), MakeUser("d1", "bad")}));
        // Returning true commits, although one of the saves inside has failed; the caller decides
        // about its own transaction.
        return true;
    }));
    EXPECT_EQ(AccountsOf("d2"), (std::vector<std::string>{"kept"}));
    EXPECT_TRUE(AccountsOf("d1").empty());
}

TEST_F(VisibleUserRecordsTest, UpdateDomainCodeTrimsBothCodes) {
    ASSERT_TRUE(SaveVisibleUsers(db(), {MakeUser("old", "A"), MakeUser("old", "B"), MakeUser("keep", "C")}));
    Notification error;
    // Both arguments are trimmed, so " old\t" matches the rows stored under "old" and they are
    // moved to "new", not to a code with blanks. Reading by domain, in contrast, takes the code as
    // given.
    ASSERT_TRUE(UpdateVisibleUsersDomainCode(db(), " old\t", "  new ", &error));
    EXPECT_EQ(error.code, Notification::kEmptyNotification);
    EXPECT_EQ(AccountsOf("new"), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(AccountsOf("old").empty());
    EXPECT_EQ(AccountsOf("keep"), (std::vector<std::string>{"C"}));

    // No matching row is still a success, and no row is created under the new code.
    EXPECT_TRUE(UpdateVisibleUsersDomainCode(db(), "nobody-has-this", "x", &error));
    EXPECT_EQ(error.code, Notification::kEmptyNotification);
    EXPECT_EQ(CountRows("visible_user", "domain_code = 'x'"), 0);

    // Without a condition every update of the table is refused, so the valid rename from "new"
    // fails in the database itself.
    RefuseOn("visible_user", "UPDATE");
    EXPECT_FALSE(UpdateVisibleUsersDomainCode(db(), "new", "newer", &error));
    EXPECT_EQ(error.code, Notification::kUpdateVisibleUsersDomainCodeFailed);
}

TEST_F(VisibleUserRecordsTest, FailedReadsGive76) {
    // With the table gone the queries themselves fail, which is not the same as finding no rows:
    // the three reads must report an error here.
    Sql("DROP TABLE visible_user");
    Notification byDomain;
    EXPECT_FALSE(ReadVisibleUsersByDomain(db(), "d1", &byDomain).has_value());
    EXPECT_EQ(byDomain.code, Notification::kLoadVisibleUsersFailed);
    Notification byUser;
    EXPECT_FALSE(ReadVisibleUserByAuthUserId(db(), "u", &byUser).has_value());
    EXPECT_EQ(byUser.code, Notification::kLoadVisibleUsersFailed);
    Notification all;
    EXPECT_FALSE(ReadVisibleUsersOfAllDomains(db(), &all).has_value());
    EXPECT_EQ(all.code, Notification::kLoadVisibleUsersFailed);
}

// Turns a list of column pointers into their names, so that lists for different record types can
// be compared with plain strings.
template <class R>
std::vector<std::string> Names(const Fields<R>& fields) {
    std::vector<std::string> names;
    for (const Column<R>* c : fields) names.push_back(c->name());
    return names;
}

TEST(InsertColumnListsTest, EveryColumnButIdInTableOrder) {
    // Order counts as much as content: these lists name the columns of an insert, so a column
    // added, dropped or moved has to be changed here too. The names are compared letter by letter,
    // including spellings such as "volumn_id".
    EXPECT_EQ(Names(DomainFieldsWithoutId()),
              (std::vector<std::string>{"domain_code", "name", "creator", "status", "sync_status", "read_status",
                                        "payer", "is_archived", "domain_type", "description", "public_key",
                                        "private_key", "created_at", "updated_at"}));
    EXPECT_EQ(Names(InstanceFieldsWithoutId()),
              (std::vector<std::string>{"instance_code", "domain_code", "status", "sync_status", "read_status", "name",
                                        "creator", "disk_partition", "created_at", "volumn_id", "volumn_size",
                                        "auth_file", "acl", "extra", "expire_at"}));
    EXPECT_EQ(Names(EncryptRecordFieldsWithoutId()),
              (std::vector<std::string>{"domain_code", "src_path", "dst_path", "size", "created_at", "ok", "error"}));
    EXPECT_EQ(
        Names(TransferRecordFieldsWithoutId()),
        (std::vector<std::string>{"transfer_id", "direction", "file_path", "file_name", "size", "bytes", "room_code",
                                  "domain_code", "instance_code", "started_at", "finished_at", "status", "error"}));

    // Comparing addresses shows that repeated calls hand out the same list by reference and don't
    // build a new one each time.
    EXPECT_EQ(&DomainFieldsWithoutId(), &DomainFieldsWithoutId());
    EXPECT_EQ(&InstanceFieldsWithoutId(), &InstanceFieldsWithoutId());
    EXPECT_EQ(&EncryptRecordFieldsWithoutId(), &EncryptRecordFieldsWithoutId());
    EXPECT_EQ(&TransferRecordFieldsWithoutId(), &TransferRecordFieldsWithoutId());
}

}  // namespace
}  // namespace cdrc::db
