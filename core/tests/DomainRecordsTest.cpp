/*
 * Exercises reading, saving, updating, recoding and deleting domain rows, together with the
 * visible-user rows that share their code, against a real database opened anew for each test. Rows
 * are built by MakeDomain and MakeUser, written through the functions under test and read back
 * through them, while CountRows looks at the tables directly. Failures are provoked with triggers
 * or a dropped table, after which the tests check both the reported code and that the stored rows
 * are as before. The fixtures build on one another: the recoding tests add a seeded set of rows,
 * and the deletion tests reuse that set and its unchanged check.
 */
#include "DomainStoreFixture.h"

#include "db/DomainRecords.h"
#include "db/VisibleUserRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cdrc::db {
namespace {

using testing::DomainStoreFixture;

// Leaves id unset, which makes SaveDomain treat the record as new. Code and public key are
// separate parameters because a save displaces rows that share either one, and the tests need to
// collide on one without the other. sync_status starts at 1, so a change to 2 or 3 shows up.
Domain MakeDomain(const std::string& code, const std::string& publicKey) {
    Domain d;
    d.domain_code = code;
    d.name = "name of " + code;
    d.creator = "creator-" + code;
    d.status = 1;
    d.sync_status = 1;
    d.read_status = 3;
    d.payer = 4;
    d.is_archived = 0;
    d.domain_type = 7;
    d.description = "description of " + code;
    d.public_key = publicKey;
    d.private_key = "wrapped-" + publicKey;
    d.created_at = 1700000000;
    d.updated_at = 1700000100;
    return d;
}

// The plain name goes into account, the column AccountsOf returns, so expected lists can be
// written with the same short names.
VisibleUser MakeUser(const std::string& domainCode, const std::string& who) {
    VisibleUser u;
    u.domain_code = domainCode;
    u.account = who;
    u.auth_user_id = "id-" + who;
    u.auth_user_name = "name-" + who;
    return u;
}

// Skips id because the database assigns it to new rows; tests that care about the id compare it
// themselves. EXPECT rather than ASSERT lets one run report each differing column.
void ExpectSameColumnsButId(const Domain& a, const Domain& b) {
    EXPECT_EQ(a.domain_code, b.domain_code);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.creator, b.creator);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.sync_status, b.sync_status);
    EXPECT_EQ(a.read_status, b.read_status);
    EXPECT_EQ(a.payer, b.payer);
    EXPECT_EQ(a.is_archived, b.is_archived);
    EXPECT_EQ(a.domain_type, b.domain_type);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.public_key, b.public_key);
    EXPECT_EQ(a.private_key, b.private_key);
    EXPECT_EQ(a.created_at, b.created_at);
    EXPECT_EQ(a.updated_at, b.updated_at);
}

class DomainRecordsTest : public DomainStoreFixture {
protected:
    // Saves a new domain and returns it as stored (with its id).
    Domain Store(const std::string& code, const std::string& publicKey) {
        Notification error;
        // EXPECT is needed here because the ASSERT macros return without a value and so do not
        // compile in a function that returns a Domain.
        EXPECT_TRUE(SaveDomain(db(), MakeDomain(code, publicKey), &error));
        std::optional<Domain> stored = ReadDomainByCode(db(), QString::fromStdString(code), &error);
        EXPECT_TRUE(stored.has_value());
        // One notification goes through both the save and the read, so this also shows that
        // success leaves no code behind.
        EXPECT_EQ(error.code, Notification::kEmptyNotification);
        // An empty Domain stands in when the read failed, so the test goes on to report mismatches
        // instead of dereferencing an empty optional.
        return stored.value_or(Domain{});
    }

    // A failed ASSERT leaves this helper, not the test that called it; the test is marked failed
    // but keeps running.
    void StoreUsers(const std::vector<VisibleUser>& users) { ASSERT_TRUE(SaveVisibleUsers(db(), users)); }

    // Keeps the order in which the rows are read, and callers compare against exact lists such as
    // alice, bob. A failed read is flagged here and then yields an empty list, so an emptiness
    // check alone does not tell the two apart.
    std::vector<std::string> AccountsOf(const QString& domainCode) {
        std::vector<std::string> accounts;
        auto users = ReadVisibleUsersByDomain(db(), domainCode);
        EXPECT_TRUE(users.has_value());
        if (users) {
            for (const VisibleUser& u : *users) accounts.push_back(u.account);
        }
        return accounts;
    }
};

TEST_F(DomainRecordsTest, NullDatabaseFailsWith71AndToleratesNullError) {
    // Wraps functions with different signatures as one bool call taking the notification, so the
    // same checks run over the whole table. The read counts as success when its optional holds a
    // value.
    const std::vector<std::pair<const char*, std::function<bool(Notification*)>>> calls = {
        {"ReadDomainByCode", [](Notification* e) { return ReadDomainByCode(nullptr, "d", e).has_value(); }},
        {"SaveDomain", [](Notification* e) { return SaveDomain(nullptr, Domain{}, e); }},
        {"UpdateDomainSyncStatus", [](Notification* e) { return UpdateDomainSyncStatus(nullptr, "d", 3, e); }},
        {"UpdateDomainStatus", [](Notification* e) { return UpdateDomainStatus(nullptr, "d", 0, e); }},
        {"UpdateDomainArchived", [](Notification* e) { return UpdateDomainArchived(nullptr, "d", 1, e); }},
        {"UpdateDomainDescription", [](Notification* e) { return UpdateDomainDescription(nullptr, "d", "x", e); }},
        {"ReplaceDomainCodeAndMarkSuccess",
         [](Notification* e) { return ReplaceDomainCodeAndMarkSuccess(nullptr, "t", "s", e); }},
        {"DeleteDomainRecords", [](Notification* e) { return DeleteDomainRecords(nullptr, "d", e); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        Notification error;
        EXPECT_FALSE(call(&error));
        EXPECT_EQ(error.code, Notification::kDbNotInitialized);
        EXPECT_EQ(error.type, Notification::kError);
        // The second call passes no notification at all: the failure path has to test the pointer
        // before writing to it.
        EXPECT_FALSE(call(nullptr));
    }
}

TEST_F(DomainRecordsTest, ReadReturnsEveryColumnOrNotFound) {
    const Domain written = MakeDomain("D-1", "pk-1");
    ASSERT_TRUE(SaveDomain(db(), written));

    Notification error;
    std::optional<Domain> read = ReadDomainByCode(db(), "D-1", &error);
    ASSERT_TRUE(read.has_value());
    // A stored row has a nonzero id; the written record is not compared on this column because it
    // was saved without one.
    EXPECT_NE(read->id, 0u);
    ExpectSameColumnsButId(*read, written);
    EXPECT_EQ(error.code, Notification::kEmptyNotification);

    // Near misses of D-1: another code, an empty one, another letter case and a leading space. The
    // lookup must match exactly, without trimming or case folding.
    for (const QString& missing : {QString("D-2"), QString(""), QString("d-1"), QString(" D-1")}) {
        SCOPED_TRACE(missing.toStdString());
        Notification notFound;
        EXPECT_FALSE(ReadDomainByCode(db(), missing, &notFound).has_value());
        EXPECT_EQ(notFound.code, Notification::kDomainNotFound);
    }
}

TEST_F(DomainRecordsTest, NewRecordsGetFreshIdsAndDisplaceRowsSharingAUniqueColumn) {
    const Domain a = Store("A", "pk-a");
    const Domain b = Store("B", "pk-b");
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(CountRows("domain"), 2);

    // Same code, new record: the old row goes, the new one has a higher id.
    Domain again = MakeDomain("A", "pk-a2");
    // A new name tells the new row from the old one, since both carry code A.
    again.name = "renamed";
    ASSERT_TRUE(SaveDomain(db(), again));
    EXPECT_EQ(CountRows("domain", "domain_code = 'A'"), 1);
    const Domain a2 = ReadDomainByCode(db(), "A").value_or(Domain{});
    EXPECT_EQ(a2.name, "renamed");
    // Greater than b's id, not merely different from a's: if A and B had ids 1 and 2, the new row
    // must get at least 3 and may not take over the freed 1.
    EXPECT_GT(a2.id, b.id);

    // Same public key under another code: the row holding the key goes too.
    ASSERT_TRUE(SaveDomain(db(), MakeDomain("C", "pk-b")));
    Notification error;
    EXPECT_FALSE(ReadDomainByCode(db(), "B", &error).has_value());
    EXPECT_EQ(error.code, Notification::kDomainNotFound);
    // C came in and B went out, so the count stays at two: the second A and C.
    EXPECT_EQ(CountRows("domain"), 2);
}

TEST_F(DomainRecordsTest, RecordWithIdIsRewrittenInPlace) {
    const Domain a = Store("A", "pk-a");
    const Domain b = Store("B", "pk-b");

    // The copy carries a's id, and that is what turns the save into a rewrite of the existing row
    // instead of a new record.
    Domain changed = a;
    changed.name = "changed";
    ASSERT_TRUE(SaveDomain(db(), changed));
    const Domain read = ReadDomainByCode(db(), "A").value_or(Domain{});
    EXPECT_EQ(read.id, a.id);
    EXPECT_EQ(read.name, "changed");

    // Row a taking b's code: b's row is removed by the replacement, a keeps its id.
    changed.domain_code = "B";
    ASSERT_TRUE(SaveDomain(db(), changed));
    // Two rows became one: the row with a's id now holds code B, and b's former row is gone.
    EXPECT_EQ(CountRows("domain"), 1);
    EXPECT_EQ(ReadDomainByCode(db(), "B").value_or(Domain{}).id, a.id);

    // An id that no row has yet is written under that id.
    Domain explicitId = MakeDomain("E", "pk-e");
    explicitId.id = 4242;
    ASSERT_TRUE(SaveDomain(db(), explicitId));
    EXPECT_EQ(ReadDomainByCode(db(), "E").value_or(Domain{}).id, 4242u);
}

TEST_F(DomainRecordsTest, UpdatesChangeOneFieldAndKeepTheRest) {
    // Pairs an update with the same change made to a plain Domain, so the stored row can be
    // compared in full and an unwanted change to another column is noticed.
    struct Case {
        const char* name;
        std::function<bool(Database*, const QString&, Notification*)> update;
        std::function<void(Domain&)> expect;
    };
    const std::vector<Case> cases = {
        {"sync status",
         [](Database* d, const QString& c, Notification* e) { return UpdateDomainSyncStatus(d, c, 3, e); },
         [](Domain& x) { x.sync_status = 3; }},
        {"status", [](Database* d, const QString& c, Notification* e) { return UpdateDomainStatus(d, c, 0, e); },
         [](Domain& x) { x.status = 0; }},
        {"archived", [](Database* d, const QString& c, Notification* e) { return UpdateDomainArchived(d, c, 1, e); },
         [](Domain& x) { x.is_archived = 1; }},
        {"description",
         [](Database* d, const QString& c, Notification* e) {
             // The stored text is compared with the UTF-8 bytes of the same literal, so a
             // conversion through a narrower encoding would fail here.
             return UpdateDomainDescription(d, c, QString::fromUtf8("说明 ünïcode"), e);
         },
         [](Domain& x) { x.description = "说明 ünïcode"; }},
        {"empty description",
         [](Database* d, const QString& c, Notification* e) { return UpdateDomainDescription(d, c, QString(), e); },
         [](Domain& x) { x.description.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case changed, so both rows below are stored afresh with the
        // values of MakeDomain.
        Sql("DELETE FROM domain");
        Domain expected = Store("D", "pk-d");
        Store("other", "pk-other");

        Notification error;
        ASSERT_TRUE(c.update(db(), "D", &error));
        EXPECT_EQ(error.code, Notification::kEmptyNotification);
        c.expect(expected);
        const Domain read = ReadDomainByCode(db(), "D").value_or(Domain{});
        EXPECT_EQ(read.id, expected.id);
        ExpectSameColumnsButId(read, expected);
        // The second row is compared with its initial values, which would catch an update that is
        // not limited to the given code.
        ExpectSameColumnsButId(ReadDomainByCode(db(), "other").value_or(Domain{}), MakeDomain("other", "pk-other"));

        Notification missing;
        EXPECT_FALSE(c.update(db(), "absent", &missing));
        EXPECT_EQ(missing.code, Notification::kDomainNotFound);
        // Still D and other: updating an absent code must not create a row.
        EXPECT_EQ(CountRows("domain"), 2);
    }
}

TEST_F(DomainRecordsTest, FailingStatementsGiveTheirCodes) {
    Store("D", "pk-d");
    // The refusal of INSERT also makes UpdateDomainStatus fail below, because the update writes
    // its row back through an insert. A trigger on UPDATE would not stand in for it.
    RefuseOn("domain", "INSERT");
    Notification saveError;
    EXPECT_FALSE(SaveDomain(db(), MakeDomain("N", "pk-n"), &saveError));
    EXPECT_EQ(saveError.code, Notification::kSaveDomainFailed);
    Notification updateError;
    EXPECT_FALSE(UpdateDomainStatus(db(), "D", 0, &updateError));
    EXPECT_EQ(updateError.code, Notification::kSaveDomainFailed);
    EXPECT_EQ(ReadDomainByCode(db(), "D").value_or(Domain{}).status, 1u);

    // Comes last because the checks above need the table. With it gone the SELECT itself fails,
    // which must be told apart from a code that is merely not found.
    Sql("DROP TABLE domain");
    Notification loadError;
    EXPECT_FALSE(ReadDomainByCode(db(), "D", &loadError).has_value());
    EXPECT_EQ(loadError.code, Notification::kLoadDomainFailed);
    Notification updateLoadError;
    // The update reads the row before it writes, so a missing table shows up as a load failure and
    // not as a save failure.
    EXPECT_FALSE(UpdateDomainArchived(db(), "D", 1, &updateLoadError));
    EXPECT_EQ(updateLoadError.code, Notification::kLoadDomainFailed);
}

class ReplaceDomainCodeTest : public DomainRecordsTest {
protected:
    // The base SetUp has to run first, since it creates the database that the rows go into. The
    // row other and its user carol are there to show that the operations stay within the given
    // code.
    void SetUp() override {
        DomainRecordsTest::SetUp();
        temporary_ = Store("tmp-1", "pk-1");
        Store("other", "pk-2");
        StoreUsers({MakeUser("tmp-1", "alice"), MakeUser("tmp-1", "bob"), MakeUser("other", "carol")});
    }

    // States the seeded condition of tmp-1: same id, sync_status still 1, both users in place and
    // nothing under SRV-1. The id matters because a row deleted and saved again as new would get a
    // different one.
    void ExpectUnchanged() {
        const std::optional<Domain> still = ReadDomainByCode(db(), "tmp-1");
        ASSERT_TRUE(still.has_value());
        EXPECT_EQ(still->id, temporary_.id);
        EXPECT_EQ(still->sync_status, 1u);
        EXPECT_EQ(CountRows("domain", "domain_code = 'SRV-1'"), 0);
        EXPECT_EQ(AccountsOf("tmp-1"), (std::vector<std::string>{"alice", "bob"}));
        EXPECT_TRUE(AccountsOf("SRV-1").empty());
    }

    // Kept as stored, so tests can check that the id survives the change of code.
    Domain temporary_;
};

TEST_F(ReplaceDomainCodeTest, MovesDomainAndItsVisibleUsers) {
    Notification error;
    ASSERT_TRUE(ReplaceDomainCodeAndMarkSuccess(db(), "tmp-1", "SRV-1", &error));
    EXPECT_EQ(error.code, Notification::kEmptyNotification);

    const std::optional<Domain> moved = ReadDomainByCode(db(), "SRV-1");
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->id, temporary_.id);
    // Seeded as 1, so the replacement itself must have set the 2.
    EXPECT_EQ(moved->sync_status, 2u);
    EXPECT_EQ(moved->public_key, "pk-1");
    EXPECT_FALSE(ReadDomainByCode(db(), "tmp-1").has_value());
    EXPECT_EQ(AccountsOf("SRV-1"), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(AccountsOf("tmp-1").empty());
    EXPECT_EQ(AccountsOf("other"), (std::vector<std::string>{"carol"}));
}

// Here the server's code is already taken by a row with another id and key. The temporary row
// wins: it keeps its id, and the row that held SRV-1 is displaced.
TEST_F(ReplaceDomainCodeTest, ServerCodeAlreadyStoredIsReplaced) {
    Store("SRV-1", "pk-3");
    ASSERT_TRUE(ReplaceDomainCodeAndMarkSuccess(db(), "tmp-1", "SRV-1"));
    EXPECT_EQ(CountRows("domain", "domain_code = 'SRV-1'"), 1);
    EXPECT_EQ(ReadDomainByCode(db(), "SRV-1").value_or(Domain{}).id, temporary_.id);
}

TEST_F(ReplaceDomainCodeTest, FailuresLeaveEverythingAsItWas) {
    Notification missing;
    EXPECT_FALSE(ReplaceDomainCodeAndMarkSuccess(db(), "absent", "SRV-1", &missing));
    EXPECT_EQ(missing.code, Notification::kDomainNotFound);
    ExpectUnchanged();

    // The domain row is saved first; the failing move of the users must take it back.
    RefuseOn("visible_user", "UPDATE");
    Notification usersFailed;
    EXPECT_FALSE(ReplaceDomainCodeAndMarkSuccess(db(), "tmp-1", "SRV-1", &usersFailed));
    EXPECT_EQ(usersFailed.code, Notification::kUpdateVisibleUsersDomainCodeFailed);
    ExpectUnchanged();
    // RefuseOn builds this name from table and event. Dropping the trigger leaves the refused
    // insert below as the sole cause of the next failure.
    Sql("DROP TRIGGER refuse_visible_user_UPDATE");

    RefuseOn("domain", "INSERT");
    Notification saveFailed;
    // A code the caller left in the notification is not taken for the failure's own.
    saveFailed.code = Notification::kInvalidJson;
    EXPECT_FALSE(ReplaceDomainCodeAndMarkSuccess(db(), "tmp-1", "SRV-1", &saveFailed));
    EXPECT_EQ(saveFailed.code, Notification::kSaveDomainFailed);
    ExpectUnchanged();
}

TEST_F(ReplaceDomainCodeTest, NestsInTheCallersTransaction) {
    bool inner = false;
    EXPECT_FALSE(db()->runTransaction([&](Database&) {
        inner = ReplaceDomainCodeAndMarkSuccess(db(), "tmp-1", "SRV-1");
        return false;  // the caller gives up after the replacement succeeded
    }));
    // The replacement reported success, so the unchanged rows below are due to the caller's
    // rollback and not to a failure inside.
    EXPECT_TRUE(inner);
    ExpectUnchanged();

    EXPECT_TRUE(
        db()->runTransaction([&](Database&) { return ReplaceDomainCodeAndMarkSuccess(db(), "tmp-1", "SRV-1"); }));
    EXPECT_EQ(ReadDomainByCode(db(), "SRV-1").value_or(Domain{}).id, temporary_.id);
    EXPECT_EQ(AccountsOf("SRV-1"), (std::vector<std::string>{"alice", "bob"}));
}

// The reverse of the nesting test: the inner call fails and the caller commits. Its own rollback
// must reach back just to where it began, leaving the row before in place.
TEST_F(ReplaceDomainCodeTest, FailedInnerTransactionKeepsTheCallersEarlierWrites) {
    RefuseOn("visible_user", "UPDATE");
    EXPECT_TRUE(db()->runTransaction([&](Database&) {
        EXPECT_TRUE(SaveDomain(db(), MakeDomain("before", "pk-before")));
        EXPECT_FALSE(ReplaceDomainCodeAndMarkSuccess(db(), "tmp-1", "SRV-1"));
        return true;
    }));
    EXPECT_TRUE(ReadDomainByCode(db(), "before").has_value());
    ExpectUnchanged();
}

// Inherits the seeded rows and ExpectUnchanged; the tests differ in the operation they run.
class DeleteDomainRecordsTest : public ReplaceDomainCodeTest {};

TEST_F(DeleteDomainRecordsTest, RemovesDomainAndItsVisibleUsersOnly) {
    Notification error;
    ASSERT_TRUE(DeleteDomainRecords(db(), "tmp-1", &error));
    EXPECT_EQ(error.code, Notification::kEmptyNotification);
    EXPECT_FALSE(ReadDomainByCode(db(), "tmp-1").has_value());
    EXPECT_TRUE(AccountsOf("tmp-1").empty());
    EXPECT_TRUE(ReadDomainByCode(db(), "other").has_value());
    EXPECT_EQ(AccountsOf("other"), (std::vector<std::string>{"carol"}));

    Notification missing;
    // The second deletion finds no domain row and reports that, instead of counting an empty
    // deletion as success.
    EXPECT_FALSE(DeleteDomainRecords(db(), "tmp-1", &missing));
    EXPECT_EQ(missing.code, Notification::kDomainNotFound);
}

TEST_F(DeleteDomainRecordsTest, IsAllOrNothing) {
    struct Case {
        const char* table;
        Notification::NotificationCode code;
    };
    // Refusing each table in turn covers both orders of deletion: whichever table is cleared
    // first, a failure on the other must bring its rows back.
    for (const Case& c : {Case{"visible_user", Notification::kDeleteVisibleUserFailed},
                          Case{"domain", Notification::kDeleteDomainRecordFailed}}) {
        SCOPED_TRACE(c.table);
        RefuseOn(c.table, "DELETE");
        Notification error;
        EXPECT_FALSE(DeleteDomainRecords(db(), "tmp-1", &error));
        EXPECT_EQ(error.code, c.code);
        ExpectUnchanged();
        // If the visible_user trigger stayed, it could fail the next case with the wrong code, and
        // the deletion after the loop has to succeed.
        Sql(std::string("DROP TRIGGER refuse_") + c.table + "_DELETE");
    }

    bool inner = false;
    EXPECT_FALSE(db()->runTransaction([&](Database&) {
        inner = DeleteDomainRecords(db(), "tmp-1");
        return false;
    }));
    EXPECT_TRUE(inner);
    ExpectUnchanged();
}

}  // namespace
}  // namespace cdrc::db
