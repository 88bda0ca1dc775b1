/*
 * Drives the executor's adding and removing of domain users against two fake HTTP servers, one for
 * sign-on look-ups and one for the domain update, over a real visible_user table. An add asks the
 * sign-on server about the user, posts the domain's whole user list, and only then writes the row;
 * a remove does the same without the look-up. Each operation runs under a fresh id, and a test
 * compares the signal carrying that id with the requests, rows and log records it left behind.
 * Server routes have to be in place before the call, and cases that change the table seed it again
 * first.
 */
#include "OpTaskFixture.h"

#include "LogCapture.h"
#include "cdrc/ServiceEndpoints.h"
#include "db/Records.h"

#include <QJsonArray>

#include <functional>
#include <string>
#include <vector>

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::optest::Emission;
using cdrc::optest::Json;
using cdrc::optest::OpTaskFixture;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::SsoUserRoot;
using namespace std::chrono_literals;

namespace {

// Served by the fixture's own server_, while the look-up path below is served by the separate
// sso_, so a request that goes to the wrong host finds no route there.
const QString kUpdate = QStringLiteral("/api/domain/update");
const QString kGetUser = QStringLiteral("/api/get-user");

// Adds a second server and a log capture to the executor fixture, so that one test can follow an
// operation from its signal to its requests, its rows and its log.
class OpTaskDomainUsersTest : public OpTaskFixture {
protected:
    void SetUp() override {
        // Cleared so that the tests start without this variable, whatever the shell that runs them
        // has set.
        qunsetenv("QV_TEST_SSO_SERVICE_URL");
        OpTaskFixture::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function. Without this check
        // the set-up would go on with a domain database that did not open.
        if (HasFatalFailure()) return;
        // The sign-on address is replaced before the executor starts, so no look-up can go to a
        // real service.
        SetServiceEndpoints(sso_.BaseUrl(), QString());
        log_ = std::make_unique<LogCapture>(dir_.filePath(QStringLiteral("users.log")));
        StartTask();
    }
    void TearDown() override {
        // The executor stops first, while the log and the endpoints it may still use are in place.
        // The endpoints are process-wide and are emptied so that the next test does not inherit
        // this server's address.
        task_->Shutdown();
        log_.reset();
        SetServiceEndpoints(QString(), QString());
        OpTaskFixture::TearDown();
    }

    // D-1 with three users (the second stored with blanks around its id and
    // no name), D-2 with none.
    void SeedDomains() {
        // Both tables are emptied first, so a case may call this again and get the same rows
        // whatever the case before it did.
        Sql("DELETE FROM domain");
        Sql("DELETE FROM visible_user");
        Sql("INSERT INTO domain (domain_code, name, status, sync_status, public_key, private_key) VALUES "
            "('D-1', 'one', 1, 2, 'pk-1', 'vault:v1:a'), ('D-2', 'two', 0, 1, 'pk-2', 'vault:v1:b')");
        // The u-2 row feeds two rules: ids are compared with their blanks trimmed, and a user
        // without a name is sent to the server under the trimmed account, here bob@x.
        Sql("INSERT INTO visible_user (domain_code, account, auth_user_id, auth_user_name) VALUES "
            "('D-1', 'ann@x', 'u-1', 'Ann'), ('D-1', ' bob@x ', ' u-2 ', ''), ('D-1', 'cy@x', 'u-3', 'Cy')");
    }

    // The domain's rows as account|auth_user_id|auth_user_name, in id order.
    std::vector<std::string> Rows(const char* domain) {
        // Values come back as stored, without trimming, so a row the executor rewrote in tidied
        // form would show up as a difference.
        auto rows = db()->query(
            "SELECT account, auth_user_id, auth_user_name FROM visible_user WHERE domain_code = ? "
            "ORDER BY id",
            {db::Value(domain)});
        // A query that fails marks the test as failed here and then yields an empty list, so the
        // loop below has something valid to walk.
        EXPECT_TRUE(rows.has_value());
        std::vector<std::string> out;
        for (const auto& r : rows.value_or(std::vector<std::vector<db::Value>>{})) {
            out.push_back(r[0].bytes() + "|" + r[1].bytes() + "|" + r[2].bytes());
        }
        return out;
    }

    // Tests that expect an exact number of records clear the log before each case, since the
    // capture gathers them across operations.
    std::vector<coretest::LogRecord> Failures() const { return log_->withMessage(QStringLiteral("operation failure")); }

    FakeHttpServer sso_;
    std::unique_ptr<LogCapture> log_;
    // Raised before each call, so the first operation runs as 701. The signal spies keep what they
    // recorded, and a reused id would also return the emissions of an earlier case.
    uint32_t nextId_ = 700;
};

// The second entry ends in a bar because its name is empty. Its blanks are kept on purpose:
// comparing with this list proves that an operation left the stored rows untouched.
const std::vector<std::string> kSeededD1 = {"ann@x|u-1|Ann", " bob@x | u-2 |", "cy@x|u-3|Cy"};

using Call = std::function<void(OpTask&, uint32_t)>;

// The closure copies the pointers, not the text, so the arguments must outlive the call; string
// literals do.
Call Add(const char* domain, const char* user) {
    return [=](OpTask& t, uint32_t id) { t.AddUserToDomain(QString::fromUtf8(domain), QString::fromUtf8(user), id); };
}
Call Remove(const char* domain, const char* user) {
    return
        [=](OpTask& t, uint32_t id) { t.RemoveUserFromDomain(QString::fromUtf8(domain), QString::fromUtf8(user), id); };
}

// Covers the answers that need no server: refused input, an unknown domain, and requests whose
// outcome already holds. Adding a visible user and removing one who is not visible both count as
// success.
TEST_F(OpTaskDomainUsersTest, AnsweredAtOnceWithoutARequest) {
    SeedDomains();
    struct Case {
        const char* what;
        Call call;
        const char* signal;
        QString domain;
        QString user;
        Notification::NotificationCode code;  // kEmptyNotification: success
    };
    // The expected domain and user are the trimmed ones, and an empty QString matches a blank
    // argument. " D-1 " comes back as D-1, and " u-2" finds the stored " u-2 " because both sides
    // are trimmed. Letter case counts: U-1 is not u-1, so removing it succeeds and leaves Ann's
    // row alone. With both arguments blank, the domain's failure is the one reported.
    const Case cases[] = {
        {"add, blank domain code before a blank user", Add("  ", " "), "AddUserToDomainFailed", QString(), QString(),
         Notification::kAddUserToDomainEmptyDomainCode},
        {"add, blank user", Add("D-1", " \t"), "AddUserToDomainFailed", QStringLiteral("D-1"), QString(),
         Notification::kAddUserToDomainEmptyUserId},
        {"add, unknown domain", Add("D-9", "u-1"), "AddUserToDomainFailed", QStringLiteral("D-9"),
         QStringLiteral("u-1"), Notification::kDomainNotFound},
        {"add, already visible", Add(" D-1 ", "u-1"), "AddUserToDomainSuccess", QStringLiteral("D-1"),
         QStringLiteral("u-1"), Notification::kEmptyNotification},
        {"add, already visible, stored with blanks", Add("D-1", " u-2"), "AddUserToDomainSuccess",
         QStringLiteral("D-1"), QStringLiteral("u-2"), Notification::kEmptyNotification},
        {"remove, blank domain code", Remove("", ""), "RemoveUserFromDomainFailed", QString(), QString(),
         Notification::kRemoveUserFromDomainEmptyDomainCode},
        {"remove, blank user", Remove("D-1", "  "), "RemoveUserFromDomainFailed", QStringLiteral("D-1"), QString(),
         Notification::kRemoveUserFromDomainEmptyUserId},
        {"remove, unknown domain", Remove("D-9", "u-1"), "RemoveUserFromDomainFailed", QStringLiteral("D-9"),
         QStringLiteral("u-1"), Notification::kDomainNotFound},
        {"remove, not visible (other case)", Remove("D-1", "U-1"), "RemoveUserFromDomainSuccess", QStringLiteral("D-1"),
         QStringLiteral("U-1"), Notification::kEmptyNotification},
        {"remove from a domain without users", Remove("D-2", "u-1"), "RemoveUserFromDomainSuccess",
         QStringLiteral("D-2"), QStringLiteral("u-1"), Notification::kEmptyNotification},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t id = ++nextId_;
        c.call(*task_, id);
        // Read without running the event loop, so the result must have been emitted inside the
        // call itself.
        const std::vector<Emission> results = signals_->For(id);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].signal, c.signal);
        // Argument 0 is the operation id, 1 the domain and 2 the user; a failure carries its
        // notification last.
        EXPECT_EQ(results[0].args.value(1).toString(), c.domain);
        EXPECT_EQ(results[0].args.value(2).toString(), c.user);
        if (c.code != Notification::kEmptyNotification) {
            EXPECT_EQ(results[0].notification().code, c.code);
        }
    }
    // Gives a request sent by mistake time to arrive; otherwise the zero counts below might be
    // read too early.
    testsupport::SpinEventLoop(50ms);
    EXPECT_EQ(sso_.RequestCount(), 0);
    // Only the update path is counted on this server, because it also holds the routes for sync
    // passes.
    EXPECT_TRUE(server_.RequestsTo(kUpdate).isEmpty());
    EXPECT_EQ(Rows("D-1"), kSeededD1);
    EXPECT_TRUE(Failures().empty());

    // A visible-user table that cannot be read.
    Sql("DROP TABLE visible_user");
    // With a readable table both calls would succeed at once or go on to a request. Expecting the
    // load failure shows that a table that cannot be read is not taken for a domain without users.
    for (const Call& call : {Add("D-1", "u-1"), Remove("D-1", "u-1")}) {
        const uint32_t id = ++nextId_;
        call(*task_, id);
        ASSERT_EQ(signals_->For(id).size(), 1u);
        EXPECT_EQ(signals_->For(id)[0].notification().code, Notification::kLoadVisibleUsersFailed);
    }
}

// Follows a successful add from end to end. The update carries the complete list rather than the
// one new user, so leaving out an existing user would drop that user on the server.
TEST_F(OpTaskDomainUsersTest, AddedUserIsLookedUpSentWithTheWholeListAndStored) {
    // An accepted reply with null data is enough; the operation needs nothing from the update's
    // answer.
    server_.Route("POST", kUpdate, EnvelopeReply(QJsonValue::Null));
    // The sign-on server knows the user under another id.
    sso_.Route("GET", kGetUser,
               FakeReply::Json(SsoUserRoot(QStringLiteral(" u-9x "), QStringLiteral("dora"), QStringLiteral("Dora D"),
                                           QStringLiteral("ok "))));
    struct Case {
        const char* domain;
        QJsonArray list;
        std::vector<std::string> rows;
    };
    const QJsonObject dora = Json(R"({"authUserId":"u-9x","authUserName":"dora"})");
    // For D-1 the three seeded users go first and dora last. Bob is sent as u-2 with the name
    // bob@x, yet his row keeps its blanks and its empty name: the tidying is for the request only.
    // D-2 shows that a list may start out empty.
    const Case cases[] = {
        {"D-1",
         QJsonArray{Json(R"({"authUserId":"u-1","authUserName":"Ann"})"),
                    Json(R"({"authUserId":"u-2","authUserName":"bob@x"})"),
                    Json(R"({"authUserId":"u-3","authUserName":"Cy"})"), dora},
         {"ann@x|u-1|Ann", " bob@x | u-2 |", "cy@x|u-3|Cy", "Dora D|u-9x|dora"}},
        {"D-2", QJsonArray{dora}, {"Dora D|u-9x|dora"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        SeedDomains();
        // The log and both request records are cleared so that the exact counts below refer to
        // this case alone.
        log_->clear();
        server_.ClearRequests();
        sso_.ClearRequests();
        const uint32_t id = ++nextId_;
        Add(c.domain, " u-9 ")(*task_, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, "AddUserToDomainSuccess") << result.notification().code;
        EXPECT_EQ(result.args.value(1).toString(), QString::fromUtf8(c.domain));
        // The id returned by the sign-on server replaces the one the caller gave: u-9 is asked
        // for, u-9x is signalled, sent and stored.
        EXPECT_EQ(result.args.value(2).toString(), QStringLiteral("u-9x"));
        EXPECT_EQ(Rows(c.domain), c.rows);

        const auto lookups = sso_.RequestsTo(kGetUser);
        ASSERT_EQ(lookups.size(), 1);
        EXPECT_EQ(lookups[0].query.queryItemValue(QStringLiteral("userId")), QStringLiteral("u-9"));
        // The look-up is authorised with the access token of the executor's context, which the
        // fixture sets to token-1.
        EXPECT_EQ(lookups[0].Header("token"), QByteArray("token-1"));
        EXPECT_EQ(lookups[0].Header("accept"), QByteArray("application/json"));
        const auto updates = server_.RequestsTo(kUpdate);
        ASSERT_EQ(updates.size(), 1);
        ASSERT_TRUE(updates[0].json.has_value());
        // The extra parentheses keep the commas inside the braces from being read as macro
        // arguments.
        EXPECT_EQ(*updates[0].json,
                  (QJsonObject{{"domainCode", QString::fromUtf8(c.domain)}, {"visibleNames", c.list}}));

        // The look-up comes before the update, so it is record 0. The count is a lower bound
        // because other requests may be logged after it.
        const auto requestLog = log_->withMessage(QStringLiteral("http request"));
        ASSERT_GE(requestLog.size(), 1u);
        EXPECT_EQ(requestLog[0].field(QStringLiteral("endpoint")), kGetUser);
        // The log names the context's server here, although the request itself went to the sign-on
        // address.
        EXPECT_EQ(requestLog[0].field(QStringLiteral("server_url")), context_.server_url);
        EXPECT_EQ(requestLog[0].field(QStringLiteral("method")), QStringLiteral("GET"));
        EXPECT_EQ(requestLog[0].field(QStringLiteral("user_id")), QStringLiteral("u-9"));
    }
}

// A look-up that fails in any of these ways must stop the add before the update is posted, with
// one failed signal and one failure record.
TEST_F(OpTaskDomainUsersTest, FailedLookUpEndsTheOperationWithItsFailure) {
    SeedDomains();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Notification::NotificationCode code;
    };
    // The cases run in order and share sso_ and the endpoints, so each relies on what the one
    // before left behind. The 404 reply has a body with status ok, which shows that the HTTP
    // status is judged first.
    const Case cases[] = {
        {"HTTP 404", [&] { sso_.Route("GET", kGetUser, FakeReply::Raw(R"({"status":"ok"})", 404)); },
         Notification::kHttpResponseError},
        {"connection refused", [&] { SetServiceEndpoints(FakeHttpServer::RefusingUrl(), QString()); },
         Notification::kNetworkError},
        {"not JSON",
         [&] {
             // Undoes the refusing address set by the case before; without it this case and the
             // later ones would end in kNetworkError.
             SetServiceEndpoints(sso_.BaseUrl(), QString());
             sso_.Route("GET", kGetUser, FakeReply::Raw("<html>", 200, "text/html"));
         },
         Notification::kInvalidJson},
        {"status OK in capitals",
         [&] {
             // The status is compared by letter case after trimming: "ok " was accepted in the
             // test above, "OK" is not.
             sso_.Route("GET", kGetUser,
                        FakeReply::Json(SsoUserRoot(QStringLiteral("u-9"), QStringLiteral("dora"), QStringLiteral("D"),
                                                    QStringLiteral("OK"))));
         },
         Notification::kAddUserToDomainInvalidUserInfo},
        {"blank display name",
         [&] {
             // The status is left at the helper's default, so the blank display name is the only
             // thing that can make this user invalid.
             sso_.Route(
                 "GET", kGetUser,
                 FakeReply::Json(SsoUserRoot(QStringLiteral("u-9"), QStringLiteral("dora"), QStringLiteral(" "))));
         },
         Notification::kAddUserToDomainInvalidUserInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        log_->clear();
        const uint32_t id = ++nextId_;
        Add("D-1", "u-9")(*task_, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, "AddUserToDomainFailed");
        // No other id was accepted from the server, so the signal carries the trimmed id the
        // caller gave.
        EXPECT_EQ(result.args.value(2).toString(), QStringLiteral("u-9"));
        EXPECT_EQ(result.notification().code, c.code);
        if (c.code == Notification::kHttpResponseError) {
            EXPECT_EQ(result.notification().params.value(QStringLiteral("status_code")).toInt(), 404);
        }
        const auto failures = Failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].field(QStringLiteral("operation")), QStringLiteral("AddUserToDomain"));
        EXPECT_EQ(failures[0].field(QStringLiteral("domain_code")), QStringLiteral("D-1"));
        EXPECT_EQ(failures[0].field(QStringLiteral("user_id")), QStringLiteral("u-9"));
        EXPECT_EQ(failures[0].field(QStringLiteral("code")).toInt(), c.code);
    }
    // Checked once for all the cases: none may have posted an update or changed a row, which is
    // also why the domains are seeded only once.
    EXPECT_TRUE(server_.RequestsTo(kUpdate).isEmpty());
    EXPECT_EQ(Rows("D-1"), kSeededD1);
}

// Removal matches on the trimmed user id and takes out every row with that id, both from the list
// sent and from the table.
TEST_F(OpTaskDomainUsersTest, RemovedUserLeavesTheListAndEveryRowOfTheUser) {
    server_.Route("POST", kUpdate, EnvelopeReply(QJsonValue::Null));
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* user;
        QJsonArray list;
        std::vector<std::string> rows;
    };
    // In the first case "u-2" matches the stored " u-2 ". In the second u-1 has two rows, ann@x
    // and ann2@x, and both go. In the last the list becomes empty and is still sent, as an empty
    // array.
    const Case cases[] = {
        {"a user stored with blanks",
         [] {},
         "u-2",
         QJsonArray{Json(R"({"authUserId":"u-1","authUserName":"Ann"})"),
                    Json(R"({"authUserId":"u-3","authUserName":"Cy"})")},
         {"ann@x|u-1|Ann", "cy@x|u-3|Cy"}},
        {"a user listed twice",
         [&] {
             Sql("INSERT INTO visible_user (domain_code, account, auth_user_id, auth_user_name) "
                 "VALUES ('D-1', 'ann2@x', 'u-1', 'Ann 2')");
         },
         "u-1",
         QJsonArray{Json(R"({"authUserId":"u-2","authUserName":"bob@x"})"),
                    Json(R"({"authUserId":"u-3","authUserName":"Cy"})")},
         {" bob@x | u-2 |", "cy@x|u-3|Cy"}},
        {"the only user left",
         [&] { Sql("DELETE FROM visible_user WHERE auth_user_id <> 'u-3'"); },
         "u-3",
         QJsonArray(),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeedDomains();
        // Runs after the seeding, which would otherwise wipe the rows the case adds or bring back
        // those it deletes.
        c.arrange();
        server_.ClearRequests();
        const uint32_t id = ++nextId_;
        Remove(" D-1 ", c.user)(*task_, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, "RemoveUserFromDomainSuccess") << result.notification().code;
        EXPECT_EQ(result.args.value(1).toString(), QStringLiteral("D-1"));
        EXPECT_EQ(result.args.value(2).toString(), QString::fromUtf8(c.user));
        EXPECT_EQ(Rows("D-1"), c.rows);
        const auto updates = server_.RequestsTo(kUpdate);
        ASSERT_EQ(updates.size(), 1);
        ASSERT_TRUE(updates[0].json.has_value());
        EXPECT_EQ(*updates[0].json, (QJsonObject{{"domainCode", "D-1"}, {"visibleNames", c.list}}));
    }
    // A removal works from the local rows alone and never asks the sign-on server, even for a user
    // with an odd stored id.
    EXPECT_EQ(sso_.RequestCount(), 0);
}

// Covers the two stages after the look-up: the server may refuse the list, or accept it and the
// local write then fails.
TEST_F(OpTaskDomainUsersTest, UpdateRefusedOrLocalWriteFailed) {
    sso_.Route("GET", kGetUser,
               FakeReply::Json(SsoUserRoot(QStringLiteral("u-9x"), QStringLiteral("dora"), QStringLiteral("Dora D"))));
    struct Case {
        const char* what;
        Call call;
        const char* signal;
        // A failed add names u-9x here although u-9 was asked for, because the look-up had already
        // succeeded when the later step failed.
        QString signalledUser;
        FakeReply reply;
        const char* refusedEvent;  // a local write refused, or none
        Notification::NotificationCode code;
    };
    // A reply envelope that reports failure gives kFailedResultCode, while a bare 503 gives
    // kHttpResponseError. The last two cases are accepted by the server and fail on the INSERT or
    // the DELETE of the row.
    const Case cases[] = {
        {"add refused by the server", Add("D-1", "u-9"), "AddUserToDomainFailed", QStringLiteral("u-9x"),
         EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("no")), nullptr,
         Notification::kFailedResultCode},
        {"remove refused by the server", Remove("D-1", "u-1"), "RemoveUserFromDomainFailed", QStringLiteral("u-1"),
         FakeReply::Raw("", 503), nullptr, Notification::kHttpResponseError},
        {"add accepted, row refused", Add("D-1", "u-9"), "AddUserToDomainFailed", QStringLiteral("u-9x"),
         EnvelopeReply(QJsonValue::Null), "INSERT", Notification::kSaveVisibleUsersFailed},
        {"remove accepted, delete refused", Remove("D-1", "u-1"), "RemoveUserFromDomainFailed", QStringLiteral("u-1"),
         EnvelopeReply(QJsonValue::Null), "DELETE", Notification::kDeleteVisibleUserFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeedDomains();
        log_->clear();
        server_.Route("POST", kUpdate, c.reply);
        // Installed after the seeding, whose own DELETE and INSERT on this table would otherwise
        // be aborted by the trigger.
        if (c.refusedEvent) RefuseOn("visible_user", c.refusedEvent);
        const uint32_t id = ++nextId_;
        c.call(*task_, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, c.signal);
        EXPECT_EQ(result.args.value(2).toString(), c.signalledUser);
        EXPECT_EQ(result.notification().code, c.code);
        // The rows stay as seeded in all four cases: the table is written only after the server
        // accepts, and a refused write leaves nothing partial.
        EXPECT_EQ(Rows("D-1"), kSeededD1);
        const auto failures = Failures();
        if (c.refusedEvent) {
            // The server accepted: the local failure is signalled alone.
            EXPECT_TRUE(failures.empty());
            // The name is the one RefuseOn builds, for example refuse_visible_user_INSERT. The
            // trigger has to go before the next case seeds the table.
            Sql(std::string("DROP TRIGGER refuse_visible_user_") + c.refusedEvent);
        } else {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].field(QStringLiteral("domain_code")), QStringLiteral("D-1"));
            EXPECT_EQ(failures[0].field(QStringLiteral("user_id")), c.signalledUser);
            EXPECT_EQ(failures[0].field(QStringLiteral("code")).toInt(), c.code);
        }
    }
}

}  // namespace
