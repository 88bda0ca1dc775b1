// The real-time client against a WebSocket server nobody here wrote: Debian's
// python3-websockets, scripted as a small Pusher-protocol server on loopback
// (soketi_pusher_server.py beside this file).

#include "api/pusher/SoketiClient.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using cdrc::Notification;
using cdrc::SoketiClient;
using cdrc::SoketiConnectionState;
using cdrc::testsupport::WaitUntil;
using namespace std::chrono_literals;

QString Python() {
    // Debian's interpreter, which has python3-websockets; a python3 earlier
    // on PATH may not.
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                             : QStringLiteral("python3");
}

// The scripted server as a child process; always stopped with the object.
class PusherServer {
public:
    // Blocks until the child prints its PORT line or the wait runs out. On failure nothing is
    // thrown: port_ stays 0, so every user has to check Port() before going on.
    explicit PusherServer(const QStringList& extra_args = {}) {
        // This handler is the only writer of buffer_ and lines_, so new output becomes visible
        // only while Qt handles the process's events.
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            buffer_ += process_.readAllStandardOutput();
            qsizetype end = 0;
            // One read may end in the middle of a line. If "PORT 40" arrives first and "123\n"
            // later, the first pass finds no newline and keeps the bytes; the second stores "PORT
            // 40123" and removes it together with its newline.
            while ((end = buffer_.indexOf('\n')) >= 0) {
                lines_.push_back(QString::fromUtf8(buffer_.left(end)));
                buffer_.remove(0, end + 1);
            }
        });
        // The child's stderr goes straight to the test's own stderr, so a Python traceback shows
        // up in the test log and cannot mix with the lines parsed from stdout.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(Python(), QStringList{QStringLiteral(CDRC_TEST_DIR "/soketi_pusher_server.py")} + extra_args);
        // "PORT " is five characters long, hence mid(5). Text that is not a 16-bit number converts
        // to 0, which reads the same as a server that never started.
        if (WaitFor(QStringLiteral("PORT "), 1)) {
            port_ = Lines(QStringLiteral("PORT ")).front().mid(5).toUShort();
        }
    }

    ~PusherServer() { Stop(); }

    quint16 Port() const { return port_; }
    QUrl Url(const QString& scheme = QStringLiteral("http")) const {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port_));
    }

    // The script is driven by one command per line on stdin, so the newline is added here and
    // callers pass the bare command. The write is only queued; the effect has to be awaited
    // separately.
    void Command(const QByteArray& line) { process_.write(line + "\n"); }

    // Stops listening and drops every connection; waits for the exit.
    void Stop() {
        // Makes a second call harmless, as when a test stops the server itself and the destructor
        // calls this again.
        if (process_.state() == QProcess::NotRunning) {
            return;
        }
        Command("stop");
        process_.closeWriteChannel();
        // Bounded at ten seconds for a normal exit and ten more after the kill, so a hung child
        // cannot block the test run for good.
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }

    // Returns matches in order of arrival and consumes nothing, so counts and indexes run from the
    // start of the process.
    std::vector<QString> Lines(const QString& prefix) const {
        std::vector<QString> out;
        for (const QString& line : lines_) {
            if (line.startsWith(prefix)) {
                out.push_back(line);
            }
        }
        return out;
    }

    // The count is a total, not an increment: after one RECV line has been seen, waiting for the
    // next one means passing 2.
    bool WaitFor(const QString& prefix, size_t count,
                 std::chrono::milliseconds timeout = cdrc::testsupport::kWaitBound) {
        return WaitUntil([&] { return Lines(prefix).size() >= count; }, timeout);
    }

    // The client's messages, parsed.
    std::vector<QJsonObject> Received() const {
        // Text that does not parse still yields an entry, an empty object, so indexes here match
        // those of the RECV lines.
        std::vector<QJsonObject> out;
        for (const QString& line : Lines(QStringLiteral("RECV "))) {
            out.push_back(QJsonDocument::fromJson(line.mid(5).toUtf8()).object());
        }
        return out;
    }

private:
    // Declared first and so destroyed last, after the members its output handler writes to; the
    // destructor must therefore end the child before any member goes away.
    QProcess process_;
    QByteArray buffer_;
    std::vector<QString> lines_;
    quint16 port_ = 0;
};

// Collects the client's signals for later checks. The handlers capture this but are tied to
// context, so they are disconnected when the recorder is destroyed, even if the client lives on.
struct Recorder {
    QObject context;
    std::vector<Notification> errors;
    int disconnected = 0;
    std::vector<std::pair<QString, int>> connected;
    std::vector<QString> subscribed;
    std::vector<cdrc::SoketiEvent> events;

    explicit Recorder(SoketiClient* client) {
        QObject::connect(client, &cdrc::ActiveNotify::ErrorOccurred, &context,
                         [this](const Notification& n) { errors.push_back(n); });
        QObject::connect(client, &SoketiClient::Disconnected, &context, [this] { ++disconnected; });
        QObject::connect(client, &SoketiClient::Connected, &context,
                         [this](const QString& id, int timeout) { connected.emplace_back(id, timeout); });
        QObject::connect(client, &SoketiClient::Subscribed, &context,
                         [this](const QString& c) { subscribed.push_back(c); });
        QObject::connect(client, &SoketiClient::EventReceived, &context,
                         [this](const cdrc::SoketiEvent& e) { events.push_back(e); });
    }
};

// Replaces only the reconnect delays, with five steps of 100 ms, so that tests needing several
// attempts finish quickly; the other timings keep their defaults.
cdrc::SoketiTimings FastTimings() {
    cdrc::SoketiTimings t;
    t.reconnect_delays = {100ms, 100ms, 100ms, 100ms, 100ms};
    return t;
}

// Member order matters: rec connects to client in its constructor, so client must be declared
// before it. On teardown the recorder goes first, then the client, and the server process last.
class SoketiPusherServerTest : public ::testing::Test {
protected:
    SoketiPusherServerTest() : rec(&client) { client.SetTimings(FastTimings()); }

    // The check sits here rather than in the constructor because a fatal gtest assertion needs a
    // void function to return from.
    void SetUp() override { ASSERT_NE(server.Port(), 0) << "the scripted server did not start"; }

    PusherServer server;
    SoketiClient client;
    Recorder rec;
};

TEST_F(SoketiPusherServerTest, EstablishesSubscribesAndReceivesEvents) {
    // Subscribing before there is a connection is allowed: the client keeps the channel and sends
    // the subscribe message once connected.
    client.Subscribe(QStringLiteral("news"));
    client.Configure(server.Url(), QStringLiteral("textkey"));
    client.Start();
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    EXPECT_EQ(server.Lines(QStringLiteral("CONNECT ")),
              std::vector<QString>{QStringLiteral("CONNECT /app/textkey?protocol=7&client=cdrc-core&version=1.1.4")});
    // Data given as JSON text in a string, as Pusher servers send it.
    ASSERT_EQ(rec.connected.size(), 1u);
    EXPECT_EQ(rec.connected[0], std::make_pair(QStringLiteral("1.7"), 120));

    ASSERT_TRUE(WaitUntil([&] { return !rec.subscribed.empty(); }));
    EXPECT_EQ(rec.subscribed, std::vector<QString>{QStringLiteral("news")});
    ASSERT_EQ(server.Received().size(), 1u);
    EXPECT_EQ(server.Received()[0],
              (QJsonObject{{"event", "pusher:subscribe"}, {"data", QJsonObject{{"channel", "news"}}}}));

    // The payload is a string holding JSON text, yet the event must carry it as a parsed object.
    // The user_id appears only inside that payload, so the client has to lift it out, while
    // socket_id is the id of the current connection.
    server.Command(R"(send {"event":"update","channel":"news","data":"{\"user_id\":\"u7\",\"n\":1}"})");
    ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty(); }));
    const cdrc::SoketiEvent& ev = rec.events[0];
    EXPECT_EQ(ev.event, QStringLiteral("update"));
    EXPECT_EQ(ev.channel, QStringLiteral("news"));
    EXPECT_EQ(ev.socket_id, QStringLiteral("1.7"));
    EXPECT_EQ(ev.user_id, QStringLiteral("u7"));
    EXPECT_EQ(ev.data, QJsonValue(QJsonObject{{"user_id", "u7"}, {"n", 1}}));

    client.Unsubscribe(QStringLiteral("news"));
    ASSERT_TRUE(server.WaitFor(QStringLiteral("RECV "), 2));
    EXPECT_EQ(server.Received()[1],
              (QJsonObject{{"event", "pusher:unsubscribe"}, {"data", QJsonObject{{"channel", "news"}}}}));
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(SoketiPusherServerTest, ConnectionDataAsObject) {
    // The key is the only input that differs from the other tests, and the expected timeout
    // becomes 30 instead of 120.
    client.Configure(server.Url(), QStringLiteral("object-30"));
    client.Start();
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    ASSERT_EQ(rec.connected.size(), 1u);
    EXPECT_EQ(rec.connected[0], std::make_pair(QStringLiteral("1.7"), 30));
}

TEST_F(SoketiPusherServerTest, PingsAndServerErrors) {
    client.Configure(server.Url(), QStringLiteral("textkey"));
    client.Start();
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));

    // Protocol-level ping: answered with a pong message, not delivered.
    server.Command(R"(send {"event":"pusher:ping","data":{}})");
    // Nothing is subscribed in this test, so the pong is the first message the server receives.
    ASSERT_TRUE(server.WaitFor(QStringLiteral("RECV "), 1));
    EXPECT_EQ(server.Received()[0], (QJsonObject{{"event", "pusher:pong"}, {"data", QJsonObject{}}}));

    // WebSocket ping: the server's library sees the pong frame.
    server.Command("ping");
    EXPECT_TRUE(server.WaitFor(QStringLiteral("PONG"), 1));

    // Two forms of server error: message and code are joined to "Over quota (4004)" under
    // kSoketiError, while an error without data is reported as kSoketiPusherError. Neither one
    // ends the connection.
    server.Command(R"(send {"event":"pusher:error","data":{"message":"Over quota","code":4004}})");
    server.Command(R"(send {"event":"pusher:error"})");
    ASSERT_TRUE(WaitUntil([&] { return rec.errors.size() == 2; }));
    EXPECT_EQ(rec.errors[0].code, Notification::kSoketiError);
    EXPECT_EQ(rec.errors[0].params.value(QStringLiteral("error")).toString(), QStringLiteral("Over quota (4004)"));
    EXPECT_EQ(rec.errors[1].code, Notification::kSoketiPusherError);

    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(rec.disconnected, 0);
}

TEST_F(SoketiPusherServerTest, ServerCloseLeadsToReconnectAndResubscription) {
    client.Subscribe(QStringLiteral("news"));
    client.Configure(server.Url(), QStringLiteral("textkey"));
    client.Start();
    ASSERT_TRUE(WaitUntil([&] { return rec.subscribed.size() == 1; }));

    server.Command("close");
    ASSERT_TRUE(WaitUntil([&] { return rec.disconnected == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return rec.connected.size() == 2; }));
    EXPECT_EQ(rec.connected[1].first, QStringLiteral("2.14"));
    // The test calls Subscribe only once, so the second confirmation shows that the client renewed
    // the subscription by itself on the new connection, which has its own socket id.
    ASSERT_TRUE(WaitUntil([&] { return rec.subscribed.size() == 2; }));
    EXPECT_EQ(server.Lines(QStringLiteral("CONNECT ")).size(), 2u);
    // A close handshake from the server is not reported as an error.
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(SoketiPusherServerTest, ReconnectsAfterTheServerWentAway) {
    client.Subscribe(QStringLiteral("news"));
    client.Configure(server.Url(), QStringLiteral("textkey"));
    client.Start();
    ASSERT_TRUE(WaitUntil([&] { return rec.subscribed.size() == 1; }));
    // The client's URL is not changed later, so the replacement server must listen on this same
    // port.
    const quint16 port = server.Port();

    server.Stop();
    // The first count is the loss of the established connection; the later ones come from failed
    // attempts, which also emit Disconnected.
    ASSERT_TRUE(WaitUntil([&] { return rec.disconnected >= 1; }));
    // Attempts against the closed port fail and are retried.
    ASSERT_TRUE(WaitUntil([&] { return rec.disconnected >= 3; }));
    EXPECT_FALSE(client.IsConnected());

    PusherServer again({QStringLiteral("--port"), QString::number(port)});
    ASSERT_EQ(again.Port(), port);
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    ASSERT_TRUE(again.WaitFor(QStringLiteral("RECV "), 1));
    // The new process starts with an empty record, so index 0 is the first message sent after the
    // reconnect.
    EXPECT_EQ(again.Received()[0],
              (QJsonObject{{"event", "pusher:subscribe"}, {"data", QJsonObject{{"channel", "news"}}}}));
    // How many attempts fail before the new server is up depends on timing, so only the kind of
    // error is checked, not the number.
    for (const Notification& n : rec.errors) {
        EXPECT_EQ(n.code, Notification::kNetworkError);
    }
}

// Verification of the server certificate stays on: a self-signed certificate
// ends the attempt before any WebSocket byte is exchanged.
TEST(SoketiPusherServerTlsTest, SelfSignedCertificateIsRefused) {
    cdrc::testsupport::TempDir dir;
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    // The -nodes option leaves the private key unencrypted, so the server can load it without a
    // passphrase.
    openssl.start(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
         QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
         QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
    ASSERT_TRUE(openssl.waitForFinished(cdrc::testsupport::kWaitBoundMs));
    ASSERT_EQ(openssl.exitCode(), 0);

    PusherServer server({QStringLiteral("--cert"), cert, QStringLiteral("--key"), key});
    ASSERT_NE(server.Port(), 0);
    SoketiClient client;
    client.SetTimings(FastTimings());
    Recorder rec(&client);
    std::vector<SoketiConnectionState> states;
    QObject::connect(&client, &SoketiClient::ConnectionStateChanged, &rec.context,
                     [&](SoketiConnectionState s) { states.push_back(s); });
    client.Configure(server.Url(QStringLiteral("https")), QStringLiteral("textkey"));
    client.Start();
    ASSERT_TRUE(WaitUntil([&] { return rec.disconnected >= 1; }));
    ASSERT_FALSE(rec.errors.empty());
    EXPECT_EQ(rec.errors[0].code, Notification::kNetworkError);
    const QString reason = rec.errors[0].params.value(QStringLiteral("error_string")).toString();
    // The wording comes from the TLS layer, so only one word is matched, in any case.
    EXPECT_TRUE(reason.contains(QStringLiteral("certificate"), Qt::CaseInsensitive)) << reason.toStdString();
    EXPECT_TRUE(rec.connected.empty());
    EXPECT_TRUE(server.Lines(QStringLiteral("CONNECT ")).empty());
    // A refused certificate is handled like other network failures: the client plans another
    // attempt rather than giving up.
    EXPECT_EQ(states.back(), SoketiConnectionState::kReconnecting);
    // Never got as far as the WebSocket handshake.
    EXPECT_TRUE(std::find(states.begin(), states.end(), SoketiConnectionState::kHandshaking) == states.end());
    // The client is still in its retry cycle here. Stopping it ends that before states is
    // destroyed, which happens ahead of rec, whose context keeps the state handler connected.
    client.Stop();
}

}  // namespace
