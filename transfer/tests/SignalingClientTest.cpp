// The signalling client: frame dispatch, and real sockets against the fake
// signalling service on loopback (relay, failures to open, closes).

// GLib before Qt: Qt's "signals" keyword macro breaks its headers.
#include <glib.h>

#include "SignalingClient.h"
#include "SignalingEventLog.h"

#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/FakeSignalingServer.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cdrc::transfer {
namespace {

using cdrc::testsupport::FakeSignalingServer;
using cdrc::testsupport::SocketAdmission;
using testing::EventLog;
using testing::Open;
using namespace std::chrono_literals;

// One row of the table: frame is passed to HandleText exactly as written, and events is the
// complete log expected from it, in order. An empty list means that the frame leaves no trace at
// all, not even a log line.
struct FrameCase {
    const char* name;
    const char* frame;
    std::vector<std::string> events;
};

class FrameDispatchTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameDispatchTest, CallsTheHandlerOfTheTable) {
    EventLog log;
    // The client is never opened, so the address is not used for a connection. HandleText runs the
    // handlers on the test's own thread, which is why the log can be compared right after the call
    // without waiting.
    SignalingClient client("http://127.0.0.1:1", "1", SignalingClient::kSender, false, log.Handlers());
    client.HandleText(GetParam().frame);
    EXPECT_EQ(log.Lines(), GetParam().events);
}

// The rows pin down the order of the checks. A JSON object is logged with its type first, even if
// the type is unknown or missing, while an array or plain text stops before that. An empty sdp or
// candidate then ends at the log line, whereas a missing role still reaches its handler as an
// empty string. The text of an error is read from the top level only, so the same message inside
// payload gives the fallback text.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameDispatchTest,
    ::testing::Values(
        FrameCase{"PeerJoined",
                  R"({"type":"peer-joined","payload":{"role":"receiver"}})",
                  {"log signaling <- peer-joined", "peer-joined receiver"}},
        FrameCase{
            "PeerJoinedWithoutRole", R"({"type":"peer-joined"})", {"log signaling <- peer-joined", "peer-joined "}},
        FrameCase{"Offer",
                  R"({"type":"offer","payload":{"type":"offer","sdp":"v=0"}})",
                  {"log signaling <- offer", "offer v=0"}},
        FrameCase{"AnswerWithoutInnerType",
                  R"({"type":"answer","payload":{"sdp":"v=1"}})",
                  {"log signaling <- answer", "answer v=1"}},
        FrameCase{"OfferWithEmptySdp", R"({"type":"offer","payload":{"sdp":""}})", {"log signaling <- offer"}},
        FrameCase{"Candidate",
                  R"({"type":"ice-candidate","payload":{"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":3}})",
                  {"log signaling <- ice-candidate", "candidate candidate:1 @0"}},
        FrameCase{"CandidateWithoutMid",
                  R"({"type":"ice-candidate","payload":{"candidate":"candidate:2"}})",
                  {"log signaling <- ice-candidate", "candidate candidate:2 @"}},
        FrameCase{"EmptyCandidate",
                  R"({"type":"ice-candidate","payload":{"candidate":"","sdpMid":"0"}})",
                  {"log signaling <- ice-candidate"}},
        FrameCase{"Disconnection",
                  R"({"type":"disconnection","payload":{"message":"对方已取消"}})",
                  {"log signaling <- disconnection", "disconnection 对方已取消"}},
        FrameCase{"DisconnectionReadsMessageNotReason",
                  R"({"type":"disconnection","payload":{"reason":"传输完成"}})",
                  {"log signaling <- disconnection", "disconnection 对方已断开连接"}},
        FrameCase{"ErrorTopLevelMessage",
                  R"({"type":"error","message":"房间已满"})",
                  {"log signaling <- error", "error 房间已满"}},
        FrameCase{"ErrorMessageInPayload",
                  R"({"type":"error","payload":{"message":"房间已满"}})",
                  {"log signaling <- error", "error 信令服务拒绝了连接"}},
        FrameCase{"PayloadNotObject", R"({"type":"offer","payload":"v=0"})", {"log signaling <- offer"}},
        FrameCase{"UnknownType", R"({"type":"file-list","payload":{}})", {"log signaling <- file-list"}},
        FrameCase{"MissingType", R"({"payload":{"sdp":"v=0"}})", {"log signaling <- "}},
        FrameCase{"Array", R"([{"type":"offer","payload":{"sdp":"v=0"}}])", {}}, FrameCase{"NotJson", "offer v=0", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignalingClientTest, RelaysDescriptionsCandidatesAndDisconnectionBetweenPeers) {
    FakeSignalingServer server;
    // The code holds characters that mean something in a query: pasted in unescaped, its
    // "&role=sender" would become a parameter of its own and the receiver would carry two roles.
    const std::string code = "12&role=sender 取件";
    server.AddRoom(QString::fromStdString(code));
    EventLog senderLog;
    EventLog receiverLog;
    SignalingClient sender(server.BaseUrl().toStdString(), code, SignalingClient::kSender, false, senderLog.Handlers());
    SignalingClient receiver(server.BaseUrl().toStdString(), code, SignalingClient::kReceiver, false,
                             receiverLog.Handlers());
    EXPECT_FALSE(sender.SendRaw("{}")) << "nothing goes out before the socket opens";
    ASSERT_EQ(Open(sender), "open");
    ASSERT_EQ(Open(receiver), "open");
    // The service announces the receiver to the sender; waiting for it makes sure both peers are
    // in the room before anything is relayed.
    ASSERT_TRUE(senderLog.WaitFor("peer-joined receiver"));

    sender.SendDescription("offer", "v=0 offer");
    sender.SendCandidate("candidate:1 1 udp 1 127.0.0.1 5000 typ host", "data7");
    receiver.SendDescription("answer", "v=0 answer");
    // Sent only after the answer on the same socket, so the sender's log gets the two in that
    // order and the frame list below can be compared as a sequence.
    receiver.SendDisconnection("接收完成");
    ASSERT_TRUE(receiverLog.WaitFor("offer v=0 offer"));
    ASSERT_TRUE(receiverLog.WaitFor("candidate candidate:1 1 udp 1 127.0.0.1 5000 typ host @data7"));
    ASSERT_TRUE(senderLog.WaitFor("answer v=0 answer"));
    // The fallback text is expected here, not the reason that was sent: SendDisconnection writes
    // "接收完成" under "reason", while the receiving side reads "message" and finds none.
    ASSERT_TRUE(senderLog.WaitFor("disconnection 对方已断开连接"));
    EXPECT_TRUE(senderLog.Has("log signaling -> offer"));
    EXPECT_FALSE(senderLog.HasPrefix("error"));

    // The code arrived percent-encoded, as one query member.
    const auto targets = server.RequestTargets();
    // Must hold before the indexing below. The sender was opened to completion before the
    // receiver, so its request is the first.
    ASSERT_EQ(targets.size(), 2);
    // Traced through the encoding: "&" becomes %26, "=" becomes %3D, the space becomes %20 and the
    // two Chinese characters become their six UTF-8 bytes. The role that follows is the client's
    // own.
    EXPECT_EQ(targets[0], "/api/ws/webrtc?code=12%26role%3Dsender%20%E5%8F%96%E4%BB%B6&role=sender&channel=shared");
    EXPECT_EQ(targets[1], "/api/ws/webrtc?code=12%26role%3Dsender%20%E5%8F%96%E4%BB%B6&role=receiver&channel=shared");

    // The frames as the service received them, in order on each socket (the
    // two sockets' frames interleave as they happen to arrive).
    std::vector<QJsonObject> fromSender;
    std::vector<QJsonObject> fromReceiver;
    // Splitting by role keeps the order within each socket and drops the order between them, which
    // is not fixed.
    for (const auto& frame : server.Frames())
        (frame.role == "sender" ? fromSender : fromReceiver).push_back(frame.frame);
    // SendCandidate is given no line index, so the client fills in sdpMLineIndex as 0 itself. The
    // description's type appears twice, in the envelope and again in the payload.
    EXPECT_EQ(fromSender,
              (std::vector<QJsonObject>{
                  QJsonObject({{"type", "offer"}, {"payload", QJsonObject{{"type", "offer"}, {"sdp", "v=0 offer"}}}}),
                  QJsonObject({{"type", "ice-candidate"},
                               {"payload", QJsonObject{{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"},
                                                       {"sdpMid", "data7"},
                                                       {"sdpMLineIndex", 0}}}})}));
    EXPECT_EQ(
        fromReceiver,
        (std::vector<QJsonObject>{
            QJsonObject({{"type", "answer"}, {"payload", QJsonObject{{"type", "answer"}, {"sdp", "v=0 answer"}}}}),
            QJsonObject({{"type", "disconnection"}, {"payload", QJsonObject{{"reason", "接收完成"}}}})}));
}

TEST(SignalingClientTest, OpenFailsWithTheTextOfWhatWentWrong) {
    FakeSignalingServer server;
    server.AddRoom("1");
    const std::string base = server.BaseUrl().toStdString();

    server.SetSocketAdmission(SocketAdmission::kCloseBeforeOpen);
    EventLog closedLog;
    SignalingClient closedEarly(base, "1", SignalingClient::kSender, false, closedLog.Handlers());
    const auto start = std::chrono::steady_clock::now();
    // The bound of 60 s is far above the 30 s checked next, so a client that missed the close and
    // ran into its time-out would fail both on the text and on the elapsed time.
    EXPECT_EQ(Open(closedEarly, 60), "信令连接被服务端关闭");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "settled by the close, not by the time-out";
    // A close before the opening is told through Open's error text alone; onError stays quiet,
    // unlike for the refused connection further down.
    EXPECT_FALSE(closedLog.HasPrefix("error"));

    server.SetSocketAdmission(SocketAdmission::kNeverAnswer);
    // The handlers are left empty on purpose of this case: Open's result is all that is checked,
    // and the client has to cope with handlers that are not set.
    SignalingClient silent(base, "1", SignalingClient::kSender, false, {});
    EXPECT_EQ(Open(silent, 1), "连接信令服务超时");
    silent.Close();

    // Nothing listens: the socket's own text, also reported to onError.
    std::string refusedUrl;
    {
        // The server lives only inside this block. Its address is kept while its destructor gives
        // up the port, which leaves a well-formed URL with no listener behind it.
        FakeSignalingServer gone;
        refusedUrl = gone.BaseUrl().toStdString();
    }
    EventLog refusedLog;
    SignalingClient refused(refusedUrl, "1", SignalingClient::kSender, false, refusedLog.Handlers());
    const std::string text = Open(refused);
    // The wording belongs to the socket library and the system, so the test only rules out
    // success, the time-out text and an empty string.
    EXPECT_NE(text, "open");
    EXPECT_NE(text, "连接信令服务超时");
    EXPECT_FALSE(text.empty());
    // Polled, because onError may run on the socket's thread and reach the log slightly after Open
    // has returned.
    EXPECT_TRUE(FakeSignalingServer::WaitFor([&] { return refusedLog.HasPrefix("error "); }));
}

// A reply to the opening that is not an accepted upgrade ends the opening at
// its headers: the body is not read, however long it is. The server counts
// what its socket took, so the loopback buffers of both ends (the sending
// one grows to 4 MiB) come on top of the little the client reads; a client
// that reads the body takes hundreds of megabytes in the bound of Open.
constexpr qint64 kMaxRefusalBodyBytes = 8 * 1024 * 1024;
// The socket library's text for a refused opening (untranslated in tests).
constexpr char kNotAccepted[] = "The server did not accept the WebSocket handshake.";

// A service that answers the socket's opening with an endless reply, an
// endless header section, a trickle of 32 bytes every 2 s, or not at all: the opening ends (by its
// failure, or at the bound Open is given) and the client lets go of the
// connection, having taken no more than a small bound of an endless refusal.
TEST(SignalingClientTest, OpeningEndsAgainstAHostileService) {
    // Each kind of reply gets its own server and client, so index 0 below is the request of this
    // round.
    for (const cdrc::testsupport::HostileServer& hostile : cdrc::testsupport::HostileServers()) {
        SCOPED_TRACE(hostile.name);
        cdrc::testsupport::FakeHttpServer server;
        const auto reply = hostile.reply;
        // The lambda keeps its own copy of the reply maker and calls it for each request, so it
        // does not depend on the loop's reference.
        server.SetFallback([reply](const cdrc::testsupport::HttpRequestRecord&) { return reply(); });
        SignalingClient client(server.BaseUrl().toStdString(), "1", SignalingClient::kSender, false, {});
        // Five seconds bound the replies that never settle the opening by themselves; the endless
        // ones are expected to fail earlier, with the texts checked below.
        const std::string text = Open(client, 5);
        EXPECT_NE(text, "open");
        EXPECT_FALSE(text.empty());
        client.Close();
        // The byte counts are read only after the server has finished with the reply; before that
        // they could still grow. ASSERT stops the test here if the client holds on to the
        // connection.
        ASSERT_TRUE(server.WaitForReplyEnd(0));
        const auto record = server.Requests().value(0);
        EXPECT_TRUE(record.clientClosedEarly);
        // Only the two endless replies can show a client that reads on, so the exact text and the
        // byte limit are checked for them alone.
        if (std::string(hostile.name) == "EndlessReply") {
            EXPECT_EQ(text, kNotAccepted);
            EXPECT_LE(record.replyBodyBytesSent, kMaxRefusalBodyBytes) << "the opening kept reading the refusal";
        }
        if (std::string(hostile.name) == "EndlessHeader") {
            // The socket library's own cap on the header section ends it:
            // said as such, not as a close by the service.
            EXPECT_EQ(text, "信令服务的应答头过长");
            EXPECT_LE(record.replyHeaderBytesSent, kMaxRefusalBodyBytes) << "the opening kept reading the headers";
        }
        std::printf("%s: %s; server sent %lld bytes\n", hostile.name, text.c_str(),
                    static_cast<long long>(record.replyBodyBytesSent));
    }
}

// Any reply but an accepted upgrade refuses the opening with the socket
// library's one text, also told to onError, whatever its status and body.
TEST(SignalingClientTest, RefusedOpeningTellsTheRefusalAndReadsNoBody) {
    struct RefusalCase {
        const char* name;
        cdrc::testsupport::FakeReply reply;
        const char* text;
    };
    // Takes the endless body but replaces the status, so that a refusal by status is also shown
    // not to wait for the end of its body.
    cdrc::testsupport::FakeReply endlessForbidden = cdrc::testsupport::FakeReply::Endless();
    endlessForbidden.status = 403;
    const RefusalCase cases[] = {
        {"BadRequest", cdrc::testsupport::FakeReply::Raw("bad upgrade", 400, "text/plain"), kNotAccepted},
        {"Forbidden", cdrc::testsupport::FakeReply::Raw({}, 403), kNotAccepted},
        {"ServerError", cdrc::testsupport::FakeReply::Json(QJsonObject{{"message", "down"}}, 500), kNotAccepted},
        {"PlainOk", cdrc::testsupport::FakeReply::Raw("<html></html>", 200, "text/html"), kNotAccepted},
        {"EndlessForbidden", endlessForbidden, kNotAccepted},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        cdrc::testsupport::FakeHttpServer server;
        server.SetFallback([reply = c.reply](const cdrc::testsupport::HttpRequestRecord&) { return reply; });
        EventLog log;
        SignalingClient client(server.BaseUrl().toStdString(), "1", SignalingClient::kSender, false, log.Handlers());
        EXPECT_EQ(Open(client), c.text);
        EXPECT_TRUE(log.WaitFor(std::string("error ") + c.text));
        // A refused opening ends in onError only. onClosed is kept for a socket that had been
        // open.
        EXPECT_FALSE(log.Has("closed"));
        // The endless reply has no end of its own, so the client is closed before the wait for the
        // reply's end.
        client.Close();
        ASSERT_TRUE(server.WaitForReplyEnd(0));
        EXPECT_LE(server.Requests().value(0).replyBodyBytesSent, kMaxRefusalBodyBytes);
    }
}

TEST(SignalingClientTest, ServiceRefusalAfterOpenReachesOnlyOnErrorAndTheCloseIsNotAnError) {
    FakeSignalingServer server;
    server.AddRoom("1");
    // Both optionals hold a value, so the service refuses in both rounds. The second holds a null
    // QString, for which the client's fallback text is expected in place of a message.
    for (const std::optional<QString>& message :
         {std::optional<QString>(QStringLiteral("房间已满")), std::optional<QString>(QString())}) {
        server.SetErrorOnJoin(message);
        EventLog log;
        SignalingClient client(server.BaseUrl().toStdString(), "1", SignalingClient::kReceiver, false, log.Handlers());
        // Opening succeeds although the service refuses: the refusal is an ordinary error frame
        // that arrives after the upgrade, so Open cannot report it.
        EXPECT_EQ(Open(client), "open");
        const std::string expected = message->isNull() ? "信令服务拒绝了连接" : message->toStdString();
        ASSERT_TRUE(log.WaitFor("error " + expected));
        // The count below is taken only after "closed" is logged, so an error caused by the close
        // itself would be included in it.
        ASSERT_TRUE(log.WaitFor("closed"));
        int errors = 0;
        for (const auto& line : log.Lines()) errors += line.starts_with("error") ? 1 : 0;
        EXPECT_EQ(errors, 1);
        // The service's close is enough to stop sending; the client's own Close has not been
        // called here.
        EXPECT_FALSE(client.SendRaw("{}"));
    }
}

TEST(SignalingClientTest, RemoteCloseIsReportedAsClosedAndCloseSilencesEverything) {
    FakeSignalingServer server;
    server.AddRoom("9");
    EventLog log;
    SignalingClient client(server.BaseUrl().toStdString(), "9", SignalingClient::kSender, false, log.Handlers());
    ASSERT_EQ(Open(client), "open");
    server.CloseAllSockets();
    ASSERT_TRUE(log.WaitFor("closed"));
    EXPECT_FALSE(log.HasPrefix("error"));
    EXPECT_FALSE(client.SendRaw("{}"));

    EventLog quietLog;
    SignalingClient quiet(server.BaseUrl().toStdString(), "9", SignalingClient::kReceiver, false, quietLog.Handlers());
    ASSERT_EQ(Open(quiet), "open");
    // The count of one shows two things: the first client's socket is gone on the service's side,
    // and the new one is registered there. Open returning says only that the client's side is
    // ready.
    ASSERT_TRUE(FakeSignalingServer::WaitFor([&] { return server.OpenSocketCount() == 1; }));
    quiet.Close();
    // Close may be called again on a client that is already closed.
    quiet.Close();
    ASSERT_TRUE(FakeSignalingServer::WaitFor([&] { return server.OpenSocketCount() == 0; }));
    server.SendToPeer("9", "receiver", R"({"type":"offer","payload":{"sdp":"late"}})");
    EXPECT_FALSE(quiet.SendRaw("{}"));
    // Feeding the frame in directly shows that the silence comes from the client's own closed
    // state, not merely from the lack of a socket to deliver it.
    quiet.HandleText(R"({"type":"offer","payload":{"sdp":"late"}})");
    // The log must be completely empty, so the client's own Close produces neither "closed" nor a
    // log line.
    EXPECT_TRUE(quietLog.Lines().empty());
}

TEST(SignalingClientTest, CloseFromAHandlerIsJoinedByTheNextCloseElsewhere) {
    FakeSignalingServer server;
    server.AddRoom("5");
    // Declared before the handlers so that the lambda can refer to it; it is filled in before
    // Open, and so before any handler can run.
    std::unique_ptr<SignalingClient> client;
    // Both flags are written on the socket's thread and read on the test's, hence atomic.
    std::atomic<bool> closedInHandler{false};
    std::atomic<bool> handlerEnded{false};
    SignalingClient::Handlers handlers;
    handlers.onDisconnection = [&](const std::string&) {
        // A thread cannot join itself, so this call has to return with the thread still running
        // and leave the join to a later Close.
        client->Close();  // as a transfer's abort does, on the socket's thread
        closedInHandler = true;
        // Keeps the handler busy after its Close. Without a join, the second Close would return
        // within these 200 ms and find handlerEnded still false.
        std::this_thread::sleep_for(200ms);
        handlerEnded = true;
    };
    client = std::make_unique<SignalingClient>(server.BaseUrl().toStdString(), "5", SignalingClient::kReceiver, false,
                                               handlers);
    ASSERT_EQ(Open(*client), "open");
    server.SendToPeer("5", "receiver", R"({"type":"disconnection","payload":{"message":"bye"}})");
    // Makes sure the Close in the handler came first; otherwise the Close below could be the first
    // one and the test would cover another case.
    ASSERT_TRUE(FakeSignalingServer::WaitFor([&] { return closedInHandler.load(); }));
    // The socket's thread has ended, with the handler, once this returns.
    client->Close();
    // Checked without waiting, since the join itself is what must guarantee it.
    EXPECT_TRUE(handlerEnded);
    // The client goes before the flags and handlers it refers to; left to the end of the scope, it
    // would outlive them, being declared first.
    client.reset();
}

TEST(SignalingClientTest, SystemCaBundleHoldsTheSystemCertificatesOnce) {
    const std::string& path = SystemCaBundlePath();
    ASSERT_FALSE(path.empty());
    // Comparing addresses, not texts, shows that a second call hands out the same string object.
    EXPECT_EQ(&SystemCaBundlePath(), &path);
    EXPECT_TRUE(QString::fromStdString(path).contains("cdrc-ca-"));
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QSslCertificate> inFile = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    // List equality covers number and order too, so a certificate left out or written twice would
    // fail.
    EXPECT_EQ(inFile, QSslConfiguration::systemCaCertificates());
}

}  // namespace
}  // namespace cdrc::transfer
