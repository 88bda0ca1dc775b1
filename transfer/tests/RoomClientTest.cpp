// The room API client against fake services on loopback: request forms,
// reply readings, failures and the fixed time bound.

#include "RoomClient.h"
#include "TlsWarnings.h"

#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/FakeSignalingServer.h"
#include "cdrc/testsupport/Http2Offer.h"
#include "cdrc/testsupport/TestTls.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>

namespace cdrc::transfer {
namespace {

using namespace std::chrono_literals;

using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::FakeSignalingServer;
using testing::TlsWarnings;

// One row of the table for creating a room: the reply the fake service gives and what the client
// must make of it. codeOrError is read according to ok: the pickup code when the call succeeds,
// the exact error text when it fails.
struct CreateCase {
    const char* name;
    FakeReply reply;
    bool ok;
    const char* codeOrError;
};

class CreateRoomReplyTest : public ::testing::TestWithParam<CreateCase> {};

// Both outputs start as "untouched", so each row checks the one that must be written and that the
// other is left alone. For "Issued", code becomes 482913 and error stays "untouched"; for
// "EmptyCode", error takes the text and code keeps its old value.
TEST_P(CreateRoomReplyTest, ReadsTheReply) {
    FakeHttpServer server;
    server.Route("POST", "/api/create-room", GetParam().reply);
    // The extra slash at the end of the base must not reach the request: the target expected below
    // is /api/create-room, with a single slash in front.
    RoomClient client(server.BaseUrl().toStdString() + "/", false);
    std::string code = "untouched";
    std::string error = "untouched";
    EXPECT_EQ(client.CreateRoom(&code, &error), GetParam().ok);
    EXPECT_EQ(GetParam().ok ? code : error, GetParam().codeOrError);
    EXPECT_EQ(GetParam().ok ? error : code, "untouched");

    // Has to be an ASSERT, as first() on an empty list is undefined. The count also shows that a
    // refused or unreadable reply is not followed by a second attempt.
    ASSERT_EQ(server.RequestCount(), 1);
    const auto request = server.Requests().first();
    EXPECT_EQ(request.target, "/api/create-room");
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
}

// Only the JSON boolean true counts as success: the text "true" and the number 1 are refusals even
// with a code beside them. A refusal shows the service's own message if there is one, otherwise a
// fixed text. After success, the code must be a string that is not empty, so the number 482913 is
// turned down. The lambda makes each row's name part of the test name, so names must be unique and
// free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateRoomReplyTest,
    ::testing::Values(
        CreateCase{"Issued", FakeReply::Json(QJsonObject{{"success", true}, {"code", "482913"}}), true, "482913"},
        CreateCase{"EmptyCode", FakeReply::Json(QJsonObject{{"success", true}, {"code", ""}}), false,
                   "信令服务未返回取件码"},
        CreateCase{"NumericCode", FakeReply::Json(QJsonObject{{"success", true}, {"code", 482913}}), false,
                   "信令服务未返回取件码"},
        CreateCase{"MissingCode", FakeReply::Json(QJsonObject{{"success", true}}), false, "信令服务未返回取件码"},
        CreateCase{"RefusedWithMessage",
                   FakeReply::Json(QJsonObject{{"success", false}, {"message", "房间数已达上限"}}), false,
                   "房间数已达上限"},
        CreateCase{"RefusedWithoutMessage", FakeReply::Json(QJsonObject{{"success", false}}), false,
                   "创建传输房间失败"},
        CreateCase{"SuccessAsText",
                   FakeReply::Json(QJsonObject{{"success", "true"}, {"code", "1"}, {"message", "格式不对"}}), false,
                   "格式不对"},
        CreateCase{"SuccessAsNumber", FakeReply::Json(QJsonObject{{"success", 1}, {"code", "1"}}), false,
                   "创建传输房间失败"},
        CreateCase{"MissingSuccess", FakeReply::Json(QJsonObject{{"code", "1"}}), false, "创建传输房间失败"},
        CreateCase{"Array", FakeReply::Json(QJsonArray{true}), false, "信令服务返回了无法解析的应答"},
        CreateCase{"NotJson", FakeReply::Raw("<html>ok</html>"), false, "信令服务返回了无法解析的应答"},
        // Filler, no JSON: read whole at the limit, refused for its size one byte past it.
        CreateCase{"AtTheLimit", FakeReply::Generated(kMaxRoomReplyBytes, true), false, "信令服务返回了无法解析的应答"},
        CreateCase{"PastTheLimit", FakeReply::Generated(kMaxRoomReplyBytes + 1, true), false,
                   "信令服务返回的应答过大"}),
    [](const auto& info) { return std::string(info.param.name); });

// One row for the room query. The expected status is compared only when ok is true, which is why
// the failing rows can leave it as {}.
struct InfoCase {
    const char* name;
    FakeReply reply;
    bool ok;
    RoomStatus status;
};

class QueryRoomReplyTest : public ::testing::TestWithParam<InfoCase> {};

// All four flags start as true, so a flag the reply leaves out must be actively set to false. In
// "Mixed" is_room_full is missing and has to end as false; a client that wrote only the members it
// found would leave the true from here.
TEST_P(QueryRoomReplyTest, ReadsOnlyBooleanTrueAsTrue) {
    FakeHttpServer server;
    server.Route("GET", "/api/room-info", GetParam().reply);
    RoomClient client(server.BaseUrl().toStdString(), false);
    RoomStatus status{true, true, true, true};
    std::string error;
    // Stops the row on a wrong result, so the flags are not compared after a call that failed
    // unexpectedly.
    ASSERT_EQ(client.QueryRoom("482913", &status, &error), GetParam().ok) << error;
    if (GetParam().ok) {
        EXPECT_EQ(status.exists, GetParam().status.exists);
        EXPECT_EQ(status.sender_online, GetParam().status.sender_online);
        EXPECT_EQ(status.receiver_online, GetParam().status.receiver_online);
        EXPECT_EQ(status.is_room_full, GetParam().status.is_room_full);
    } else {
        EXPECT_EQ(error, "信令服务返回了无法解析的应答");
    }
}

// An empty object is a readable reply that means "no" four times, not an error. Only a reply that
// is not a JSON object, such as an array or plain text, makes the call fail.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryRoomReplyTest,
    ::testing::Values(
        InfoCase{"AllTrue",
                 FakeReply::Json(QJsonObject{
                     {"exists", true}, {"sender_online", true}, {"receiver_online", true}, {"is_room_full", true}}),
                 true,
                 {true, true, true, true}},
        InfoCase{"Mixed",
                 FakeReply::Json(QJsonObject{{"exists", true}, {"sender_online", true}, {"receiver_online", false}}),
                 true,
                 {true, true, false, false}},
        InfoCase{"EmptyObject", FakeReply::Json(QJsonObject{}), true, {false, false, false, false}},
        InfoCase{
            "NonBooleanFlags",
            FakeReply::Json(QJsonObject{
                {"exists", "true"}, {"sender_online", 1}, {"receiver_online", QJsonValue()}, {"is_room_full", "yes"}}),
            true,
            {false, false, false, false}},
        InfoCase{"Array", FakeReply::Json(QJsonArray{}), false, {}},
        InfoCase{"NotJson", FakeReply::Raw("exists"), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Put into the address as it stands, "12&role=sender" would be read as two members, code=12 and
// role=sender. The test checks both the raw target on the wire and what a server gets after
// parsing it.
TEST(RoomClientTest, PickupCodeCannotAddQueryMembers) {
    FakeHttpServer server;
    server.Route("GET", "/api/room-info", FakeReply::Json(QJsonObject{{"exists", true}}));
    RoomClient client(server.BaseUrl().toStdString(), false);
    RoomStatus status;
    std::string error;
    // The last code already looks encoded. Its percent sign must be encoded again, giving a%2526b,
    // or the service would decode it to "a&b" instead of the "a%26b" that was passed in.
    for (const std::string code : {"12&role=sender", "12 34", "取件", "a%26b"}) {
        ASSERT_TRUE(client.QueryRoom(code, &status, &error)) << error;
    }
    const auto requests = server.Requests();
    // Guards the indexing below; the requests are expected in the order of the loop, one for each
    // code.
    ASSERT_EQ(requests.size(), 4);
    EXPECT_EQ(requests[0].target, "/api/room-info?code=12%26role%3Dsender");
    EXPECT_EQ(requests[1].target, "/api/room-info?code=12%2034");
    EXPECT_EQ(requests[2].target, "/api/room-info?code=%E5%8F%96%E4%BB%B6");
    EXPECT_EQ(requests[3].target, "/api/room-info?code=a%2526b");
    for (const auto& request : requests) EXPECT_EQ(request.query.queryItems().size(), 1);
    // FullyDecoded undoes the escapes, so the value can be compared with the code exactly as it
    // was handed to QueryRoom.
    EXPECT_EQ(requests[0].query.queryItemValue("code", QUrl::FullyDecoded), "12&role=sender");
    EXPECT_EQ(requests[2].query.queryItemValue("code", QUrl::FullyDecoded), QStringLiteral("取件"));
}

// Two different failures, a refused connection and a 503 with a well-formed body, must give the
// same opening text.
TEST(RoomClientTest, NetworkFailuresAndErrorStatusesBecomeServiceTexts) {
    std::string code;
    std::string error;
    RoomClient refused(FakeHttpServer::RefusingUrl().toStdString(), false);
    EXPECT_FALSE(refused.CreateRoom(&code, &error));
    EXPECT_TRUE(error.starts_with("无法连接文件传输服务: ")) << error;
    // The opening text must be followed by some detail of the failure; its wording is left open.
    EXPECT_GT(error.size(), std::string("无法连接文件传输服务: ").size());

    FakeHttpServer server;
    // An error status counts as a network failure; its body is not read.
    server.Route("GET", "/api/room-info", FakeReply::Json(QJsonObject{{"exists", true}}, 503));
    RoomClient client(server.BaseUrl().toStdString(), false);
    RoomStatus status;
    // Without this, the check below could pass on the text left by the refused connection.
    error.clear();
    EXPECT_FALSE(client.QueryRoom("1", &status, &error));
    EXPECT_TRUE(error.starts_with("无法连接文件传输服务: ")) << error;
    // The 503 carried exists = true, so a false here shows that nothing of its body reached the
    // status.
    EXPECT_FALSE(status.exists);
}

// The elapsed time is held from both sides. The lower bound shows that the client really waited
// and did not fail early for another reason; the upper one leaves 20 seconds of slack for a slow
// machine. The steady clock is not moved by changes to the system time.
TEST(RoomClientTest, SilentServiceIsAbandonedAtTheFixedBound) {
    FakeHttpServer server;
    server.Route("POST", "/api/create-room", FakeReply::Silent());
    RoomClient client(server.BaseUrl().toStdString(), false);
    std::string code;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.CreateRoom(&code, &error));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "连接文件传输服务超时");
    EXPECT_GE(elapsed, std::chrono::milliseconds(kRoomReplyTimeoutMs));
    EXPECT_LT(elapsed, std::chrono::milliseconds(kRoomReplyTimeoutMs) + std::chrono::seconds(20));
}

// The service answers with a few members: a reply that goes on is cut short
// near the limit, well before the bound of a call, and reported as too large,
// for both calls.
TEST(RoomClientTest, EndlessReplyIsCutShortNearTheLimit) {
    // The client's read buffer stops a megabyte past the limit; a client that
    // never stops takes this much within a fraction of the bound of a call.
    constexpr qint64 kCeiling = 16 * 1024 * 1024;
    // Pairs a route with the client call that uses it, so that one loop can put both calls through
    // the same checks. run returns the call's own result and fills in the error text.
    struct Call {
        const char* method;
        const char* path;
        std::function<bool(RoomClient&, std::string*)> run;
    };
    const Call calls[] = {
        {"POST", "/api/create-room",
         [](RoomClient& client, std::string* error) {
             // Checked inside the lambda because only this call hands out a code: a reply cut
             // short must not leave part of one behind.
             std::string code = "untouched";
             const bool ok = client.CreateRoom(&code, error);
             EXPECT_EQ(code, "untouched");
             return ok;
         }},
        {"GET", "/api/room-info",
         [](RoomClient& client, std::string* error) {
             RoomStatus status;
             return client.QueryRoom("123456", &status, error);
         }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.path);
        FakeHttpServer server;
        // Endless in practice, and paced so that a client without a limit
        // holds a bounded amount until the call's own bound ends it.
        FakeReply reply = FakeReply::Generated(std::numeric_limits<qint64>::max() / 2, false, 5ms);
        // At one piece of 64 KiB every 5 ms, a client that never stops reaches the 16 MiB ceiling
        // after 256 pieces, or about 1.3 seconds.
        reply.pieceBytes = 64 * 1024;
        server.Route(call.method, call.path, reply);
        RoomClient client(server.BaseUrl().toStdString(), false);
        std::string error;

        EXPECT_FALSE(call.run(client, &error));

        EXPECT_EQ(error, "信令服务返回的应答过大");
        // The client's return does not mean that the server has noticed the closed connection yet.
        // The byte count and the early-close flag are read only once the server has finished with
        // the reply.
        ASSERT_TRUE(server.WaitForReplyEnd(0));
        const auto record = server.Requests().value(0);
        EXPECT_TRUE(record.clientClosedEarly);
        EXPECT_LT(record.replyBodyBytesSent, kCeiling) << "the client kept taking the reply";
        std::printf("%s: server sent %lld bytes\n", call.path, static_cast<long long>(record.replyBodyBytesSent));
    }
}

// Against a service that would keep a call waiting (an endless reply, an
// endless header section, a trickle of 32 bytes every 2 s, silence) each call
// ends, with the text the user sees for a reply too large to read or for the
// room service's time-out (not the signalling socket's), and lets go of its
// connection; a call to a healthy service then succeeds.
TEST(RoomClientTest, EveryCallEndsAgainstAHostileService) {
    for (const cdrc::testsupport::HostileServer& hostile : cdrc::testsupport::HostileServers()) {
        SCOPED_TRACE(hostile.name);
        const std::string kind = hostile.name;
        // Picks the expected text: the two endless kinds must run into the size limit, the others
        // into the time limit. An endless header section counts as a reply too large although no
        // body has arrived.
        const bool endless = kind == "EndlessReply" || kind == "EndlessHeader";
        FakeHttpServer server;
        server.Route("POST", "/api/create-room", hostile.reply());
        server.Route("GET", "/api/room-info", hostile.reply());
        RoomClient client(server.BaseUrl().toStdString(), false);
        std::string code = "untouched";
        std::string error;
        EXPECT_FALSE(client.CreateRoom(&code, &error));
        EXPECT_EQ(code, "untouched");
        EXPECT_EQ(error, endless ? "信令服务返回的应答过大" : "连接文件传输服务超时");
        RoomStatus status;
        // Cleared so that the query has to set its own text; both calls expect the same one.
        error.clear();
        EXPECT_FALSE(client.QueryRoom("123456", &status, &error));
        EXPECT_EQ(error, endless ? "信令服务返回的应答过大" : "连接文件传输服务超时");
        // The indexes follow the order of the calls above: 0 is the room creation, 1 the query.
        for (int index : {0, 1}) {
            EXPECT_TRUE(server.WaitForReplyEnd(index)) << "the connection was never closed";
            const auto record = server.Requests().value(index);
            EXPECT_TRUE(record.clientClosedEarly);
            // Header bytes are added because an endless header section is sent there; the body
            // count alone would say nothing about it.
            EXPECT_LT(record.replyBodyBytesSent + record.replyHeaderBytesSent, cdrc::testsupport::kEndlessBytes)
                << "the call took all the server offered";
        }

        // A new server and a new client, run after each hostile kind, show that the abandoned
        // calls left nothing behind in the process that blocks later ones.
        FakeHttpServer healthy;
        healthy.Route("POST", "/api/create-room", FakeReply::Json(QJsonObject{{"success", true}, {"code", "482913"}}));
        RoomClient next(healthy.BaseUrl().toStdString(), false);
        EXPECT_TRUE(next.CreateRoom(&code, &error)) << error;
        EXPECT_EQ(code, "482913");
    }
}

// Replies are capped, which holds over HTTP/1.1 only: both calls ask for it,
// even of a service that offers HTTP/2.
TEST(RoomClientTest, CallsAskForHttp1EvenOfAServiceThatOffersHttp2) {
    FakeHttpServer http2(
        cdrc::testsupport::TestCertificateAuthority::Shared().IssueLoopbackServer().Http2OfferingConfiguration());
    // Used for the probe only, not by the client under test: the server's certificate comes from a
    // test authority, so the probe does not verify it.
    QSslConfiguration unverified = QSslConfiguration::defaultConfiguration();
    unverified.setPeerVerifyMode(QSslSocket::VerifyNone);
    // The precondition that gives the test its meaning: Qt's defaults must choose HTTP/2 with this
    // server. Otherwise the HTTP/1.1 seen below could come from a server that never got HTTP/2
    // going, and not from what the client asked for.
    ASSERT_TRUE(cdrc::testsupport::ExpectQtDefaultsTakeHttp2(http2, unverified));
    http2.Route("POST", "/api/create-room", FakeReply::Json(QJsonObject{{"success", true}, {"code", "482913"}}));
    http2.Route("GET", "/api/room-info", FakeReply::Json(QJsonObject{{"exists", true}}));
    TlsWarnings warnings;
    // The true turns the certificate checks off for this client, which lets it talk to the test
    // server.
    RoomClient client(http2.BaseUrl().toStdString(), true);
    std::string code;
    std::string error;
    ASSERT_TRUE(client.CreateRoom(&code, &error)) << error;
    RoomStatus status;
    ASSERT_TRUE(client.QueryRoom(code, &status, &error)) << error;
    EXPECT_TRUE(status.exists);
    // The probe's connection may still be recorded late; only the calls count.
    const auto requests =
        http2.RequestsTo(QStringLiteral("/api/create-room")) + http2.RequestsTo(QStringLiteral("/api/room-info"));
    ASSERT_EQ(requests.size(), 2);
    for (const auto& request : requests) {
        EXPECT_EQ(request.version, QByteArray("HTTP/1.1")) << request.path.toStdString();
        // PRI is the method word in the fixed opening line of an HTTP/2 connection, "PRI *
        // HTTP/2.0", which a server reading HTTP/1.1 would see as a request.
        EXPECT_NE(request.method, QByteArray("PRI"));
    }
}

// The same TLS server is called with checks on and then off. With checks on, the call fails with
// the usual connection text and nothing is logged. With checks off, both calls succeed and each
// leaves one warning that names its path.
TEST(RoomClientTest, CertificateChecksAreOffOnlyWhenAskedAndEveryUseIsLogged) {
    FakeSignalingServer server(/*tls=*/true);
    TlsWarnings warnings;
    std::string code;
    std::string error;

    RoomClient checking(server.BaseUrl().toStdString(), false);
    EXPECT_FALSE(checking.CreateRoom(&code, &error));
    EXPECT_TRUE(error.starts_with("无法连接文件传输服务: ")) << error;
    // Taken before the second client runs, so a warning from the checking client cannot be
    // mistaken for one of the two expected below.
    EXPECT_TRUE(warnings.Taken().isEmpty());

    RoomClient trusting(server.BaseUrl().toStdString(), true);
    ASSERT_TRUE(trusting.CreateRoom(&code, &error)) << error;
    RoomStatus status;
    ASSERT_TRUE(trusting.QueryRoom(code, &status, &error)) << error;
    EXPECT_TRUE(status.exists);
    const QStringList taken = warnings.Taken();
    // Exactly one warning for each call, in call order; a client that warned only on first use
    // would give one here. The ASSERT also guards the indexing below.
    ASSERT_EQ(taken.size(), 2);
    EXPECT_TRUE(taken[0].contains("/api/create-room")) << taken[0].toStdString();
    EXPECT_TRUE(taken[1].contains("/api/room-info")) << taken[1].toStdString();
}

}  // namespace
}  // namespace cdrc::transfer
