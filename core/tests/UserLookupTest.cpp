/*
 * Tests the blocking user look-up in two layers. The parser is first fed JSON objects directly, to
 * settle which replies count as a user; then the whole call runs against a fake sign-on server,
 * where the tests check the request sent, the returned value and the log. Callers get only a value
 * or nothing, so the kind of failure is told apart by its log message: network error, invalid
 * response or timeout. The service address and the environment override are process-wide state,
 * which the fixture sets before and clears after a test.
 */
#include "api/readers/UserLookup.h"

#include "LogCapture.h"
#include "api/HttpApi.h"
#include "cdrc/ServiceEndpoints.h"

#include "cdrc/ReplyGuards.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using cdrc::LookupUserSync;
using cdrc::ParseUserLookupInfo;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::SsoUserRoot;
using cdrc::testsupport::TempDir;

namespace {

const QString kGetUser = QStringLiteral("/api/get-user");

// ---------------------------------------------------------------------------
// The parser on its own.

struct ParseCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    const char* json;
    // True also promises the values u-1, alice and Alice A after trimming, since the test compares
    // with these fixed texts.
    bool present;
};

class ParseUserLookupInfoTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUserLookupInfoTest, AcceptsOnlyOkWithThreeNonBlankTexts) {
    const ParseCase& c = GetParam();
    // Text that is no JSON object turns into an empty object here, so the parser is only ever
    // given an object.
    const auto info = ParseUserLookupInfo(QJsonDocument::fromJson(c.json).object());
    ASSERT_EQ(info.has_value(), c.present);
    if (c.present) {
        EXPECT_EQ(info->authUserId, QStringLiteral("u-1"));
        EXPECT_EQ(info->authUserName, QStringLiteral("alice"));
        EXPECT_EQ(info->account, QStringLiteral("Alice A"));
    }
}

// The first case has an extra member "x", which is ignored. In the second, " ok\n" is trimmed to
// "ok" before it is compared, while "OK" is refused because case counts. The other refused replies
// each have one thing wrong, so a failing case points at one rule.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseUserLookupInfoTest,
    ::testing::Values(
        ParseCase{"Ok", R"({"status":"ok","data":{"id":"u-1","name":"alice","displayName":"Alice A","x":1}})", true},
        ParseCase{"TrimmedEverywhere",
                  R"({"status":" ok\n","data":{"id":" u-1 ","name":"\talice","displayName":" Alice A "}})", true},
        ParseCase{"StatusUpperCase", R"({"status":"OK","data":{"id":"u-1","name":"alice","displayName":"A"}})", false},
        ParseCase{"StatusMissing", R"({"data":{"id":"u-1","name":"alice","displayName":"A"}})", false},
        ParseCase{"DataNotAnObject", R"({"status":"ok","data":["u-1","alice","A"]})", false},
        ParseCase{"NameIsANumber", R"({"status":"ok","data":{"id":"u-1","name":7,"displayName":"A"}})", false},
        ParseCase{"IdIsNull", R"({"status":"ok","data":{"id":null,"name":"alice","displayName":"A"}})", false},
        ParseCase{"DisplayNameMissing", R"({"status":"ok","data":{"id":"u-1","name":"alice"}})", false},
        ParseCase{"DisplayNameBlank", R"({"status":"ok","data":{"id":"u-1","name":"alice","displayName":"  "}})",
                  false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The blocking look-up against a fake sign-on server.

class UserLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable takes precedence over the configured address, so a value inherited from the
        // shell would send the look-ups to another server.
        qunsetenv("QV_TEST_SSO_SERVICE_URL");
        // Path and query of the configured address are replaced.
        cdrc::SetServiceEndpoints(server_.BaseUrl() + QStringLiteral("/sso/base?tenant=1"), QString());
    }
    // Runs after a failed assertion too, so the override set by one test can't leak into the next.
    void TearDown() override {
        cdrc::SetServiceEndpoints(QString(), QString());
        qunsetenv("QV_TEST_SSO_SERVICE_URL");
    }

    // Matches by the message text; the tests use it to show that one message came and the others
    // did not.
    int Count(const QString& message) const { return static_cast<int>(log_.withMessage(message).size()); }

    TempDir dir_;
    // Needs dir_ for its path and is therefore declared after it.
    cdrc::coretest::LogCapture log_{dir_.filePath(QStringLiteral("cdrc-core.log"))};
    FakeHttpServer server_;
};

TEST_F(UserLookupTest, SendsOneGetAndReturnsTheTrimmedFields) {
    server_.Route(
        "GET", kGetUser,
        FakeReply::Json(SsoUserRoot(QStringLiteral(" u-1 "), QStringLiteral("alice "), QStringLiteral(" Alice A"))));
    // Characters that break if the id is encoded carelessly: the ampersand would start a second
    // parameter, the plus could turn into a blank, and %41 could be decoded to A. The last letter
    // checks text beyond ASCII.
    const QString userId = QStringLiteral("a+b&c=d%41 \u00e9");

    const auto info = LookupUserSync(userId, QStringLiteral("  tok-9 "), 10000);

    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->authUserId, QStringLiteral("u-1"));
    EXPECT_EQ(info->authUserName, QStringLiteral("alice"));
    EXPECT_EQ(info->account, QStringLiteral("Alice A"));

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kGetUser);
    const auto items = requests[0].query.queryItems(QUrl::FullyDecoded);
    ASSERT_EQ(items.size(), 1) << "the configured query is dropped";
    EXPECT_EQ(items[0].first, QStringLiteral("userId"));
    EXPECT_EQ(items[0].second, userId) << "the id reaches the server unchanged";
    EXPECT_EQ(requests[0].Header("accept"), "application/json");
    EXPECT_EQ(requests[0].Header("token"), "tok-9");

    EXPECT_EQ(Count(QStringLiteral("get-user request")), 1);
    const auto response = log_.withMessage(QStringLiteral("get-user response"));
    ASSERT_EQ(response.size(), 1u);
    EXPECT_EQ(response[0].field(QStringLiteral("auth_user_id")), QStringLiteral("u-1"));
    EXPECT_EQ(response[0].field(QStringLiteral("account")), QStringLiteral("Alice A"));
    // The whole file is searched, not just the two messages above, so the token may not turn up in
    // another field or line either.
    const QString logText = QString::fromUtf8(cdrc::testsupport::ReadFile(dir_.filePath("cdrc-core.log")));
    EXPECT_FALSE(logText.contains(QStringLiteral("tok-9"))) << "the token is never logged";
}

// The access token is the sign-in reply's: one that would end the "token"
// header and start another goes out as a missing token does, as nothing.
TEST_F(UserLookupTest, TokenThatIsNoHeaderValueIsSentAsAMissingOne) {
    server_.Route("GET", kGetUser,
                  FakeReply::Json(SsoUserRoot(QStringLiteral("u-1"), QStringLiteral("alice"), QStringLiteral("A"))));
    // Line breaks and a NUL, an inner blank that trimming can't remove, and a letter outside
    // ASCII: each makes the token unfit as a header value. It is dropped as a whole, not cut at
    // the bad character.
    const QString tokens[] = {
        QStringLiteral("tok-9\r\nX-Injected: yes"),
        QStringLiteral("tok-9\nX-Injected: yes"),
        QStringLiteral("tok-9") + QChar(0) + QStringLiteral("X-Injected: yes"),
        QStringLiteral("tok 9"),
        QString::fromUtf16(u"tok-\u00e9"),
    };
    for (const QString& token : tokens) {
        SCOPED_TRACE(token.toStdString());
        server_.ClearRequests();
        // Looks at the request as built, before the network code has had a chance to drop or
        // change the header; the checks below look at what the server received.
        EXPECT_EQ(cdrc::MakeGetUserRequest(server_.BaseUrl(), QStringLiteral("u-1"), token).rawHeader("token"),
                  QByteArray());
        // The returned user is of no interest here, only the headers of the one request.
        LookupUserSync(QStringLiteral("u-1"), token, 10000);
        const auto requests = server_.Requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_TRUE(requests[0].Header("token").isEmpty()) << requests[0].Header("token").toStdString();
        // Names and values are both searched, as the injected text could show up as a header of
        // its own or as part of another one.
        for (const auto& [name, value] : requests[0].headers) {
            EXPECT_FALSE(name.contains("Injected") || value.contains("Injected")) << name.toStdString();
        }
    }
}

// The reply is held as a function so that it is built when the test runs, not while the parameter
// table is set up. The warning is the one log message expected, spelled exactly as it is logged.
struct FailureCase {
    const char* name;
    std::function<FakeReply()> reply;
    const char* warning;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it, the struct
// would appear as a dump of its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter interface to the existing fixture. TestWithParam would bring in a second
// ::testing::Test base beside the one from UserLookupTest.
class UserLookupFailureTest : public UserLookupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UserLookupFailureTest, GivesNothingAndOneWarning) {
    const FailureCase& c = GetParam();
    server_.Route("GET", kGetUser, c.reply());

    const auto info = LookupUserSync(QStringLiteral("u-1"), QStringLiteral("tok"), 10000);

    EXPECT_FALSE(info.has_value());
    EXPECT_EQ(server_.RequestCount(), 1);
    // The expected message must come exactly once and the other two not at all, so a failure
    // reported under two headings is caught.
    for (const char* warning : {"get-user network error", "get-user invalid response", "get-user timeout"}) {
        EXPECT_EQ(Count(QString::fromUtf8(warning)), qstrcmp(warning, c.warning) == 0 ? 1 : 0) << warning;
    }
    EXPECT_EQ(Count(QStringLiteral("get-user response")), 0);
}

// An oversized reply counts as an invalid response here, not as a network error. The HTTP 500 case
// has a well-formed body, so its network error can come only from the status.
INSTANTIATE_TEST_SUITE_P(
    Replies, UserLookupFailureTest,
    ::testing::Values(
        FailureCase{"StatusUpperCase",
                    [] { return FakeReply::Json(SsoUserRoot("u-1", "alice", "A", QStringLiteral("OK"))); },
                    "get-user invalid response"},
        FailureCase{"NameIsANumber",
                    [] { return FakeReply::Raw(R"({"status":"ok","data":{"id":"u-1","name":3,"displayName":"A"}})"); },
                    "get-user invalid response"},
        FailureCase{"DisplayNameBlank", [] { return FakeReply::Json(SsoUserRoot("u-1", "alice", "   ")); },
                    "get-user invalid response"},
        FailureCase{"NotJson", [] { return FakeReply::Raw("<html>login</html>", 200, "text/html"); },
                    "get-user invalid response"},
        FailureCase{"JsonArray", [] { return FakeReply::Raw("[]"); }, "get-user invalid response"},
        FailureCase{"AnnouncedOverTheLimit",
                    [] { return FakeReply::Generated(cdrc::net::kMaxReplyBytes + 1, true, 20ms); },
                    "get-user invalid response"},
        FailureCase{"StreamedOverTheLimit",
                    [] {
                        // Twice the limit without an announced length, so only counting the
                        // arriving bytes can stop it. At a 10 MiB limit, the 20 MiB make 80 pieces
                        // of 256 KiB, and the limit is reached after the first 40.
                        FakeReply reply = FakeReply::Generated(cdrc::net::kMaxReplyBytes * 2, false, 5ms);
                        reply.pieceBytes = 256 * 1024;
                        return reply;
                    },
                    "get-user invalid response"},
        FailureCase{"HttpError", [] { return FakeReply::Json(SsoUserRoot("u-1", "alice", "A"), 500); },
                    "get-user network error"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A short limit ends the wait on its own timer, whether or not a loaded
// machine got the request to the server by then: nothing but the time-out
// is reported.
TEST_F(UserLookupTest, SilentServerEndsAtTheLimit) {
    server_.Route("GET", kGetUser, FakeReply::Silent());

    const auto info = LookupUserSync(QStringLiteral("u-1"), QStringLiteral("tok"), 300);

    EXPECT_FALSE(info.has_value());
    EXPECT_LE(server_.RequestCount(), 1);
    const auto timeouts = log_.withMessage(QStringLiteral("get-user timeout"));
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0].field(QStringLiteral("timeout_ms")), QStringLiteral("300"));
    EXPECT_EQ(Count(QStringLiteral("get-user invalid response")), 0);
    EXPECT_EQ(Count(QStringLiteral("get-user network error")), 0);
    EXPECT_EQ(Count(QStringLiteral("get-user response")), 0);
}

// The same end, reached once the server holds the request: the wait is ended
// as the limit ends it (a limit no loaded machine reaches first), the one
// request is given up, not left open, and the time-out names the limit.
TEST_F(UserLookupTest, SilentServerIsAskedOnceAndGivenUpAtTheEndOfTheWait) {
    server_.Route("GET", kGetUser, FakeReply::Silent());
    int waits = 0;
    // Stands in for the look-up's own wait and is handed its event loop. It quits the loop as soon
    // as the server has the request; since no reply has come by then, the look-up takes the return
    // for a time-out.
    const cdrc::LookupWait endOnceAsked = [&](QEventLoop& loop) {
        ++waits;
        // Lives on the stack, so polling stops when the wait returns and the captured loop is no
        // longer used.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (server_.RequestCount() > 0) {
                loop.quit();
            }
        });
        poll.start(10);
        loop.exec();
    };

    // The limit is two minutes, but the wait above ends the call much sooner; the logged
    // timeout_ms still has to be the limit passed in, not the time spent.
    const auto info = LookupUserSync(QStringLiteral("u-1"), QStringLiteral("tok"), 120000, endOnceAsked);

    EXPECT_EQ(waits, 1);
    EXPECT_FALSE(info.has_value());
    EXPECT_EQ(server_.RequestCount(), 1);
    const auto timeouts = log_.withMessage(QStringLiteral("get-user timeout"));
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0].field(QStringLiteral("timeout_ms")), QStringLiteral("120000"));
    EXPECT_EQ(Count(QStringLiteral("get-user invalid response")), 0);
    EXPECT_EQ(Count(QStringLiteral("get-user network error")), 0);
    // No event loop runs after the call has returned, so deletions put off with deleteLater are
    // carried out by hand. Without this the request could stay open and the wait below would fail.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(server_.WaitForReplyEnd(0)) << "the request was left open";
    EXPECT_TRUE(server_.Requests().value(0).clientClosedEarly);
}

TEST_F(UserLookupTest, EnvironmentOverrideChoosesTheServer) {
    FakeHttpServer other;
    other.Route("GET", kGetUser, FakeReply::Json(SsoUserRoot("u-2", "bob", "Bob")));
    // The outer blanks check that the address is trimmed before it is used.
    qputenv("QV_TEST_SSO_SERVICE_URL", (" " + other.BaseUrl() + " ").toUtf8());

    const auto info = LookupUserSync(QStringLiteral("u-2"), QStringLiteral("tok"), 10000);

    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->authUserName, QStringLiteral("bob"));
    // The configured server stays untouched: the override replaces it and is not merely tried
    // first.
    EXPECT_EQ(server_.RequestCount(), 0);
    EXPECT_EQ(other.RequestCount(), 1);
}

TEST_F(UserLookupTest, NoAddressGivesNothing) {
    // Undoes the address from SetUp, and the override is unset, so there is nowhere to send a
    // request. This is reported as a network error.
    cdrc::SetServiceEndpoints(QString(), QString());

    const auto info = LookupUserSync(QStringLiteral("u-1"), QStringLiteral("tok"), 10000);

    EXPECT_FALSE(info.has_value());
    EXPECT_EQ(Count(QStringLiteral("get-user network error")), 1);
}

}  // namespace
