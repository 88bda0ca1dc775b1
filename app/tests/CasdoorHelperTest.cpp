/*
 * Drives the sign-on helper through its public calls and reads the results from its signals, while
 * a fake HTTP server plays both the login service and the sign-on server. A sign-in takes a fresh
 * authorisation URL, hands a code back with that URL's state, posts the code to the login callback
 * and, when the token's claims are incomplete, asks the account interface as well. A user search
 * needs such a sign-in first. Replies are either the fake's own answers or ones queued by a test,
 * and the signal spies collect what the helper emits. The last part repeats the three kinds of
 * request against a reply that does not end, to check the size cap.
 */
#include "shell/CasdoorHelper.h"
#include "shell/LanguageManager.h"
#include "shell/ShellRequests.h"

#include "cdrc/ReplyGuards.h"

#include "QtLogCapture.h"
#include "SignOnTestSettings.h"

#include "cdrc/testsupport/FakeHttpProxy.h"
#include "cdrc/testsupport/FakeShellServices.h"
#include "cdrc/testsupport/HeldLoopFlood.h"
#include "cdrc/testsupport/Http2Offer.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/TestTls.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeHttpProxy;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::FakeShellServices;
using cdrc::testsupport::FakeSsoUser;
using cdrc::testsupport::ScopedTrustedCa;
using cdrc::testsupport::TestCertificateAuthority;
using cdrc::testsupport::WaitUntil;

namespace {

// The login callback is requested under settings.apiBaseUrl and the user search under
// settings.endpoint. With the fixture's settings all three paths reach the same fake, so its
// request list shows the whole exchange in order; some tests point the two addresses at different
// servers.
const QString kLogin = QStringLiteral("/api/user/login/callback");
const QString kAccount = QStringLiteral("/api/get-account");
const QString kGetUser = QStringLiteral("/api/get-user");

// Has a value in each field, so that comparing a sign-in with LoginInfo() checks every entry of
// the map against real text.
FakeSsoUser Alice() {
    return FakeSsoUser{
        QStringLiteral("acme"),           QStringLiteral("alice"),           QStringLiteral("u-1001"),
        QStringLiteral("Alice A."),       QStringLiteral("https://a/x.png"), QStringLiteral("+86 555 0100"),
        QStringLiteral("alice@acme.test")};
}

// Shares Alice's organisation "acme", which is what lets a search made as Alice find him. A search
// result needs only id, name and display name, so the remaining fields stay unset.
FakeSsoUser Bob() {
    return FakeSsoUser{QStringLiteral("acme"),
                       QStringLiteral("bob"),
                       QStringLiteral("u-2002"),
                       QStringLiteral("Bob B."),
                       QString(),
                       QString(),
                       QString()};
}

// The complete map that loginSuccess is expected to carry. Tests compare it with ==, so a key
// added to or dropped from the helper's signal fails them until this function is changed too.
QVariantMap LoginInfo(const QString& token, const QString& idToken, const FakeSsoUser& user) {
    return QVariantMap{{QStringLiteral("token"), token},
                       {QStringLiteral("idToken"), idToken},
                       {QStringLiteral("userName"), user.name},
                       {QStringLiteral("authUserId"), user.id},
                       {QStringLiteral("displayName"), user.displayName},
                       {QStringLiteral("avatar"), user.avatar},
                       {QStringLiteral("phone"), user.phone},
                       {QStringLiteral("email"), user.email}};
}

FakeReply LoginReply(const QJsonObject& data, int resultCode = 200) { return EnvelopeReply(data, resultCode); }

// What the spies held when a wait ended. Both members can be set at once when one helper has seen
// a failure and a success, and both are empty when the wait ran out.
struct Outcome {
    std::optional<QVariantMap> user;
    std::optional<QString> failure;
};

// Owns one fake service and one helper with its spies. The helper can be replaced in the middle of
// a test, while the fake and its recorded requests live on until the test ends, so a loop that
// counts requests per row has to clear them itself.
class CasdoorHelperTest : public ::testing::Test {
protected:
    SignOnSettings Settings() const { return SignOnSettingsFor(services_.BaseUrl()); }

    // Starts over with a helper that has no sign-in, no pending state and no used codes. The spies
    // are rebuilt with it because each is tied to one sender object; their counts therefore
    // restart at zero, and a spy that a test made itself on the former helper hears nothing more.
    void MakeHelper(const SignOnSettings& settings) {
        helper_ = std::make_unique<CasdoorHelper>(settings);
        success_ = std::make_unique<QSignalSpy>(helper_.get(), &CasdoorHelper::loginSuccess);
        failure_ = std::make_unique<QSignalSpy>(helper_.get(), &CasdoorHelper::loginFailed);
        searchOk_ = std::make_unique<QSignalSpy>(helper_.get(), &CasdoorHelper::userSearchCompleted);
        searchFailed_ = std::make_unique<QSignalSpy>(helper_.get(), &CasdoorHelper::userSearchFailed);
    }

    void SetUp() override { MakeHelper(Settings()); }
    // Replies and connections go with deferred deletion; let it run before the server goes.
    void TearDown() override {
        helper_.reset();
        cdrc::testsupport::SpinEventLoop(50ms);
        // Qt holds back a deferred deletion until control returns to the loop level that requested
        // it, so turning the loop by hand may leave such objects alive. Sending the events
        // explicitly destroys them here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Counts since the last MakeHelper() or clear() of a spy, not since the last sign-in.
    int Outcomes() const { return static_cast<int>(success_->size() + failure_->size()); }

    // Hands `code` in with the state of a fresh authorisation URL and waits for the outcome.
    Outcome SignIn(const QString& code) {
        // Counted before the code is handed in, because a refusal is emitted inside
        // handleAuthCode() itself. Read afterwards, the count would already include it and the
        // wait would look for one outcome too many.
        const int before = Outcomes();
        helper_->getSigninUrl();
        helper_->handleAuthCode(code, helper_->getStateValue());
        return WaitOutcome(before + 1);
    }

    // Takes the total number of outcomes to wait for, not how many more: after one earlier
    // failure, the next outcome needs a count of 2. The last entry of each spy is then read
    // separately, so an older failure still shows up beside a newer success. A wait that runs out
    // marks the test as failed but returns all the same, with whatever is there.
    Outcome WaitOutcome(int count = 1) {
        EXPECT_TRUE(WaitUntil([&] { return Outcomes() >= count; }));
        Outcome outcome;
        if (!success_->isEmpty()) {
            outcome.user = success_->last().at(0).toMap();
        }
        if (!failure_->isEmpty()) {
            outcome.failure = failure_->last().at(0).toString();
        }
        return outcome;
    }

    // Returns the token the fake issued, for comparison with later Authorization headers. The code
    // is fixed and a helper exchanges a code once, so this serves one call per helper. It checks
    // with EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    QString SignedInAsAlice() {
        FakeSsoUser alice = Alice();
        services_.AddUser(alice);
        const QString token = services_.IssueCode(QStringLiteral("code-alice"), alice);
        const Outcome outcome = SignIn(QStringLiteral("code-alice"));
        EXPECT_TRUE(outcome.user.has_value());
        return token;
    }

    // Declaration order matters. The authority is trusted before the fake server and the helper
    // come into being and stays trusted until after both are gone, and the spies are destroyed
    // before the helper they watch.
    ScopedTrustedCa trust_{TestCertificateAuthority::Shared().Certificate()};
    FakeShellServices services_;
    std::unique_ptr<CasdoorHelper> helper_;
    std::unique_ptr<QSignalSpy> success_, failure_, searchOk_, searchFailed_;
};

TEST_F(CasdoorHelperTest, SigninUrlNamesClientAndRedirectAndEachCallReplacesTheState) {
    const QUrl url(helper_->getSigninUrl());
    EXPECT_EQ(url.path(), QStringLiteral("/login/oauth/authorize"));
    EXPECT_EQ(url.host(), QStringLiteral("127.0.0.1"));
    // Fully decoded, so that the redirect address can be compared in its plain form. The items
    // come back in the order of the URL, which makes the checks below pin the order of the
    // parameters as well as their values.
    const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    // Fatal, since the lines below index items 0 to 4.
    ASSERT_EQ(items.size(), 5);
    EXPECT_EQ(items[0], std::make_pair(QStringLiteral("client_id"), QStringLiteral("8ed4f27f34105a5ec145")));
    EXPECT_EQ(items[1], std::make_pair(QStringLiteral("response_type"), QStringLiteral("code")));
    EXPECT_EQ(items[2], std::make_pair(QStringLiteral("redirect_uri"), QStringLiteral("https://127.0.0.1/callback/")));
    EXPECT_EQ(items[3], std::make_pair(QStringLiteral("scope"), QStringLiteral("read")));
    EXPECT_EQ(items[4].first, QStringLiteral("state"));
    const QString state = items[4].second;
    EXPECT_EQ(state, helper_->getStateValue());
    // Thirteen digits, a hyphen, then lower-case hexadecimal groups of 8, 4, 4, 4 and 12: 50
    // characters in all.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d{13}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
            .match(state)
            .hasMatch())
        << state.toStdString();

    helper_->getSigninUrl();
    EXPECT_NE(helper_->getStateValue(), state);
    // The state of the first URL is no longer valid.
    helper_->handleAuthCode(QStringLiteral("code"), state);
    // No wait is needed: a state that does not match is refused within the call, before any
    // request is made.
    ASSERT_EQ(failure_->size(), 1);
    EXPECT_EQ(failure_->at(0).at(0).toString(), QStringLiteral("Login state verification failed, please try again"));
}

TEST_F(CasdoorHelperTest, CompleteClaimsSignInWithoutAccountFetchAndEnableSearch) {
    FakeSsoUser alice = Alice();
    services_.AddUser(alice);
    services_.AddUser(Bob());
    const QString token = services_.IssueCode(QStringLiteral("code-1"), alice);

    helper_->getSigninUrl();
    const QString state = helper_->getStateValue();
    // The blanks around code and state are deliberate. The sign-in must still match the pending
    // state, and the request body checked below must carry both values without them.
    helper_->handleAuthCode(QStringLiteral("  code-1 "), QStringLiteral(" ") + state);
    const Outcome outcome = WaitOutcome();
    ASSERT_TRUE(outcome.user.has_value()) << outcome.failure.value_or(QString()).toStdString();
    // The whole map is compared. Its values come from the token's claims, as no other reply
    // supplied them, and the id token is the one the fake derives from the token by putting "id-"
    // in front.
    EXPECT_EQ(*outcome.user, LoginInfo(token, QStringLiteral("id-") + token, alice));
    // A successful exchange uses the state up; the next sign-in needs a new URL.
    EXPECT_TRUE(helper_->getStateValue().isEmpty());

    const auto requests = services_.Http().Requests();
    ASSERT_EQ(requests.size(), 1);  // the claims named the user: no account fetch
    const auto& login = requests[0];
    EXPECT_EQ(login.method, QByteArray("POST"));
    EXPECT_EQ(login.path, kLogin);
    EXPECT_EQ(login.Header("Accept"), QByteArray("application/json"));
    EXPECT_EQ(login.Header("Content-Type"), QByteArray("application/json"));
    ASSERT_TRUE(login.json.has_value());
    // Object equality allows no further key, so this fixes the full body: the redirect address
    // goes out under both spellings, and the state is repeated to the login service.
    EXPECT_EQ(*login.json, (QJsonObject{{QStringLiteral("code"), QStringLiteral("code-1")},
                                        {QStringLiteral("redirectUri"), QStringLiteral("https://127.0.0.1/callback/")},
                                        {QStringLiteral("redirect_uri"), QStringLiteral("https://127.0.0.1/callback/")},
                                        {QStringLiteral("state"), state}}));

    // Signed in: the organisation from the claims scopes the search.
    helper_->searchUser(QStringLiteral("bob"));
    // Waits for either signal, so that a failed search is reported at once by the check below
    // instead of after the full wait.
    ASSERT_TRUE(WaitUntil([&] { return !searchOk_->isEmpty() || !searchFailed_->isEmpty(); }));
    ASSERT_EQ(searchOk_->size(), 1);
    const auto search = services_.Http().RequestsTo(kGetUser);
    ASSERT_EQ(search.size(), 1);
    // The id joins organisation and user name with a slash: "acme" from Alice's sign-in and "bob"
    // from the search text.
    EXPECT_EQ(search[0].query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded), QStringLiteral("acme/bob"));
    EXPECT_EQ(search[0].Header("Authorization"), "Bearer " + token.toUtf8());
}

// The login callback's reply, read by the helper (the token is built per
// case; "@token@" in a body stands for it).
TEST_F(CasdoorHelperTest, LoginReplyTable) {
    const FakeSsoUser alice = Alice();
    // With name and id gone, "sub" is the one claim left that can name the user. The rows below
    // expect its part after the slash as both userName and authUserId, or all of it when there is
    // no slash.
    QJsonObject subOnly = alice.Claims();
    subOnly.remove(QStringLiteral("name"));
    subOnly.remove(QStringLiteral("id"));
    QJsonObject subWithoutSlash = subOnly;
    subWithoutSlash.insert(QStringLiteral("sub"), QStringLiteral("alice"));
    QJsonObject numericId = alice.Claims();
    numericId.insert(QStringLiteral("id"), 12345);
    const QString full = FakeShellServices::MakeJwt(alice.Claims());

    // A row without a failure text is expected to succeed, and then the four strings are compared.
    // In a row with a failure they stay empty and unused.
    struct Case {
        const char* name;
        QByteArray body;
        std::optional<QString> failure;  // nothing: success
        QString userName = {};
        QString authUserId = {};
        QString token = {};
        QString idToken = {};
    };
    auto envelope = [](const QJsonObject& root) { return QJsonDocument(root).toJson(QJsonDocument::Compact); };
    // Wraps the given fields as a successful reply. Rows about the result code itself build their
    // root object with envelope() instead.
    auto data = [&](const QJsonObject& d) {
        return envelope(QJsonObject{{QStringLiteral("resultCode"), 200}, {QStringLiteral("data"), d}});
    };
    const QString subToken = FakeShellServices::MakeJwt(subOnly);
    const QString plainSubToken = FakeShellServices::MakeJwt(subWithoutSlash);
    const QString numericToken = FakeShellServices::MakeJwt(numericId);
    // The rows also fix which field wins. An empty "token" is passed over for "accessToken", and
    // "idToken" goes before "id_token". For refusals, "resultDesc" counts as soon as it is
    // present: left empty, it leads to the general wording and not to "msg". A "resultCode" of 200
    // is accepted as a number or as text, and a missing one is a refusal.
    const QList<Case> cases = {
        {"token under access_token only", data({{"access_token", full}}), std::nullopt, "alice", "u-1001", full, ""},
        {"token under accessToken, id token under id_token",
         data({{"token", ""}, {"accessToken", full}, {"id_token", "idt"}}), std::nullopt, "alice", "u-1001", full,
         "idt"},
        {"idToken wins over id_token", data({{"token", full}, {"idToken", "a"}, {"id_token", "b"}}), std::nullopt,
         "alice", "u-1001", full, "a"},
        {"sub names the user after the first slash", data({{"token", subToken}}), std::nullopt, "alice", "alice",
         subToken, ""},
        {"sub without slash is used whole", data({{"token", plainSubToken}}), std::nullopt, "alice", "alice",
         plainSubToken, ""},
        {"numeric id claim in decimal", data({{"token", numericToken}}), std::nullopt, "alice", "12345", numericToken,
         ""},
        {"resultCode as text", envelope({{"resultCode", "200"}, {"data", QJsonObject{{"token", full}}}}), std::nullopt,
         "alice", "u-1001", full, ""},
        {"refusal with msg only", envelope({{"resultCode", 500}, {"msg", "code expired"}}), QString("code expired")},
        {"resultDesc wins even when empty", envelope({{"resultCode", 401}, {"resultDesc", ""}, {"msg", "other"}}),
         QString("Login failed")},
        {"refusal with error only", envelope({{"resultCode", 403}, {"error", "denied"}}), QString("denied")},
        {"refusal without any text", envelope({{"resultCode", 400}}), QString("Login failed")},
        {"no resultCode counts as refusal", envelope({{"resultDesc", "who are you"}}), QString("who are you")},
        {"not JSON", "<html>gateway</html>", QString("Server response error, please try again")},
        {"JSON array", "[1,2]", QString("Server response error, please try again")},
        {"no token in data", data({{"idToken", "x"}}), QString("Server response error, please try again")},
    };
    int codeNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new helper for each row keeps the outcome of the row before out of the spies, which
        // the check that no user came with a failure relies on.
        MakeHelper(Settings());
        services_.Http().Enqueue("POST", kLogin, FakeReply::Raw(c.body));
        const Outcome outcome = SignIn(QStringLiteral("table-code-%1").arg(++codeNumber));
        if (c.failure) {
            ASSERT_TRUE(outcome.failure.has_value());
            EXPECT_EQ(*outcome.failure, *c.failure);
            EXPECT_FALSE(outcome.user.has_value());
        } else {
            ASSERT_TRUE(outcome.user.has_value()) << outcome.failure.value_or(QString()).toStdString();
            EXPECT_EQ(outcome.user->value("userName").toString(), c.userName);
            EXPECT_EQ(outcome.user->value("authUserId").toString(), c.authUserId);
            EXPECT_EQ(outcome.user->value("token").toString(), c.token);
            EXPECT_EQ(outcome.user->value("idToken").toString(), c.idToken);
            // Not part of the table, because each successful token carries Alice's email among its
            // claims, whichever field the token arrived in.
            EXPECT_EQ(outcome.user->value("email").toString(), alice.email);
        }
    }
    // The tokens of the successful rows all keep their organisation and have some claim that names
    // the user, so none of them may cause an account request.
    EXPECT_TRUE(services_.Http().RequestsTo(kAccount).isEmpty());
}

// Claims that do not name the user and organisation send the helper to the
// account interface, with the token in the Authorization header only.
TEST_F(CasdoorHelperTest, IncompleteClaimsAskTheAccountInterface) {
    const FakeSsoUser alice = Alice();
    QJsonObject noOwner = alice.Claims();
    noOwner.remove(QStringLiteral("owner"));

    struct Case {
        const char* name;
        QJsonObject claims;                // empty: an opaque token without "."
        std::optional<FakeReply> account;  // nothing: the fake's own answer
        std::optional<QString> failure;
    };
    auto json = [](const QJsonObject& o) { return FakeReply::Json(o); };
    // An account record that is well formed apart from its id, so that the row using it reaches
    // the check for required fields and not an earlier one.
    QJsonObject missingId = alice.ToJson();
    missingId.remove(QStringLiteral("id"));
    const QList<Case> cases = {
        {"opaque token", {}, std::nullopt, std::nullopt},
        {"claims without owner", noOwner, std::nullopt, std::nullopt},
        {"status in capitals", noOwner, json({{"status", "OK"}, {"data", alice.ToJson()}}), std::nullopt},
        {"refused with msg", noOwner, json({{"status", "error"}, {"msg", "token revoked"}}), QString("token revoked")},
        {"refused without msg", noOwner, json({{"status", "error"}}), QString("Failed to get user info")},
        {"data not an object", noOwner, json({{"status", "ok"}, {"data", "alice"}}),
         QString("Failed to get user info")},
        {"not JSON", noOwner, FakeReply::Raw("oops"), QString("Failed to get user info")},
        {"required field missing", noOwner, json({{"status", "ok"}, {"data", missingId}}),
         QString("Failed to get user info: missing required fields")},
    };
    int codeNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeHelper(Settings());
        // The fake is shared by the rows, so its record is emptied for the check below to count
        // this row's account requests alone.
        services_.Http().ClearRequests();
        const QString code = QStringLiteral("account-code-%1").arg(++codeNumber);
        QString token;
        // This token is made up here and not issued by the fake, so both the login reply and the
        // account reply have to be queued for it.
        if (c.claims.isEmpty()) {
            token = QStringLiteral("opaque-token-%1").arg(codeNumber);
            services_.Http().Enqueue("POST", kLogin, LoginReply({{"token", token}}));
            services_.Http().Enqueue("GET", kAccount, json({{"status", "ok"}, {"data", alice.ToJson()}}));
        } else {
            // The claims of the row replace Alice's full set in the token, while the fake still
            // knows Alice as the user behind the code.
            token = services_.IssueCode(code, alice, c.claims);
        }
        if (c.account) {
            services_.Http().Enqueue("GET", kAccount, *c.account);
        }
        const Outcome outcome = SignIn(code);
        const auto account = services_.Http().RequestsTo(kAccount);
        ASSERT_EQ(account.size(), 1);
        EXPECT_EQ(account[0].Header("Authorization"), "Bearer " + token.toUtf8());
        // The token belongs in the header only; an empty query shows that it was not put into the
        // address as well.
        EXPECT_TRUE(account[0].query.isEmpty()) << account[0].target.toStdString();
        if (c.failure) {
            ASSERT_TRUE(outcome.failure.has_value());
            EXPECT_EQ(*outcome.failure, *c.failure);
        } else {
            ASSERT_TRUE(outcome.user.has_value()) << outcome.failure.value_or(QString()).toStdString();
            // The expected id token is copied from the outcome itself, so this comparison checks
            // every entry except that one. LoginReplyTable covers the id token.
            EXPECT_EQ(*outcome.user, LoginInfo(token, outcome.user->value("idToken").toString(), alice));
        }
    }
}

// The sign-in token goes into "Authorization: Bearer" to the sign-on server
// and into the "token" header of every REST request: one that would end that
// header and start another counts as no token at all.
TEST_F(CasdoorHelperTest, TokenThatIsNoHeaderValueFailsAsAMissingToken) {
    const QString fullClaims = FakeShellServices::MakeJwt(Alice().Claims());
    // Line breaks, a null character, an inner blank and a letter outside ASCII. The opaque ones
    // would otherwise lead to the account interface and those built on full claims could sign in
    // directly, so the refusal has to come before the two ways part.
    const QString tokens[] = {
        QStringLiteral("opaque\r\nX-Injected: yes"),
        QStringLiteral("opaque\nX-Injected: yes"),
        QStringLiteral("opaque") + QChar(0) + QStringLiteral("X-Injected: yes"),
        QStringLiteral("opaque token"),
        QString::fromUtf16(u"opaque\u00e9"),
        fullClaims + QStringLiteral("\r\nX-Injected: yes"),
        fullClaims + QStringLiteral(" x"),
    };
    int codeNumber = 0;
    for (const QString& token : tokens) {
        SCOPED_TRACE(token.toStdString());
        MakeHelper(Settings());
        services_.Http().ClearRequests();
        services_.Http().Enqueue("POST", kLogin, LoginReply({{"token", token}}));
        // Queued although no request for it is expected: a helper that went on with the token
        // would find a good account here and sign in, so the failure checked below cannot stem
        // from a missing account.
        services_.Http().Enqueue("GET", kAccount,
                                 FakeReply::Json(QJsonObject{{"status", "ok"}, {"data", Alice().ToJson()}}));
        const Outcome outcome = SignIn(QStringLiteral("header-code-%1").arg(++codeNumber));
        ASSERT_TRUE(outcome.failure.has_value());
        EXPECT_EQ(*outcome.failure, QStringLiteral("Server response error, please try again"));
        EXPECT_FALSE(outcome.user.has_value());
        for (const auto& request : services_.Http().Requests()) {
            EXPECT_FALSE(request.HasHeader("X-Injected")) << request.path.toStdString();
        }
        EXPECT_TRUE(services_.Http().RequestsTo(kAccount).isEmpty());
        // Nothing of it is kept for the user search either.
        helper_->searchUser(QStringLiteral("bob"));
        // Refused within the call, which is why the count can be read without waiting.
        EXPECT_EQ(searchFailed_->size(), 1);
        EXPECT_TRUE(services_.Http().RequestsTo(kGetUser).isEmpty());
    }
    // A token with blanks only around it is taken without them.
    MakeHelper(Settings());
    services_.Http().Enqueue("POST", kLogin, LoginReply({{"token", QStringLiteral(" ") + fullClaims + "\n"}}));
    const Outcome outcome = SignIn(QStringLiteral("header-code-trimmed"));
    ASSERT_TRUE(outcome.user.has_value()) << outcome.failure.value_or(QString()).toStdString();
    // Blanks at the ends are removed before the token is judged, so the leading blank and the
    // closing line break do no harm, while a blank inside makes the token unusable.
    EXPECT_EQ(outcome.user->value("token").toString(), fullClaims);
}

TEST_F(CasdoorHelperTest, StateRules) {
    const FakeSsoUser alice = Alice();
    // Known to the fake from the start, so the refusals that follow are due to the state or the
    // blank code and not to a code the server would reject.
    services_.IssueCode(QStringLiteral("c1"), alice);

    // No URL handed out yet.
    helper_->handleAuthCode(QStringLiteral("c1"), QStringLiteral("1-abc"));
    // The failures are not cleared in this test; the expected size grows by one with each refused
    // hand-over, up to five.
    ASSERT_EQ(failure_->size(), 1);
    EXPECT_EQ(failure_->last().at(0).toString(), QStringLiteral("Login state error, please try again"));

    // A blank code changes nothing: the pending state stays usable.
    helper_->getSigninUrl();
    const QString state = helper_->getStateValue();
    helper_->handleAuthCode(QStringLiteral("   "), state);
    ASSERT_EQ(failure_->size(), 2);
    EXPECT_EQ(failure_->last().at(0).toString(), QStringLiteral("Authorization code is empty"));
    // The blank code is noticed before the state is used up. In the other order, an empty callback
    // would cost the user the running sign-in.
    EXPECT_EQ(helper_->getStateValue(), state);

    // No state while one is pending: a mismatch, which consumes the pending state.
    helper_->handleAuthCode(QStringLiteral("c1"));
    ASSERT_EQ(failure_->size(), 3);
    EXPECT_EQ(failure_->last().at(0).toString(), QStringLiteral("Login state verification failed, please try again"));
    EXPECT_TRUE(helper_->getStateValue().isEmpty());
    // The right state now comes too late.
    helper_->handleAuthCode(QStringLiteral("c1"), state);
    ASSERT_EQ(failure_->size(), 4);
    EXPECT_EQ(failure_->last().at(0).toString(), QStringLiteral("Login state error, please try again"));

    // A wrong state stops the hand-over the same way.
    helper_->getSigninUrl();
    helper_->handleAuthCode(QStringLiteral("c1"), helper_->getStateValue() + QStringLiteral("x"));
    ASSERT_EQ(failure_->size(), 5);
    EXPECT_EQ(failure_->last().at(0).toString(), QStringLiteral("Login state verification failed, please try again"));
    EXPECT_TRUE(helper_->getStateValue().isEmpty());

    // The five refusals were all decided inside the helper, without asking the server.
    EXPECT_EQ(services_.Http().RequestCount(), 0);
    EXPECT_TRUE(success_->isEmpty());

    // A new URL and the right state: the code goes out.
    const Outcome outcome = SignIn(QStringLiteral("c1"));
    // "c1" was refused four times above and is still accepted now. A code counts as used only once
    // its exchange has started, not when it was handed in with a wrong state.
    EXPECT_TRUE(outcome.user.has_value());
}

// The redirect brought the sign-on server's error (or nothing at all) instead
// of a code: the sign-in ends at once with the server's description, else its
// error code; the log names the error code, on one line, and nothing else of
// the redirect. QML reaches the step through the meta-object, and so does the test.
TEST_F(CasdoorHelperTest, RedirectWithoutACodeEndsTheSignIn) {
    const QString noCode = QStringLiteral("The sign-on server returned no authorization code, please try again");
    // The text for the user and the text for the log are listed separately because they differ:
    // the user gets the description where there is one, the log names only the error code.
    const struct {
        const char* label;
        QString error;
        QString description;
        QString shown;
        QString logged;  // the log line's end
    } cases[] = {
        {"consent refused", "access_denied", "The user denied the request", "The user denied the request",
         "ended the sign-in with error \"access_denied\""},
        {"scope refused, no description", "invalid_scope", "", "invalid_scope",
         "ended the sign-in with error \"invalid_scope\""},
        {"blank description", " server_error ", "  ", "server_error", "ended the sign-in with error \"server_error\""},
        {"neither code nor error", "", "", noCode, "returned neither an authorization code nor an error"},
        {"error code that would forge a log line", "access_denied\n2030-01-01 [INFO] \"forged\"", "",
         "access_denied\n2030-01-01 [INFO] \"forged\"",
         "ended the sign-in with error \"access_denied?2030-01-01 [INFO] ?forged?\""},
    };
    for (const auto& c : cases) {
        QtLogCapture log;
        // The helper serves all rows, so the failure of the row before is removed to keep the
        // count at one.
        failure_->clear();
        helper_->getSigninUrl();
        // Call and object are on the same thread, so the method runs directly and its signal has
        // been emitted when this returns. The result is false if the method cannot be reached by
        // name.
        ASSERT_TRUE(QMetaObject::invokeMethod(helper_.get(), "handleAuthError", Q_ARG(QString, c.error),
                                              Q_ARG(QString, c.description)))
            << "handleAuthError is not invokable";
        ASSERT_EQ(failure_->size(), 1) << c.label;
        EXPECT_EQ(failure_->last().at(0).toString(), c.shown) << c.label;
        // The authorisation URL is used up: a code for its state is refused.
        EXPECT_TRUE(helper_->getStateValue().isEmpty()) << c.label;
        const QStringList lines = log.Lines();
        // The capture began before the URL was requested, so one line also means that handing out
        // the URL logs nothing.
        ASSERT_EQ(lines.size(), 1) << c.label << "\n" << log.Text().toStdString();
        EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[CasdoorHelper] sign-on server "))) << c.label;
        // In the last row the line break and both quotation marks of the error code each turn into
        // "?" in the log, which keeps the entry on one line and its quoting intact. The user still
        // gets the error code as it came.
        EXPECT_TRUE(lines.first().endsWith(c.logged)) << c.label << "\n" << lines.first().toStdString();
        // A blank description offers no text to look for, so those rows are left out.
        if (!c.description.trimmed().isEmpty()) {
            EXPECT_FALSE(lines.first().contains(c.description)) << c.label;
        }
    }
    EXPECT_TRUE(success_->isEmpty());
    EXPECT_EQ(services_.Http().RequestCount(), 0);
}

// A code already handed in (the sign-in link) is being exchanged: a late
// refusal from the web view does not end that exchange.
TEST_F(CasdoorHelperTest, RedirectWithoutACodeLeavesARunningExchange) {
    const FakeSsoUser alice = Alice();
    services_.IssueCode(QStringLiteral("linked"), alice);
    // The delay keeps the exchange open while the refusal below is handed in. Without it the test
    // could not tell a running exchange from a finished one.
    services_.Http().Enqueue("POST", kLogin,
                             LoginReply({{"token", FakeShellServices::MakeJwt(alice.Claims())}}).WithDelay(300ms));
    helper_->getSigninUrl();
    helper_->handleAuthCode(QStringLiteral("linked"), helper_->getStateValue());
    ASSERT_TRUE(QMetaObject::invokeMethod(helper_.get(), "handleAuthError",
                                          Q_ARG(QString, QStringLiteral("access_denied")), Q_ARG(QString, QString())));
    EXPECT_TRUE(failure_->isEmpty());
    const Outcome outcome = WaitOutcome();
    EXPECT_TRUE(outcome.user.has_value());
    // Checked a second time after the exchange ended, in case the refusal had only been put off.
    EXPECT_TRUE(failure_->isEmpty());
}

TEST_F(CasdoorHelperTest, CodeIsExchangedAtMostOnce) {
    const FakeSsoUser alice = Alice();
    services_.IssueCode(QStringLiteral("dup"), alice);
    // The delay makes sure that the second hand-over below meets an exchange that is still
    // running.
    services_.Http().Enqueue("POST", kLogin,
                             LoginReply({{"token", FakeShellServices::MakeJwt(alice.Claims())}}).WithDelay(300ms));

    helper_->getSigninUrl();
    const QString state = helper_->getStateValue();
    helper_->handleAuthCode(QStringLiteral("dup"), state);
    // The same callback again (sign-in link and web view) while the exchange runs.
    helper_->handleAuthCode(QStringLiteral(" dup "), state);
    // The code was recognised as the same in spite of its blanks. The repeat is dropped silently,
    // since an error message here would contradict the sign-in about to succeed.
    EXPECT_TRUE(failure_->isEmpty());
    WaitOutcome();
    ASSERT_EQ(success_->size(), 1);

    // And again after it ended, even with a fresh valid state: silent, no request.
    helper_->getSigninUrl();
    helper_->handleAuthCode(QStringLiteral("dup"), helper_->getStateValue());
    // There is no signal to wait for when nothing is meant to happen, so the loop runs for a while
    // to give an unwanted request or outcome time to show.
    cdrc::testsupport::SpinEventLoop(300ms);
    EXPECT_EQ(Outcomes(), 1);
    EXPECT_EQ(services_.Http().RequestsTo(kLogin).size(), 1);
    // The state handed out stays usable for another code.
    EXPECT_FALSE(helper_->getStateValue().isEmpty());
}

// The times depend on each other. The first reply is due after 3 s but the watchdog fires at 2 s,
// so the second exchange is about 1 s old when that reply arrives, and its own watchdog ends it
// about 1 s later. Changing one of the two values can move the late reply out of the second
// exchange.
TEST_F(CasdoorHelperTest, WatchdogEndsTheExchangeAndLateRepliesAreIgnored) {
    SignOnSettings settings = Settings();
    settings.loginWatchdog = 2s;
    MakeHelper(settings);
    const FakeSsoUser alice = Alice();
    services_.IssueCode(QStringLiteral("slow"), alice);
    services_.IssueCode(QStringLiteral("next"), alice);
    services_.Http().Enqueue("POST", kLogin,
                             LoginReply({{"token", FakeShellServices::MakeJwt(alice.Claims())}}).WithDelay(3s));
    // Queued replies are used in order, so this one goes to the second exchange, which then has no
    // answer of its own. A success could only come from the first one's late reply.
    services_.Http().Enqueue("POST", kLogin, FakeReply::Silent());

    const Outcome first = SignIn(QStringLiteral("slow"));
    ASSERT_TRUE(first.failure.has_value());
    EXPECT_EQ(*first.failure, QStringLiteral("Login timed out, please try again"));

    // A new exchange starts at once; the first one's reply arrives during it
    // and must not sign anyone in.
    helper_->getSigninUrl();
    helper_->handleAuthCode(QStringLiteral("next"), helper_->getStateValue());
    // Index 0 is the first login request. Waiting for the end of its reply proves that it was sent
    // in full during the second exchange.
    ASSERT_TRUE(services_.Http().WaitForReplyEnd(0));
    const Outcome second = WaitOutcome(2);
    EXPECT_TRUE(success_->isEmpty());
    ASSERT_EQ(failure_->size(), 2);
    EXPECT_EQ(*second.failure, QStringLiteral("Login timed out, please try again"));
}

TEST_F(CasdoorHelperTest, LogoutClearsTheSignInAndDropsTheRunningExchange) {
    QSignalSpy loggedOut(helper_.get(), &CasdoorHelper::logoutCompleted);
    // The completion signal comes even when there was no sign-in to end, so a caller may wait for
    // it in either case.
    helper_->logout();  // nothing signed in
    EXPECT_EQ(loggedOut.size(), 1);

    SignedInAsAlice();
    helper_->logout();
    EXPECT_EQ(loggedOut.size(), 2);
    helper_->searchUser(QStringLiteral("bob"));
    ASSERT_EQ(searchFailed_->size(), 1);
    EXPECT_EQ(searchFailed_->last().at(0).toString(), QStringLiteral("Not logged in, cannot search user"));

    // Logout while an exchange runs: its reply is ignored.
    services_.IssueCode(QStringLiteral("late"), Alice());
    // Half a second leaves time for the logout below to come before the reply.
    services_.Http().Enqueue("POST", kLogin,
                             LoginReply({{"token", FakeShellServices::MakeJwt(Alice().Claims())}}).WithDelay(500ms));
    helper_->getSigninUrl();
    helper_->handleAuthCode(QStringLiteral("late"), helper_->getStateValue());
    helper_->logout();
    // Request 0 is Alice's sign-in and request 1 the late exchange; the refused search in between
    // sent nothing. The test needs the late request to have reached the server, as otherwise there
    // would be no reply to ignore.
    ASSERT_TRUE(services_.Http().WaitForRequests(2));
    ASSERT_TRUE(services_.Http().WaitForReplyEnd(1));
    // The end of the reply on the server's side does not mean that the helper has read it yet;
    // this gives it the time to do so.
    cdrc::testsupport::SpinEventLoop(300ms);
    EXPECT_EQ(success_->size(), 1);  // only the first sign-in
    // Logout drops the exchange without a word: the user ended it, so no failure is reported.
    EXPECT_TRUE(failure_->isEmpty());
}

TEST_F(CasdoorHelperTest, SearchOutcomes) {
    helper_->searchUser(QString());
    helper_->searchUser(QStringLiteral("bob"));
    // Both refusals come within the call. The empty name is checked before the sign-in, as the
    // first message shows even though nobody is signed in.
    ASSERT_EQ(searchFailed_->size(), 2);
    EXPECT_EQ(searchFailed_->at(0).at(0).toString(), QStringLiteral("Username cannot be empty"));
    EXPECT_EQ(searchFailed_->at(1).at(0).toString(), QStringLiteral("Not logged in, cannot search user"));
    EXPECT_EQ(searchFailed_->at(1).at(1).toString(), QStringLiteral("bob"));

    const QString token = SignedInAsAlice();
    services_.AddUser(Bob());
    // The two refusals above would otherwise count in the first row.
    searchFailed_->clear();

    auto json = [](const QJsonObject& o, int status = 200) { return FakeReply::Json(o, status); };
    struct Case {
        const char* name;
        std::optional<FakeReply> reply;  // nothing: the fake's directory answers
        QString username;
        std::optional<QString> failure;
    };
    const QList<Case> cases = {
        {"known user", std::nullopt, "bob", std::nullopt},
        {"unknown user", std::nullopt, "carol", QString("User not found")},
        {"HTTP 404", json({{"status", "error"}}, 404), "bob", QString("User not found")},
        {"not JSON", FakeReply::Raw("<html/>"), "bob", QString("Failed to parse user info")},
        {"empty displayName",
         json({{"status", "ok"}, {"data", QJsonObject{{"id", "u-2"}, {"name", "bob"}, {"displayName", ""}}}}), "bob",
         QString("Search result missing required fields, please contact admin")},
        {"blank id", json({{"status", "ok"}, {"data", QJsonObject{{"id", "  "}, {"name", "b"}, {"displayName", "B"}}}}),
         "bob", QString("Search result missing required fields, please contact admin")},
        {"no data", json({{"status", "ok"}}), "bob",
         QString("Search result missing required fields, please contact admin")},
        {"values are trimmed",
         json({{"status", "Ok"},
               {"data", QJsonObject{{"id", " u-2002 "}, {"name", "bob "}, {"displayName", " Bob B."}}}}),
         "bob", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one helper because a search needs its sign-in, so here the spies are
        // emptied where other tables make a new helper.
        searchOk_->clear();
        searchFailed_->clear();
        if (c.reply) {
            services_.Http().Enqueue("GET", kGetUser, *c.reply);
        }
        helper_->searchUser(c.username);
        ASSERT_TRUE(WaitUntil([&] { return !searchOk_->isEmpty() || !searchFailed_->isEmpty(); }));
        if (c.failure) {
            ASSERT_EQ(searchFailed_->size(), 1);
            EXPECT_EQ(searchFailed_->at(0).at(0).toString(), *c.failure);
            EXPECT_EQ(searchFailed_->at(0).at(1).toString(), c.username);
        } else {
            ASSERT_EQ(searchOk_->size(), 1);
            // The same three values appear under two sets of keys, and "account" holds the display
            // name. Both successful rows expect this one map, so " u-2002 " must come out as
            // "u-2002", "bob " as "bob" and " Bob B." as "Bob B.".
            const QVariantMap expected{{"user_id", "u-2002"},    {"user_name", "bob"},    {"account", "Bob B."},
                                       {"authUserId", "u-2002"}, {"authUserName", "bob"}, {"displayName", "Bob B."}};
            EXPECT_EQ(searchOk_->at(0).at(0).toMap(), expected);
            // The second argument repeats the text that was searched for, on success as on
            // failure, so the receiver can match an answer to its query.
            EXPECT_EQ(searchOk_->at(0).at(1).toString(), c.username);
        }
    }
    // Looks at all searches of the table together: the token travels in the header and does not
    // appear in the address.
    for (const auto& request : services_.Http().RequestsTo(kGetUser)) {
        EXPECT_EQ(request.Header("Authorization"), "Bearer " + token.toUtf8());
        EXPECT_FALSE(request.query.hasQueryItem(QStringLiteral("access_token"))) << request.target.toStdString();
    }
}

TEST_F(CasdoorHelperTest, EachSearchAnswerNamesItsQueryAndASilentServerTimesOut) {
    // Checks the built-in default, not the value used below. The helper has to give up before the
    // dialog does, or the dialog would close the search without learning the cause.
    EXPECT_LT(SignOnSettings().userSearchTimeout, 15s);  // the dialog gives up after 15 s
    SignOnSettings settings = Settings();
    settings.userSearchTimeout = 5s;
    MakeHelper(settings);
    SignedInAsAlice();
    services_.AddUser(Bob());

    services_.Http().Enqueue("GET", kGetUser, FakeReply::Silent());
    helper_->searchUser(QStringLiteral("bo"));  // the server never answers this one
    // Request 0 is the sign-in and request 1 the search for "bo". Waiting until it has arrived
    // ties the silent reply to "bo"; sent together, the search for "bob" might have taken it.
    ASSERT_TRUE(services_.Http().WaitForRequests(2));
    helper_->searchUser(QStringLiteral("bob"));  // answered at once
    // The answers arrive in the opposite order to the searches: "bob" at once, "bo" after its 5 s.
    // The second argument of each signal is what tells them apart.
    ASSERT_TRUE(WaitUntil([&] { return !searchOk_->isEmpty() && !searchFailed_->isEmpty(); }));
    EXPECT_EQ(searchOk_->at(0).at(1).toString(), QStringLiteral("bob"));
    EXPECT_EQ(searchOk_->at(0).at(0).toMap().value("user_name").toString(), QStringLiteral("bob"));
    EXPECT_EQ(searchFailed_->at(0).at(1).toString(), QStringLiteral("bo"));
    EXPECT_EQ(searchFailed_->at(0).at(0).toString(),
              QStringLiteral("Connection timed out, please check your network and try again"));
}

TEST_F(CasdoorHelperTest, NetworkErrorWording) {
    // Known phrases are recognised in either letter case, as "TIMEOUT" shows. A text that fits
    // none of them is passed on without its outer blanks, and a blank one gets the general
    // message.
    const QList<std::pair<QString, QString>> cases = {
        {"Connection refused", "Cannot connect to auth server, please check your network and try again"},
        {"Host not found", "Cannot resolve server address, please check your network"},
        {"Unable to resolve host", "Cannot resolve server address, please check your network"},
        {"Socket operation timed out", "Connection timed out, please check your network and try again"},
        {"TIMEOUT", "Connection timed out, please check your network and try again"},
        {"SSL handshake failed", "SSL verification failed, please check your network environment"},
        {"The issuer certificate could not be found", "SSL verification failed, please check your network environment"},
        {"  Proxy denied  ", "Proxy denied"},
        {"   ", "Network error, please check your network and try again"},
    };
    for (const auto& [error, wording] : cases) {
        EXPECT_EQ(CasdoorHelper::networkErrorMessage(error), wording) << error.toStdString();
    }
}

// A failed search is worded on what failed, not on the words Qt gave the
// failure: with the interface in Chinese (the program's catalogues and Qt's
// loaded as the program loads them, so that Qt tells its own errors in
// Chinese) a refused connection, an unknown host, a time-out and a refused
// certificate give the catalogue's Chinese for the message a start in
// English gives. The text the add-user dialog keeps reads in the other
// language after a switch, asked for as the dialog asks.
TEST_F(CasdoorHelperTest, SearchFailuresAreWordedOnWhatFailedInEitherLanguage) {
    // Signs a certificate that is in order except that its authority is not among the trusted
    // ones. The silent server uses the shared, trusted authority, so that a time-out and not the
    // certificate is what fails there.
    TestCertificateAuthority stranger;
    FakeHttpServer untrusted(stranger.IssueLoopbackServer().ServerConfiguration());
    FakeHttpServer silent(TestCertificateAuthority::Shared().IssueLoopbackServer().ServerConfiguration());
    silent.Route("GET", kGetUser, FakeReply::Silent());
    // A name that resolves nowhere, without a look-up leaving the machine:
    // the proxy the request goes through answers for it.
    FakeHttpProxy proxy;
    const QString unknownHost = QStringLiteral("sso.unknown.test");
    proxy.MarkHostUnknown(unknownHost);
    services_.AddUser(Alice());

    // The English text has two uses: it is the expected message and the key under which the
    // catalogues hold its translation.
    const struct {
        const char* name;
        QString endpoint;
        const char* english;
    } cases[] = {
        {"refused", FakeHttpServer::RefusingUrl(),
         "Cannot connect to auth server, please check your network and try again"},
        {"unknown host", QStringLiteral("https://") + unknownHost,
         "Cannot resolve server address, please check your network"},
        {"timed out", silent.BaseUrl(), "Connection timed out, please check your network and try again"},
        {"untrusted certificate", untrusted.BaseUrl(),
         "SSL verification failed, please check your network environment"},
    };
    int signIns = 0;
    for (const QString& start : {QStringLiteral("en"), QStringLiteral("zh_cn")}) {
        const QString other = start == QLatin1String("en") ? QStringLiteral("zh_cn") : QStringLiteral("en");
        // One manager for each starting language. The texts depend on what is loaded at the moment
        // a search fails, so the rows below have to leave the language as they found it.
        LanguageManager language(nullptr);
        language.loadLanguage(start);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", started in " + start.toStdString());
            SignOnSettings settings = Settings();  // signed in at the fake, searching at the endpoint
            // Only the search goes to this address. The login callback keeps apiBaseUrl, and
            // Alice's claims are complete, so the sign-in succeeds even where the endpoint is
            // unreachable.
            settings.endpoint = c.endpoint;
            settings.userSearchTimeout = 2s;
            MakeHelper(settings);
            const QString code = QStringLiteral("code-%1").arg(++signIns);
            services_.IssueCode(code, Alice());
            ASSERT_TRUE(SignIn(code).user.has_value());
            // Only this row uses the proxy. Sent through it, the other rows would no longer fail
            // for the reason they are named after.
            const bool throughProxy = QUrl(c.endpoint).host() == unknownHost;
            if (throughProxy) {
                // This setting holds for the whole process, so it is made after the sign-in, whose
                // request must still go straight to the fake.
                QNetworkProxy::setApplicationProxy(proxy.Proxy());
            }
            helper_->searchUser(QStringLiteral("bob"));
            // The result is kept instead of asserted here. A fatal check would leave the test
            // before the proxy is set back, and later tests would then send their requests through
            // a proxy that is gone.
            const bool answered = WaitUntil([&] { return !searchFailed_->isEmpty(); });
            if (throughProxy) {
                QNetworkProxy::setApplicationProxy(QNetworkProxy::DefaultProxy);
            }
            ASSERT_TRUE(answered);
            const QString shown = searchFailed_->at(0).at(0).toString();
            // Looked up while the starting language is still loaded, as the helper did when it
            // worded the failure.
            const QString inStart = QCoreApplication::translate("CasdoorHelper", c.english);
            EXPECT_EQ(shown.toStdString(), inStart.toStdString());

            language.loadLanguage(other);
            const QString inOther = QCoreApplication::translate("CasdoorHelper", c.english);
            // Guards the next check: if the catalogue lacked this message, both languages would
            // give the same English text and the conversion would seem to work without doing
            // anything.
            EXPECT_NE(inOther, inStart) << "the catalogue tells it in each language";
            EXPECT_EQ(language.inCurrentLanguage(shown, QStringLiteral("CasdoorHelper")).toStdString(),
                      inOther.toStdString());
            // Back to the language the next row expects its failure to be worded in.
            language.loadLanguage(start);
        }
    }
    // Shows that the row for the unknown host did go through the proxy. A search that bypassed it
    // could have failed with the same words after a real look-up.
    ASSERT_FALSE(proxy.Requests().isEmpty());
    EXPECT_TRUE(proxy.Requests().last().target.startsWith(unknownHost.toLatin1() + ':'));
}

// Peer verification is on: a server whose certificate no trusted authority
// signed is refused, as is a port where nothing listens; a server that never
// answers runs into the transfer time-out.
TEST_F(CasdoorHelperTest, UntrustedServerAndRefusedConnectionFailTheExchange) {
    TestCertificateAuthority stranger;
    FakeHttpServer untrusted(stranger.IssueLoopbackServer().ServerConfiguration());
    // A login reply that would succeed, so the certificate is the only thing that can fail this
    // case.
    untrusted.Route("POST", kLogin, LoginReply({{"token", FakeShellServices::MakeJwt(Alice().Claims())}}));

    FakeHttpServer silent(TestCertificateAuthority::Shared().IssueLoopbackServer().ServerConfiguration());
    silent.Route("POST", kLogin, FakeReply::Silent());

    const QList<std::pair<QString, QString>> cases = {
        {untrusted.BaseUrl(), "SSL verification failed, please check your network environment"},
        {FakeHttpServer::RefusingUrl(), "Cannot connect to auth server, please check your network and try again"},
        // The login callback's own transfer time-out, well before the watchdog.
        {silent.BaseUrl(), "Connection timed out, please check your network and try again"},
    };
    for (const auto& [base, wording] : cases) {
        SCOPED_TRACE(base.toStdString());
        SignOnSettings settings = Settings();
        settings.apiBaseUrl = base;
        // Shorter than the watchdog, and the two differ in wording: the watchdog says "Login timed
        // out", the transfer time-out "Connection timed out". The expected text therefore also
        // proves which of them ended the exchange.
        settings.loginCallbackTimeout = 3s;
        MakeHelper(settings);
        const Outcome outcome = SignIn(QStringLiteral("code-%1").arg(base));
        ASSERT_TRUE(outcome.failure.has_value());
        EXPECT_EQ(*outcome.failure, wording);
    }
    // The helper broke off before sending its request, so the code did not reach a server it could
    // not verify.
    EXPECT_EQ(untrusted.RequestCount(), 0);
}

// Codes, states, tokens and the records of the sign-on server never reach the log.
TEST_F(CasdoorHelperTest, LogCarriesNoSecretsOrUserRecords) {
    // Created first, so that everything from the handing out of the URL onwards is captured.
    QtLogCapture log;
    const FakeSsoUser alice = Alice();
    QJsonObject noOwner = alice.Claims();
    // Without an owner the helper also fetches the account, which brings a second reply with
    // Alice's record into the run being checked.
    noOwner.remove(QStringLiteral("owner"));
    const QString token = services_.IssueCode(QStringLiteral("secret-code-77"), alice, noOwner);
    helper_->getSigninUrl();
    const QString state = helper_->getStateValue();
    helper_->handleAuthCode(QStringLiteral("secret-code-77"), state);
    WaitOutcome();
    ASSERT_EQ(success_->size(), 1);
    FakeSsoUser bob = Bob();
    // Bob has no email by default, and the search for an empty text in the log would always
    // succeed; the check below needs a real value.
    bob.email = QStringLiteral("bob@acme.test");
    services_.AddUser(bob);
    helper_->searchUser(QStringLiteral("bob"));
    ASSERT_TRUE(WaitUntil([&] { return !searchOk_->isEmpty(); }));

    const QString text = log.Text();
    // Proves that the capture works and that the search was logged. Without this, an empty log
    // would pass all the checks that follow.
    EXPECT_TRUE(text.contains(QStringLiteral("/api/get-user"))) << text.toStdString();
    // The middle part of the token is listed on its own because it holds the encoded claims:
    // logged without the rest, it would give away the user's record though the whole token is not
    // found.
    for (const QString& secret : {QStringLiteral("secret-code-77"), state, token, token.section('.', 1, 1), alice.email,
                                  alice.phone, alice.id, bob.email, bob.id, bob.displayName}) {
        EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << " in\n" << text.toStdString();
    }
}

// Capped replies hold over HTTP/1.1 only: every request of the helper asks
// for it, even of a server that offers HTTP/2.
TEST_F(CasdoorHelperTest, RequestsAskForHttp1EvenOfAServerThatOffersHttp2) {
    FakeHttpServer http2(TestCertificateAuthority::Shared().IssueLoopbackServer().Http2OfferingConfiguration());
    // A control that has to hold first: HTTP/1.1 in the helper's requests means something only if
    // this server and Qt's default settings would have settled on HTTP/2.
    ASSERT_TRUE(cdrc::testsupport::ExpectQtDefaultsTakeHttp2(http2));

    const FakeSsoUser alice = Alice();
    // Leaving out the owner makes a single sign-in use the account interface too, so that together
    // with the search all three requests are sent.
    QJsonObject noOwner = alice.Claims();
    noOwner.remove(QStringLiteral("owner"));
    http2.Route("POST", kLogin, LoginReply({{"token", FakeShellServices::MakeJwt(noOwner)}}));
    http2.Route("GET", kAccount, FakeReply::Json(QJsonObject{{"status", "ok"}, {"data", alice.ToJson()}}));
    http2.Route("GET", kGetUser, FakeReply::Json(QJsonObject{{"status", "ok"}, {"data", Bob().ToJson()}}));
    SignOnSettings settings = Settings();
    settings.endpoint = http2.BaseUrl();
    settings.apiBaseUrl = http2.BaseUrl();
    MakeHelper(settings);

    const Outcome outcome = SignIn(QStringLiteral("code-h2"));
    ASSERT_TRUE(outcome.user.has_value()) << outcome.failure.value_or(QString()).toStdString();
    helper_->searchUser(QStringLiteral("bob"));
    ASSERT_TRUE(WaitUntil([&] { return !searchOk_->isEmpty() || !searchFailed_->isEmpty(); }));
    EXPECT_EQ(searchOk_->size(), 1) << searchFailed_->value(0).value(0).toString().toStdString();

    // The aborted probe's connection may still leave records of its HTTP/2
    // preface behind: look at the requests by their path.
    for (const QString& path : {kLogin, kAccount, kGetUser}) {
        const auto requests = http2.RequestsTo(path);
        // Exactly one request for each path, so the version read below belongs to the helper's own
        // request.
        ASSERT_EQ(requests.size(), 1) << path.toStdString();
        EXPECT_EQ(requests[0].version, QByteArray("HTTP/1.1")) << path.toStdString();
    }
}

// ---------------------------------------------------------------------------
// Replies of both servers are capped like the core's: a reply that goes on is
// cut short near the limit, however late the program's event loop gets to
// it, and answered as a reply that cannot be read (the user search, whose
// failure texts name their cause, says it is too large).

class CasdoorHelperCappedTest;

// One kind of request whose reply is made endless. The method and path select the reply to flood,
// and start() must lead to exactly that request, with any earlier steps answered normally.
struct CappedReplyCase {
    const char* name;
    const char* method;
    QString path;
    // Sends the request whose reply floods, from the helper's thread.
    std::function<void(CasdoorHelperCappedTest&)> start;
    bool search;          // answered by userSearchFailed, not loginFailed
    const char* failure;  // the answer
};

// GoogleTest picks this up to describe the parameter; otherwise it would print the bytes of the
// struct.
void PrintTo(const CappedReplyCase& c, std::ostream* os) { *os << c.name; }

// Makes three protected members of the base public, because the start functions are lambdas
// outside the class and could not use them otherwise.
class CasdoorHelperCappedTest : public CasdoorHelperTest, public ::testing::WithParamInterface<CappedReplyCase> {
public:
    using CasdoorHelperTest::helper_;
    using CasdoorHelperTest::services_;
    using CasdoorHelperTest::SignedInAsAlice;
};

TEST_P(CasdoorHelperCappedTest, EndlessReplyStaysCappedWhileTheEventLoopIsHeld) {
    const CappedReplyCase& c = GetParam();
    constexpr qint64 kLimit = cdrc::net::kMaxReplyBytes;
    // Set well above the cap, so that a reply which runs a little past the limit before it is cut
    // can be told from one that is not capped at all.
    constexpr qint64 kCeiling = 8 * kLimit;
    // The reply is to end at its cap however slow a loaded machine reads it.
    MakeHelper(WithEveryDeadline(Settings(), cdrc::testsupport::kCapCheckDeadline));
    // Signed in beforehand, outside the flood, because a search without a sign-in is refused
    // without any request and there would be nothing to flood.
    if (c.search) {
        SignedInAsAlice();
        ASSERT_EQ(success_->size(), 1);
    }
    // The request is started from within this call, while the event loop is held, so the helper
    // cannot handle arriving data in its own code. What piles up in that time is what the cap has
    // to limit.
    const cdrc::testsupport::HeldFlood flood = cdrc::testsupport::FloodWhileEventLoopHeld(
        services_.Http(), c.method, c.path, [&] { c.start(*this); }, kCeiling);

    ASSERT_TRUE(flood.served);
    cdrc::testsupport::ExpectHeldWithinTheCap(flood, kLimit, kCeiling);
    if (HasFailure()) {
        return;  // an uncapped reply never ends
    }
    // Each kind of request reports through one signal, and the wait must watch the right one or it
    // would run out.
    QSignalSpy& answers = c.search ? *searchFailed_ : *failure_;
    ASSERT_TRUE(WaitUntil([&] { return !answers.isEmpty(); }));
    EXPECT_EQ(answers.at(0).at(0).toString(), QString::fromUtf8(c.failure));
    // The single success of a search case is its sign-in from before the flood. The other cases
    // must not sign anyone in.
    EXPECT_EQ(success_->size(), c.search ? 1 : 0);
    EXPECT_TRUE(searchOk_->isEmpty());
    // The index is taken from the flood because the endless reply is not always the first request:
    // the account case and the search have a login before it.
    ASSERT_TRUE(services_.Http().WaitForReplyEnd(flood.requestIndex));
    // Shows that the helper closed the connection itself, so the reply ended by being cut off and
    // not because the server stopped sending.
    EXPECT_TRUE(services_.Http().Requests().value(flood.requestIndex).clientClosedEarly);
}

// Covers the three replies the helper reads. The names become part of the test names, where
// GoogleTest takes only letters, digits and underscores, so unlike the labels of the tables above
// they contain no blanks.
INSTANTIATE_TEST_SUITE_P(
    Replies, CasdoorHelperCappedTest,
    ::testing::Values(
        CappedReplyCase{"LoginCallback", "POST", kLogin,
                        [](CasdoorHelperCappedTest& self) {
                            self.helper_->getSigninUrl();
                            // This code was not issued by the fake, which does not matter here:
                            // the endless reply answers the path before the code could be looked
                            // up.
                            self.helper_->handleAuthCode(QStringLiteral("code-flood"), self.helper_->getStateValue());
                        },
                        false, "Server response error, please try again"},
        CappedReplyCase{"Account", "GET", kAccount,
                        [](CasdoorHelperCappedTest& self) {
                            // Claims without an owner: the account is asked for.
                            const FakeSsoUser alice = Alice();
                            QJsonObject noOwner = alice.Claims();
                            noOwner.remove(QStringLiteral("owner"));
                            self.services_.AddUser(alice);
                            // The login has to succeed normally for the helper to go on to the
                            // account request, so this code is issued properly and only the reply
                            // after it floods.
                            self.services_.IssueCode(QStringLiteral("code-account"), alice, noOwner);
                            self.helper_->getSigninUrl();
                            self.helper_->handleAuthCode(QStringLiteral("code-account"), self.helper_->getStateValue());
                        },
                        false, "Failed to get user info"},
        CappedReplyCase{"UserSearch", "GET", kGetUser,
                        [](CasdoorHelperCappedTest& self) { self.helper_->searchUser(QStringLiteral("bob")); }, true,
                        "The user search reply is too large"}),
    [](const ::testing::TestParamInfo<CappedReplyCase>& info) { return std::string(info.param.name); });

}  // namespace
