/*
 * Drives the asynchronous user look-up against a local fake HTTP server and checks what its
 * callback receives. A test routes a reply, starts the look-up and runs the event loop until the
 * callback has come, then compares the answer with the requests the server recorded. A failure
 * code of kEmptyNotification marks success; on the failures in the table the root object stays
 * empty. The later tests cover the limits: reply size, transfer time, redirects to another origin,
 * and the end of the context object before the reply.
 */
#include "api/readers/UserLookupRequest.h"

#include "LogCapture.h"
#include "api/HttpApi.h"

#include "cdrc/ReplyGuards.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/HeldLoopFlood.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using cdrc::Notification;
using cdrc::StartUserLookup;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::SsoUserRoot;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;

namespace {

const QString kGetUser = QStringLiteral("/api/get-user");

// What the callback delivered. The calls are counted, not just flagged, so that a second answer to
// one look-up shows up as 2.
struct Answer {
    int calls = 0;
    QJsonObject root;
    Notification failure;
};

class UserLookupRequestTest : public ::testing::Test {
protected:
    // Starts a look-up against `server` and waits for its end, which its
    // time-out bounds.
    Answer Run(const QString& url, int timeoutMs = cdrc::kUserLookupTransferTimeoutMs) {
        // Shared with the callback, which may still run after a wait that gave up has let this
        // method return.
        auto answer = std::make_shared<Answer>();
        // The id holds a blank, a plus and an ampersand, which mean something in a query string,
        // and the token has outer blanks; the first test checks that the server gets "u 1+&" and
        // "tok".
        StartUserLookup(
            url, QStringLiteral("u 1+&"), QStringLiteral(" tok "), &context_,
            [answer](const QJsonObject& root, const Notification& failure) {
                ++answer->calls;
                answer->root = root;
                answer->failure = failure;
            },
            timeoutMs);
        // The result isn't checked here: if no answer comes, calls stays 0 and the caller's check
        // for 1 fails.
        WaitUntil([&] { return answer->calls > 0; });
        // Keeps the loop running a little longer, so that a wrong second callback is counted
        // before the copy is taken.
        cdrc::testsupport::SpinEventLoop(20ms);
        return *answer;
    }

    TempDir dir_;
    cdrc::coretest::LogCapture log_{dir_.filePath(QStringLiteral("lookup.log"))};
    FakeHttpServer server_;
    QObject context_;
};

TEST_F(UserLookupRequestTest, AnswerArrivesOnceWithTheRootObject) {
    server_.Route("GET", kGetUser, FakeReply::Json(SsoUserRoot("u-1", "ann", "Ann A")));
    const Answer answer = Run(server_.BaseUrl());
    ASSERT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.failure.code, Notification::kEmptyNotification);
    EXPECT_EQ(answer.root, SsoUserRoot("u-1", "ann", "Ann A"));
    const auto requests = server_.RequestsTo(kGetUser);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].query.queryItemValue(QStringLiteral("userId"), QUrl::FullyDecoded), QStringLiteral("u 1+&"));
    EXPECT_EQ(requests[0].Header("token"), QByteArray("tok"));
}

TEST_F(UserLookupRequestTest, FailuresInTheRestClientsOrder) {
    struct Case {
        const char* what;
        FakeReply reply;
        Notification::NotificationCode code;
    };
    // The two size cases lie one byte past the limit and differ in whether the length is
    // announced. The HTTP 500 case carries a body that would be a good answer, so only the status
    // can make it fail.
    const Case cases[] = {
        {"announced body over 10 MiB", FakeReply::Generated(cdrc::net::kMaxReplyBytes + 1, true),
         Notification::kNetworkResponseTooLarge},
        {"streamed body over 10 MiB", FakeReply::Generated(cdrc::net::kMaxReplyBytes + 1, false),
         Notification::kNetworkResponseTooLarge},
        {"HTTP 500 with a JSON body", FakeReply::Json(SsoUserRoot("u-1", "ann", "A"), 500),
         Notification::kHttpResponseError},
        {"body cut short",
         [] {
             // The body is complete JSON of 25 bytes, but 500 are announced and the connection
             // then closes. The missing 475 bytes must make it a network error, although what
             // arrived could be parsed.
             FakeReply r = FakeReply::Raw(R"({"status":"ok","data":{}})").WithHeader("Content-Length", "500");
             r.closeAfterReply = true;
             return r;
         }(),
         Notification::kNetworkError},
        {"an array", FakeReply::Raw("[1,2]"), Notification::kInvalidJson},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.Route("GET", kGetUser, c.reply);
        const Answer answer = Run(server_.BaseUrl());
        ASSERT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.failure.code, c.code);
        EXPECT_TRUE(answer.root.isEmpty());
    }
}

// The size limit holds however late the event loop runs: Qt's transfer
// thread stops taking a streamed reply past the limit while the thread is
// busy, also for the request it sends anew after a redirect; the look-up
// refuses the reply and closes the connection once its loop runs again.
TEST_F(UserLookupRequestTest, StreamedReplyStaysCappedWhileTheEventLoopIsHeld) {
    constexpr qint64 kLimit = cdrc::net::kMaxReplyBytes;
    const QString floodPath = QStringLiteral("/api/flood");
    for (const bool viaRedirect : {false, true}) {
        SCOPED_TRACE(viaRedirect ? "after a redirect" : "direct");
        server_.ClearRequests();
        QString target = kGetUser;
        if (viaRedirect) {
            // The first path only redirects, so the flood is served to the second request, which
            // the client sends by itself while the loop is held.
            server_.Route("GET", kGetUser, FakeReply::Redirect(server_.Url(floodPath), 307));
            target = floodPath;
        }
        // Made anew for both rounds, so the count of the direct round can't satisfy the wait of
        // the redirected one.
        auto answer = std::make_shared<Answer>();
        // The server has eight times the limit to send, so a client that went on reading would end
        // far above the cap.
        const cdrc::testsupport::HeldFlood flood = cdrc::testsupport::FloodWhileEventLoopHeld(
            server_, "GET", target,
            [&] {
                StartUserLookup(server_.BaseUrl(), QStringLiteral("u-1"), QStringLiteral("tok"), &context_,
                                [answer](const QJsonObject&, const Notification& failure) {
                                    ++answer->calls;
                                    answer->failure = failure;
                                });
            },
            8 * kLimit);

        ASSERT_TRUE(flood.served);
        cdrc::testsupport::ExpectHeldWithinTheCap(flood, kLimit, 8 * kLimit);
        // The callback is awaited only now, with the loop running again; the size error is
        // therefore reported after the hold.
        ASSERT_TRUE(WaitUntil([&] { return answer->calls > 0; }));
        EXPECT_EQ(answer->failure.code, Notification::kNetworkResponseTooLarge);
        ASSERT_TRUE(server_.WaitForReplyEnd(flood.requestIndex));
        EXPECT_TRUE(server_.Requests().value(flood.requestIndex).clientClosedEarly);
    }
}

TEST_F(UserLookupRequestTest, SilentServerIsGivenUpAfterTheTransferTimeout) {
    server_.Route("GET", kGetUser, FakeReply::Silent());
    QElapsedTimer clock;
    clock.start();
    const Answer answer = Run(server_.BaseUrl(), 300);
    ASSERT_EQ(answer.calls, 1);
    // The bound is 50 ms below the time-out to allow for a timer that fires early. It rules out a
    // failure that came at once for another reason.
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_EQ(answer.failure.code, Notification::kNetworkError);
    EXPECT_TRUE(answer.failure.params.value(QStringLiteral("error_string")).toString().contains(QStringLiteral("300")));
}

TEST_F(UserLookupRequestTest, RedirectsStayWithinTheOrigin) {
    // A second server listens on its own port, which makes it another origin even on the same
    // host.
    FakeHttpServer elsewhere;
    elsewhere.Route("GET", kGetUser, FakeReply::Json(SsoUserRoot("u-6", "eve", "Eve")));
    server_.Route("GET", kGetUser, FakeReply::Redirect(elsewhere.Url(kGetUser), 307));
    const Answer refused = Run(server_.BaseUrl());
    ASSERT_EQ(refused.calls, 1);
    EXPECT_NE(refused.failure.code, Notification::kEmptyNotification);
    // No request at all may arrive there, since it could carry the token to a foreign server.
    EXPECT_EQ(elsewhere.RequestCount(), 0);

    server_.Route("GET", QStringLiteral("/moved"), FakeReply::Json(SsoUserRoot("u-1", "ann", "Ann A")));
    server_.Route("GET", kGetUser, FakeReply::Redirect(server_.Url(QStringLiteral("/moved")), 307));
    const Answer followed = Run(server_.BaseUrl());
    ASSERT_EQ(followed.calls, 1);
    EXPECT_EQ(followed.failure.code, Notification::kEmptyNotification);
    EXPECT_EQ(followed.root, SsoUserRoot("u-1", "ann", "Ann A"));
    const auto moved = server_.RequestsTo(QStringLiteral("/moved"));
    ASSERT_EQ(moved.size(), 1);
    // Within the origin the token header has to survive the redirect, or the moved address would
    // see an anonymous request.
    EXPECT_EQ(moved[0].Header("token"), QByteArray("tok"));
}

TEST_F(UserLookupRequestTest, ContextGoneFirstMeansNoAnswer) {
    server_.Route("GET", kGetUser, FakeReply::Json(SsoUserRoot("u-1", "ann", "Ann A")).WithDelay(300ms));
    auto context = std::make_unique<QObject>();
    int calls = 0;
    StartUserLookup(server_.BaseUrl(), QStringLiteral("u-1"), QStringLiteral("tok"), context.get(),
                    [&calls](const QJsonObject&, const Notification&) { ++calls; });
    // The request must have reached the server before the context goes; otherwise the test might
    // only show that nothing was ever sent.
    ASSERT_TRUE(server_.WaitForRequests(1));
    context.reset();
    // Twice the reply's delay of 300 ms, so an answer that was still delivered would fall within
    // this time and be counted.
    cdrc::testsupport::SpinEventLoop(600ms);
    EXPECT_EQ(calls, 0);
}

}  // namespace
