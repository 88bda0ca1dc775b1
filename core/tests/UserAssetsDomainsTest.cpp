/*
 * Exercises how a user's assets list, look up, change and create domains, with scripted replies
 * standing in for the servers. The query tests write rows straight into the local database and
 * compare what the queries return, counting the creator look-ups sent on the way. The operation
 * tests run the other way: a call hands back an id, the test waits for the answer signal bearing
 * that id, and then compares the posted request and the local rows. Routes, recorded requests,
 * database path and log are fixture state, so a test that opens several assets changes the path
 * before it calls Ready. The last test draws temporary codes directly, without any assets.
 */
#include "UserAssetsFixture.h"

#include "assets/TemporaryCodes.h"
#include "assets/UserAssetsImpl.h"
#include "db/Records.h"

#include <QDateTime>
#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>
#include <utility>

using namespace cdrc;
using namespace std::chrono_literals;
using cdrc::coretest::AnswerNames;
using cdrc::optest::OpSignals;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::SsoUserRoot;
using cdrc::testsupport::WaitUntil;

namespace {

// Path of the creator look-up. Tests both script its reply and count the requests to it, which is
// how they prove that a query asked nobody.
const QString kGetUser = QStringLiteral("/api/get-user");

// Texts and times are derived from the code and the id, so a value that lands in the wrong field
// or row shows up in a comparison: id 7 gives created_at 1007 and updated_at 2007.
db::Domain DomainRow(uint64_t id, const std::string& code, uint32_t payer, const std::string& creator) {
    db::Domain row;
    row.id = id;
    row.domain_code = code;
    row.name = "name of " + code;
    row.creator = creator;
    row.status = 1;
    row.sync_status = 2;
    row.payer = payer;
    row.public_key = "pub-" + code;
    row.private_key = "vault:v1:" + code;
    row.description = "about " + code;
    row.created_at = 1000 + id;
    row.updated_at = 2000 + id;
    return row;
}

// The braces fill the row by position, so the arguments must stay in the order of the row's
// fields: id, domain code, account, user id, name.
db::VisibleUser UserRow(uint64_t id, const std::string& domain, const std::string& account, const std::string& userId,
                        const std::string& name) {
    return db::VisibleUser{id, domain, account, userId, name};
}

class UserAssetsDomainsTest : public coretest::UserAssetsFixture {
protected:
    // Bypasses the operations, so no request is sent and texts are stored with their blanks. A
    // failed ASSERT leaves this helper, not the test that called it.
    void Store(UserAssets& assets, const std::vector<db::Domain>& domains, const std::vector<db::VisibleUser>& users) {
        ASSERT_NE(Db(assets), nullptr);
        ASSERT_TRUE(Db(assets)->insertObjects(db::kDomainTable, domains));
        ASSERT_TRUE(Db(assets)->insertObjects(db::kVisibleUserTable, users));
    }
};

// ---------------------------------------------------------------------------
// Queries.

TEST_F(UserAssetsDomainsTest, ListDomainsConvertsEveryRowInRowOrder) {
    auto idle = Make();
    EXPECT_TRUE(idle->ListDomains().isEmpty()) << "not initialised";
    idle.reset();

    auto assets = Ready();
    EXPECT_TRUE(assets->ListDomains().isEmpty());

    // Differs from the helper's defaults in status, sync status, archive flag and domain type, so
    // that a field the conversion dropped or swapped cannot pass by chance.
    db::Domain seven = DomainRow(7, "D-7", 0, " c-7 ");
    seven.status = 0;
    seven.sync_status = 3;
    seven.is_archived = 1;
    seven.domain_type = 2;
    // Rows go in as 7, 3, 5, 9 and users as 20 before 10, so neither insertion order can pass for
    // the id order expected below. The payers 1, 2 and 9 cover the other pay types.
    Store(*assets, {seven, DomainRow(3, "D-3", 1, ""), DomainRow(5, "D-5", 2, "c-5"), DomainRow(9, "D-9", 9, "c-9")},
          {UserRow(20, "D-7", " acc-a ", " u-a ", " Name A "), UserRow(10, "D-7", "  ", "u-b", "Name B"),
           UserRow(11, "D-5", "acc-c", "u-c", "")});

    const QList<DomainInfo> domains = assets->ListDomains();
    ASSERT_EQ(domains.size(), 4);
    QStringList codes;
    for (const DomainInfo& d : domains) codes << d.domain_code;
    EXPECT_EQ(codes, QStringList({"D-3", "D-5", "D-7", "D-9"}));

    DomainInfo expected;
    expected.domain_code = QStringLiteral("D-7");
    expected.name = QStringLiteral("name of D-7");
    expected.public_key = QStringLiteral("pub-D-7");
    expected.private_key = QStringLiteral("vault:v1:D-7");
    expected.description = QStringLiteral("about D-7");
    expected.pay_type = 1;
    expected.domain_type = 2;
    // User 10 comes before user 20. Its account is blank and trims to nothing, so the display name
    // falls back to "Name B"; user 20 has an account, and "acc-a" wins over its name.
    expected.visible_users = {UserInfo{"", "u-b", "Name B", "Name B"}, UserInfo{"acc-a", "u-a", "Name A", "acc-a"}};
    expected.status = 0;
    expected.sync_status = 3;
    expected.is_archived = 1;
    // No look-up: both creator names are the stored id, untrimmed.
    expected.creator = QStringLiteral(" c-7 ");
    expected.creator_name = QStringLiteral(" c-7 ");
    expected.creator_account = QStringLiteral(" c-7 ");
    expected.created_at = 1007;
    expected.updated_at = 2007;
    // Ids sort to 3, 5, 7, 9, which puts D-7 at index 2. Comparing the whole struct covers the
    // fields that have no check of their own.
    EXPECT_EQ(domains[2], expected);

    // Pay type from the stored payer: 0 -> 1, 1 -> 2, 2 and above -> 0.
    EXPECT_EQ(domains[0].pay_type, 2);
    EXPECT_EQ(domains[1].pay_type, 0);
    EXPECT_EQ(domains[3].pay_type, 0);
    EXPECT_TRUE(domains[0].visible_users.isEmpty());
    // An empty stored creator stays empty in the list. The detail query differs: there the
    // signed-in user's name is put in its place.
    EXPECT_EQ(domains[0].creator_name, QString());
    ASSERT_EQ(domains[1].visible_users.size(), 1);
    EXPECT_EQ(domains[1].visible_users[0].display_name, QStringLiteral("acc-c"));
    EXPECT_TRUE(rest_.RequestsTo(kGetUser).isEmpty()) << "the list looked a creator up";
}

// Runs one stored domain through the ways its creator can be told: the look-up's answer first,
// then the signed-in user's name if the domain is theirs, then the bare id. A table row gives the
// stored creator, the scripted reply and the three creator texts expected.
TEST_F(UserAssetsDomainsTest, DetailDomainInfoResolvesTheCreator) {
    struct Case {
        const char* name;
        QString code;                     // asked for
        std::string creator;              // stored
        QString userName;                 // of the signed-in user
        std::optional<FakeReply> signOn;  // none: no request expected
        bool found;
        QString creatorId, creatorName, creatorAccount;
    };
    const QString self = QString::fromLatin1(kUserId);
    // The refused reply still carries a full user. Its names differ from the stored id, so a query
    // that read them in spite of the error status would show "Nine" where "c-9" is expected.
    const FakeReply refused = FakeReply::Json(SsoUserRoot("c-9", "Nine", "Nine Shown", QStringLiteral("error")));
    const Case cases[] = {
        {"look-up answers", QStringLiteral("  D-1 "), "c-9", "User One",
         FakeReply::Json(SsoUserRoot("c-9-id", "Creator Nine", "Nine Shown")), true, "c-9-id", "Creator Nine",
         "Nine Shown"},
        {"look-up refused, another user's domain", "D-1", "c-9", "User One", refused, true, "c-9", "c-9", "c-9"},
        {"look-up refused, own domain", "D-1", kUserId, "User One", refused, true, self, "User One", "User One"},
        {"look-up refused, own domain, no user name", "D-1", kUserId, "", refused, true, self, self, self},
        {"no creator stored", "D-1", "", "User One", std::nullopt, true, "", "User One", "User One"},
        {"unknown code", "D-404", "c-9", "User One", std::nullopt, false, "", "", ""},
        {"sign-on server silent", "D-1", "c-9", "User One", FakeReply::Silent(), true, "c-9", "c-9", "c-9"},
    };
    // One user's assets for each signed-in user name, its rows replaced for
    // each case: every opening of the encrypted database derives its key
    // anew, which is slow under the address sanitizer.
    std::map<QString, std::unique_ptr<UserAssets>> byUserName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index operator inserts an empty pointer for a new name. The reference stays valid
        // when later names are added, because a map does not move its elements.
        std::unique_ptr<UserAssets>& assets = byUserName[c.userName];
        if (!assets) {
            // The new entry is already counted here, so the first name gets user1/domain.db and
            // the second user2/domain.db. Two assets never share a database file.
            dbPath_ = dir_.filePath(QStringLiteral("user%1/domain.db").arg(byUserName.size()));
            assets = Ready(c.userName);
        }
        ASSERT_NE(Db(*assets), nullptr);
        // Without this the row of the case before, also D-1, would still be there and its creator
        // could be the one found.
        ASSERT_TRUE(Db(*assets)->execute("DELETE FROM domain"));
        ASSERT_TRUE(Db(*assets)->execute("DELETE FROM visible_user"));
        // Forgets the requests of earlier cases, so the count below belongs to this case alone.
        rest_.ClearRequests();
        // Cases that expect no request still get a working route. An unwanted look-up would then
        // succeed, and be caught by the request count and by the name "x".
        rest_.Route("GET", kGetUser, c.signOn.value_or(FakeReply::Json(SsoUserRoot("x", "x", "x"))));
        Store(*assets, {DomainRow(1, "D-1", 0, c.creator)}, {UserRow(1, "D-1", "acc", "u-2", "Two")});

        const std::optional<DomainInfo> domain = assets->DetailDomainInfo(c.code);
        ASSERT_EQ(domain.has_value(), c.found);
        const auto lookups = rest_.RequestsTo(kGetUser);
        ASSERT_EQ(lookups.size(), c.signOn ? 1 : 0);
        if (c.signOn) {
            // The look-up must ask for the creator as stored, not for the signed-in user, and must
            // carry the user's token.
            EXPECT_EQ(lookups.front().query.queryItemValue(QStringLiteral("userId")),
                      QString::fromStdString(c.creator));
            EXPECT_EQ(lookups.front().Header("token"), jwt_.toUtf8());
        }
        // The unknown code ends here, after the count has shown that no look-up was sent for it.
        if (!domain) continue;
        EXPECT_EQ(domain->domain_code, QStringLiteral("D-1"));
        EXPECT_EQ(domain->creator, c.creatorId);
        EXPECT_EQ(domain->creator_name, c.creatorName);
        EXPECT_EQ(domain->creator_account, c.creatorAccount);
        EXPECT_EQ(domain->visible_users, QList<UserInfo>({UserInfo{"acc", "u-2", "Two", "acc"}}));
    }
}

// The search trims its argument, respects case and ignores which domain a user belongs to. No
// domain rows are stored at all, so a user is found even when the domain named in the row does not
// exist.
TEST_F(UserAssetsDomainsTest, DetailVisibleUserInfoFindsAUserOfAnyDomain) {
    EXPECT_FALSE(Make()->DetailVisibleUserInfo(QStringLiteral("u-1")).has_value()) << "not initialised";
    auto assets = Ready();
    Store(*assets, {},
          {UserRow(1, "D-1", "", "u-1", " Name One "), UserRow(2, "D-2", " acc-2 ", "u-2", "Two"),
           UserRow(3, "D-3", "later", "u-2", "Two again")});
    // Two rows hold u-2. The one with the lower id, in D-2, is returned, not "Two again".
    EXPECT_EQ(assets->DetailVisibleUserInfo(QStringLiteral(" u-2\t")), (UserInfo{"acc-2", "u-2", "Two", "acc-2"}));
    EXPECT_EQ(assets->DetailVisibleUserInfo(QStringLiteral("u-1")), (UserInfo{"", "u-1", "Name One", "Name One"}));
    EXPECT_FALSE(assets->DetailVisibleUserInfo(QStringLiteral("u-3")).has_value());
    EXPECT_FALSE(assets->DetailVisibleUserInfo(QStringLiteral("U-1")).has_value());
}

// Shutdown and deletion asked for while the creator look-up waits: the query
// still answers, and the request is carried out when the wait is over.
TEST_F(UserAssetsDomainsTest, RequestsDuringTheCreatorLookup) {
    // A reply that never comes keeps the look-up waiting long enough for the timer below to fire
    // inside it.
    rest_.Route("GET", kGetUser, FakeReply::Silent());
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "delete" : "shutdown");
        // A directory for each pass, so the second opens a fresh database instead of the one the
        // first has filled.
        dbPath_ = dir_.filePath(destroy ? QStringLiteral("d/domain.db") : QStringLiteral("s/domain.db"));
        log_->clear();
        auto owned = Ready();
        // The query is called through a plain pointer because the timer may empty the owning one
        // while the call is still running. After a deletion this pointer must not be used again.
        UserAssets* assets = owned.get();
        Store(*assets, {DomainRow(1, "D-1", 0, "c-9")}, {UserRow(1, "D-1", "acc", "u-2", "Two")});
        // Turns null when the implementation is deleted, which lets the test watch its end without
        // keeping it alive.
        QPointer<UserAssetsImpl> impl = assets->Implementation();
        bool fired = false;
        // Runs during the query, since the look-up waits in a nested event loop. The flag proves
        // that it did; otherwise the test would pass without having interrupted anything.
        QTimer::singleShot(50ms, [&] {
            fired = true;
            if (destroy) {
                owned.reset();
            } else {
                assets->Shutdown();
            }
        });
        const std::optional<DomainInfo> domain = assets->DetailDomainInfo(QStringLiteral("D-1"));
        EXPECT_TRUE(fired);
        ASSERT_TRUE(domain.has_value());
        EXPECT_EQ(domain->creator_name, QStringLiteral("c-9"));
        EXPECT_EQ(domain->visible_users.size(), 1) << "the database went during the wait";
        if (destroy) {
            EXPECT_TRUE(impl.isNull()) << "implementation not deleted after the wait";
        } else {
            EXPECT_EQ(assets->GetDomainDb(), nullptr);
            EXPECT_EQ(
                log_->withMessage(QStringLiteral("UserAssetsImpl::Shutdown deferred until the nested wait returns"))
                    .size(),
                1u);
            // A deferred shutdown must leave the object in a state that can be initialised again,
            // not half closed.
            assets->Initialize();
            EXPECT_NE(assets->GetDomainDb(), nullptr) << "not usable again";
        }
    }
}

// ---------------------------------------------------------------------------
// Operations.

// One domain through every change, each call with blank-padded texts: the
// executor receives the arguments trimmed and in their places, every answer
// carries its id and the trimmed texts, and the local rows follow.
TEST_F(UserAssetsDomainsTest, DomainOperationsReachTheExecutorInOrder) {
    // Success with an empty body: what the local rows hold afterwards must come from the call's
    // own arguments.
    const auto accepted = EnvelopeReply(QJsonObject());
    for (const char* path : {"/api/domain/update/remarks", "/api/domain/disable", "/api/domain/archive",
                             "/api/domain/unarchive", "/api/domain/update", "/api/domain/delete"}) {
        rest_.Route("POST", QString::fromLatin1(path), accepted);
    }
    // The check after a step reads the domain through DetailDomainInfo, which looks up the stored
    // creator, so this route is needed even by steps that concern no user.
    rest_.Route("GET", kGetUser, FakeReply::Json(SsoUserRoot("u-2", "Name Two", "Two Shown")));
    auto assets = Ready();
    Store(*assets, {DomainRow(1, "D-1", 0, kUserId)}, {});
    // Created before the first call, so that no answer can be missed.
    OpSignals answers(assets.get());

    struct Step {
        const char* name;
        std::function<Handle(UserAssets&)> call;
        const char* path;
        QJsonObject body;  // the keys checked
        const char* answer;
        QVariantList arguments;  // after the id
        std::function<void(const std::optional<DomainInfo>&)> check;
    };
    // Reads the optional without testing it, so it fits only steps after which the domain still
    // exists.
    const auto names = [](const std::optional<DomainInfo>& d) {
        QStringList out;
        for (const UserInfo& u : d->visible_users) out << u.auth_user_id;
        return out;
    };
    // The order matters: unarchive undoes archive, remove needs the user that add brought in, and
    // delete comes last because the others need the domain.
    const Step steps[] = {
        {"update description",
         [](UserAssets& a) { return a.UpdateDomainDesc(QStringLiteral(" D-1 "), QStringLiteral("  new text\n")); },
         "/api/domain/update/remarks",
         {{"domainCode", "D-1"}, {"remarks", "new text"}},
         "DomainUpdated",
         {"D-1"},
         [](const auto& d) { EXPECT_EQ(d->description, QStringLiteral("new text")); }},
        {"close",
         [](UserAssets& a) { return a.CloseDomain(QStringLiteral("\tD-1 ")); },
         "/api/domain/disable",
         {{"domainCode", "D-1"}},
         "CloseDomainSuccess",
         {"D-1"},
         [](const auto& d) { EXPECT_EQ(d->status, 0u); }},
        {"archive",
         [](UserAssets& a) { return a.ArchiveDomain(QStringLiteral(" D-1")); },
         "/api/domain/archive",
         {{"domainCode", "D-1"}},
         "ArchiveDomainSuccess",
         {"D-1"},
         [](const auto& d) { EXPECT_EQ(d->is_archived, 1u); }},
        {"unarchive",
         [](UserAssets& a) { return a.UnarchiveDomain(QStringLiteral("D-1 ")); },
         "/api/domain/unarchive",
         {{"domainCode", "D-1"}},
         "UnarchiveDomainSuccess",
         {"D-1"},
         [](const auto& d) { EXPECT_EQ(d->is_archived, 0u); }},
        {"add user",
         [](UserAssets& a) { return a.AddUserToDomain(QStringLiteral(" D-1 "), QStringLiteral(" u-2 ")); },
         "/api/domain/update",
         {{"domainCode", "D-1"}},
         "AddUserToDomainSuccess",
         {"D-1", "u-2"},
         [&](const auto& d) { EXPECT_EQ(names(d), QStringList({"u-2"})); }},
        {"remove user",
         [](UserAssets& a) { return a.RemoveUserFromDomain(QStringLiteral(" D-1 "), QStringLiteral("u-2 ")); },
         "/api/domain/update",
         {{"domainCode", "D-1"}, {"visibleNames", QJsonArray()}},
         "RemoveUserFromDomainSuccess",
         {"D-1", "u-2"},
         [&](const auto& d) { EXPECT_TRUE(names(d).isEmpty()); }},
        {"delete",
         [](UserAssets& a) { return a.DeleteDomain(QStringLiteral(" D-1 ")); },
         "/api/domain/delete",
         {{"domainCode", "D-1"}},
         "DeleteDomainSuccess",
         {"D-1"},
         [](const auto& d) { EXPECT_FALSE(d.has_value()); }},
    };
    uint32_t expectedId = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Add and remove post to the same path, so the count is taken before the call: remove
        // starts from 1 and expects 2.
        const int sent = rest_.RequestsTo(QString::fromLatin1(step.path)).size();
        const uint32_t id = step.call(*assets).Id();
        // Ids start at 1 for new assets and rise by one with each call, in call order.
        EXPECT_EQ(id, expectedId++);
        ASSERT_TRUE(WaitUntil([&] { return !AnswerNames(answers, id).isEmpty(); }));
        // Comparing the whole list also rules out a failure signal or a second answer under the
        // same id.
        ASSERT_EQ(AnswerNames(answers, id), QByteArrayList({step.answer}));
        // The first argument is the id, which For has already matched; the rest must be the
        // trimmed texts.
        EXPECT_EQ(answers.For(id).front().args.mid(1), step.arguments);
        const auto requests = rest_.RequestsTo(QString::fromLatin1(step.path));
        ASSERT_EQ(requests.size(), sent + 1);
        ASSERT_TRUE(requests.back().json.has_value());
        // Compares the listed keys and lets the body hold others, so the add step says nothing
        // about visibleNames while the remove step requires it to be an empty array.
        for (auto it = step.body.begin(); it != step.body.end(); ++it) {
            EXPECT_EQ(requests.back().json->value(it.key()), it.value()) << it.key().toStdString();
        }
        step.check(assets->DetailDomainInfo(QStringLiteral("D-1")));
    }
}

// A new domain is posted under a temporary code of its own, whatever code
// the caller gave, with the trimmed texts and the signed-in user as creator.
TEST_F(UserAssetsDomainsTest, CreateDomainPostsATemporaryCodeOfItsOwn) {
    // The server refuses: the rows stay under their temporary codes.
    rest_.Route("POST", QStringLiteral("/api/domain/create"), EnvelopeReply(QJsonObject(), 500));
    auto assets = Ready();
    OpSignals answers(assets.get());
    DomainInfo domain;
    domain.domain_code = QStringLiteral("caller-code");
    domain.name = QStringLiteral("  Research ");
    domain.description = QStringLiteral(" notes ");
    // Blank on purpose: it counts as no creator, and the stored rows must name the signed-in user.
    domain.creator = QStringLiteral("   ");
    domain.pay_type = 1;
    domain.visible_users = {UserInfo{" acc-2 ", " u-2 ", "  ", " shown "}};

    // Taken before the first call, as a lower bound for the milliseconds in both codes.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const uint32_t first = assets->CreateDomain(domain).Id();
    domain.name = QStringLiteral("Second");
    // Started before the first has answered, so the two codes are drawn close together, quite
    // possibly in the same millisecond.
    const uint32_t second = assets->CreateDomain(domain).Id();
    EXPECT_EQ(second, first + 1);
    ASSERT_TRUE(
        WaitUntil([&] { return !AnswerNames(answers, first).isEmpty() && !AnswerNames(answers, second).isEmpty(); }));
    EXPECT_EQ(AnswerNames(answers, first), QByteArrayList({"DomainCreateFailed"}));
    EXPECT_EQ(AnswerNames(answers, second), QByteArrayList({"DomainCreateFailed"}));
    // The two operations run side by side: their posts may arrive in either order.
    auto posted = rest_.RequestsTo(QStringLiteral("/api/domain/create"));
    ASSERT_EQ(posted.size(), 2);
    const auto name = [](const auto& request) { return request.json->value(QStringLiteral("domainName")).toString(); };
    // Puts the "Research" post in front whichever came first, so the checks below can rely on
    // position.
    if (name(posted.front()) != QStringLiteral("Research")) std::swap(posted.front(), posted.back());
    EXPECT_EQ(name(posted.front()), QStringLiteral("Research"));
    EXPECT_EQ(name(posted.back()), QStringLiteral("Second"));
    EXPECT_EQ(posted.front().json->value(QStringLiteral("remarks")).toString(), QStringLiteral("notes"));
    // The server is sent the trimmed id and account; the account travels as authUserName, and the
    // blank name and the display name are left out.
    EXPECT_EQ(posted.front().json->value(QStringLiteral("visibleNames")).toArray(),
              QJsonArray({QJsonObject{{"authUserId", "u-2"}, {"authUserName", "acc-2"}}}));

    const QList<DomainInfo> stored = assets->ListDomains();
    ASSERT_EQ(stored.size(), 2);
    const QRegularExpression form(QStringLiteral("^TMP_D(\\d+)$"));
    for (const DomainInfo& d : stored) {
        const auto match = form.match(d.domain_code);
        ASSERT_TRUE(match.hasMatch()) << d.domain_code.toStdString();
        // Equality is allowed because the clock may not have moved, and a code can run ahead of
        // the clock when its millisecond is already used.
        EXPECT_GE(match.captured(1).toLongLong(), before);
        EXPECT_EQ(d.creator, QString::fromLatin1(kUserId));
        ASSERT_EQ(d.visible_users.size(), 1);
        EXPECT_EQ(d.visible_users.front().auth_user_name, QStringLiteral("acc-2"));
    }
    EXPECT_NE(stored[0].domain_code, stored[1].domain_code);
}

// Codes made in one millisecond, or with a clock that went back, still differ.
TEST(TemporaryCodes, NoDomainCodeIsHandedOutTwice) {
    // The last code is remembered between calls across the process. Starting 1000 seconds ahead of
    // the clock keeps codes drawn by earlier tests from shifting the numbers expected here.
    const int64_t now = QDateTime::currentMSecsSinceEpoch() + 1000000;
    const auto code = [](int64_t ms) { return QStringLiteral("TMP_D%1").arg(ms); };
    EXPECT_EQ(NextTemporaryDomainCode(now), code(now));
    // A time not above the last code gives the last code plus one: now again gives now + 1, and
    // now - 50 gives now + 2. A later time, now + 10, is taken as it is.
    EXPECT_EQ(NextTemporaryDomainCode(now), code(now + 1));
    EXPECT_EQ(NextTemporaryDomainCode(now - 50), code(now + 2));
    EXPECT_EQ(NextTemporaryDomainCode(now + 10), code(now + 10));

    // Instance codes carry a UUID in lower case without braces, not a time, so two in a row must
    // simply differ.
    const QRegularExpression form(
        QStringLiteral("^TMP_I[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    const QString a = NewTemporaryInstanceCode();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, NewTemporaryInstanceCode());
}

}  // namespace
