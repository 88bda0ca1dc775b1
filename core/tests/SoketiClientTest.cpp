// The real-time client against a raw TCP server of the test's own, which can
// send what a good WebSocket server never sends and shows exactly what the
// client writes on the wire.

#include "SoketiClientTestAccess.h"
#include "api/pusher/SoketiClient.h"

#include "cdrc/ReplyGuards.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QPointer>
#include <QProperty>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVariant>

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace {

using cdrc::Notification;
using cdrc::SoketiClient;
using cdrc::SoketiConnectionState;
using cdrc::testsupport::WaitUntil;
using namespace std::chrono_literals;

// Fixed string from the WebSocket standard. Accept() appends it to the client's key before
// hashing, so one changed character would make the client refuse each good response.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Takes ints so that callers can write values such as 0x81 without a cast, and appends byte by
// byte so that zeros are kept; a plain string literal would end at the first one.
QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) {
        out.append(static_cast<char>(v));
    }
    return out;
}

// A server frame: first byte as given, unmasked unless a mask is given.
QByteArray ServerFrame(int first_byte, const QByteArray& payload, const QByteArray& mask = {}) {
    QByteArray out;
    out.append(static_cast<char>(first_byte));
    // The mask flag is the top bit of the second byte, which shares that byte with the 7-bit
    // length; hence the OR in the three length forms below.
    const int mask_bit = mask.isEmpty() ? 0 : 0x80;
    const auto size = static_cast<uint64_t>(payload.size());
    // Picks the shortest length form, as the standard asks: up to 125 in the byte itself, up to
    // 65535 in two more bytes, and eight more beyond that. A payload of 300 bytes gives 126, 0x01,
    // 0x2C.
    if (size <= 125) {
        out.append(static_cast<char>(mask_bit | static_cast<int>(size)));
    } else if (size <= 0xFFFF) {
        out.append(static_cast<char>(mask_bit | 126));
        out.append(static_cast<char>(size >> 8));
        out.append(static_cast<char>(size & 0xFF));
    } else {
        out.append(static_cast<char>(mask_bit | 127));
        // Writes the length with the highest byte first: 4194304 (0x400000) becomes 0, 0, 0, 0, 0,
        // 0x40, 0, 0.
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.append(static_cast<char>((size >> shift) & 0xFF));
        }
    }
    if (mask.isEmpty()) {
        return out + payload;
    }
    out += mask;
    // The mask must hold four bytes, because the index runs over 0 to 3. XOR undoes itself, so a
    // receiver recovers the payload with the same step.
    for (qsizetype i = 0; i < payload.size(); ++i) {
        out.append(static_cast<char>(payload[i] ^ mask[i % 4]));
    }
    return out;
}

// 0x81 is the final-fragment bit 0x80 with opcode 1, text: a whole message in one frame.
QByteArray Text(const QByteArray& json) { return ServerFrame(0x81, json); }

QByteArray Json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Takes any JSON value as data, because the client has to cope with an object as well as with text
// that holds an object.
QByteArray Established(const QJsonValue& data) {
    return Text(Json({{"event", "pusher:connection_established"}, {"data", data}}));
}

// The inner object is turned into text first, so data is a JSON string with JSON inside it. The
// defaults 1.2 and 120 are what later tests expect as the connection's own socket id and timeout.
QByteArray EstablishedAsText(const char* socket_id = "1.2", int timeout = 120) {
    return Established(QString::fromUtf8(Json({{"socket_id", socket_id}, {"activity_timeout", timeout}})));
}

struct ClientFrame {
    bool fin = false;
    // A value no frame can carry, since a decoded opcode is four bits wide (0 to 15). It therefore
    // marks a wait that timed out.
    int opcode = -1;
    bool masked = false;
    QByteArray payload;
};

// One server-side connection: collects what the client writes and decodes it.
struct Peer {
    // The QTcpServer owns the socket, so this pointer may outlive it; QPointer then reads as null,
    // which Closed() counts as closed.
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    QByteArray request;  // the handshake request head, once complete

    // Moves the request head out of the buffer once its blank line has arrived, so that the buffer
    // then starts at the first client frame. It has to succeed before TakeFrame() is used, or the
    // frame decoder would read HTTP text. Further calls change nothing.
    bool HasRequest() {
        if (request.isEmpty()) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                request = buffer.left(end + 4);
                buffer.remove(0, end + 4);
            }
        }
        return !request.isEmpty();
    }

    QByteArray Header(const QByteArray& name) const {
        for (const QByteArray& line : request.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name) {
                return line.mid(colon + 1).trimmed();
            }
        }
        return {};
    }

    // Computes the reply value the standard asks for: the key as sent, still in base64, joined
    // with the fixed string, hashed with SHA-1 and encoded in base64. It depends on this
    // connection's key, so a response cannot be reused for another peer.
    QByteArray Accept() const {
        return QCryptographicHash::hash(Header("sec-websocket-key") + kGuid, QCryptographicHash::Sha1).toBase64();
    }

    QByteArray GoodResponse() const {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
               Accept() + "\r\n\r\n";
    }

    void Write(const QByteArray& bytes) {
        // A failed assertion returns from this helper only; the calling test goes on, and its next
        // wait fails instead.
        ASSERT_TRUE(socket);
        socket->write(bytes);
        // Hands the bytes to the system now instead of at the next turn of the event loop, so what
        // one call writes is sent before the test continues.
        socket->flush();
    }

    // Takes the next complete client frame off the buffer, if there is one.
    bool TakeFrame(ClientFrame* frame) {
        // Until a whole frame is there, each early return leaves the buffer as it was. WaitUntil()
        // can thus call this again and again while bytes trickle in.
        if (buffer.size() < 2) {
            return false;
        }
        const auto b0 = static_cast<uint8_t>(buffer[0]);
        const auto b1 = static_cast<uint8_t>(buffer[1]);
        qsizetype pos = 2;
        // The low seven bits are the length itself or, as 126 or 127, a sign that the real length
        // follows in two or eight bytes.
        uint64_t size = b1 & 0x7F;
        if (size == 126 || size == 127) {
            const int n = size == 126 ? 2 : 8;
            if (buffer.size() < pos + n) {
                return false;
            }
            size = 0;
            for (int i = 0; i < n; ++i) {
                // Builds the length from the highest byte down: 0x01, 0x2C gives 1, then 1 * 256 +
                // 44 = 300.
                size = (size << 8) | static_cast<uint8_t>(buffer[pos + i]);
            }
            pos += n;
        }
        const bool masked = (b1 & 0x80) != 0;
        // Remembers where the mask starts, since pos moves past it to the payload while the loop
        // below still needs the four mask bytes.
        const qsizetype mask_pos = pos;
        if (masked) {
            pos += 4;
        }
        if (buffer.size() < pos + static_cast<qsizetype>(size)) {
            return false;
        }
        QByteArray payload = buffer.mid(pos, static_cast<qsizetype>(size));
        if (masked) {
            for (qsizetype i = 0; i < payload.size(); ++i) {
                payload[i] = static_cast<char>(payload[i] ^ buffer[mask_pos + i % 4]);
            }
        }
        // Has to come after the unmasking, which still reads the mask from the buffer. Bytes of a
        // following frame stay for the next call.
        buffer.remove(0, pos + static_cast<qsizetype>(size));
        *frame = {(b0 & 0x80) != 0, b0 & 0x0F, masked, payload};
        return true;
    }

    // Waits for the next client frame; a default frame (opcode -1) on time-out.
    ClientFrame WaitFrame(std::chrono::milliseconds timeout = 5s) {
        ClientFrame frame;
        // The result of the wait is left aside: on time-out the frame keeps opcode -1, and the
        // caller's check of the opcode fails.
        WaitUntil([&] { return TakeFrame(&frame); }, timeout);
        return frame;
    }

    // Waits for the next client text message and parses it.
    QJsonObject WaitMessage() {
        // On time-out or broken JSON the checks record a failure and the caller gets an empty
        // object, so its comparison fails too. The masked check holds the client to the rule that
        // its frames must be masked.
        const ClientFrame frame = WaitFrame();
        EXPECT_EQ(frame.opcode, 1);
        EXPECT_TRUE(frame.masked);
        return QJsonDocument::fromJson(frame.payload).object();
    }

    // True when no frame arrives for a short while. Only used after a frame
    // the client sends at once has been seen or where nothing is due.
    bool Quiet() {
        // A frame that does arrive is taken off the buffer and lost, so a failed call also changes
        // what the next WaitFrame() sees.
        ClientFrame frame;
        return !WaitUntil([&] { return TakeFrame(&frame); }, 200ms);
    }

    // Any state other than connected counts, so a socket that is still closing is already reported
    // as closed.
    bool Closed() const { return !socket || socket->state() != QAbstractSocket::ConnectedState; }
};

// Listens on the loopback interface and keeps a Peer for each accepted connection, in order of
// arrival. It never answers by itself: a test picks a connection with WaitPeer() and writes the
// reply, which lets it hold the client at any point of the handshake.
class RawServer {
public:
    RawServer() {
        // Port 0 lets the system choose a free port, so several servers and parallel test runs do
        // not collide; Port() and Url() report the one chosen.
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // Drains the queue, as more than one connection may be pending when the signal is
            // handled.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                auto peer = std::make_unique<Peer>();
                peer->socket = socket;
                // The plain pointer stays good when the vector grows: that moves the unique_ptrs,
                // not the Peer objects they own. WaitPeer() results are stable for the same
                // reason.
                Peer* raw = peer.get();
                QObject::connect(socket, &QIODevice::readyRead, socket,
                                 [raw, socket] { raw->buffer += socket->readAll(); });
                peers_.push_back(std::move(peer));
            }
        });
    }

    QUrl Url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort())); }
    quint16 Port() const { return server_.serverPort(); }
    size_t Count() const { return peers_.size(); }

    // Waits for connection number `index` (0-based) and its handshake request.
    Peer* WaitPeer(size_t index) {
        // HasRequest() does work here, not just a check: it splits the request head from the
        // buffer. A peer returned from this call is therefore ready for Header(), Accept() and
        // TakeFrame(). Null means the time ran out, so callers test for it before use.
        const bool ok = WaitUntil([&] { return peers_.size() > index && peers_[index]->HasRequest(); });
        return ok ? peers_[index].get() : nullptr;
    }

private:
    QTcpServer server_;
    std::vector<std::unique_ptr<Peer>> peers_;
};

// Everything the client reports.
struct Recorder {
    std::vector<Notification> errors;
    std::vector<Notification> warnings;
    std::vector<SoketiConnectionState> states;
    int disconnected = 0;
    std::vector<std::pair<QString, int>> connected;
    std::vector<QString> subscribed;
    std::vector<cdrc::SoketiEvent> events;
    std::vector<int> reconnect_delays;  // each back-off, as its timer starts
    // Must stay a member: destroying a QPropertyNotifier ends the notifications, and no more
    // delays would be recorded.
    QPropertyNotifier reconnect_timer_started;

    // Receiver of every connection: they end with the recorder, which may go
    // before the client (whose destructor still emits).
    QObject context;

    // The client must be fully built by now, since its reconnect timer is looked up among its
    // children by object name. Connections are made in this constructor, so a handler that a test
    // connects later runs after the recorder's own.
    explicit Recorder(SoketiClient* client) {
        QObject::connect(client, &cdrc::ActiveNotify::ErrorOccurred, &context,
                         [this](const Notification& n) { errors.push_back(n); });
        QObject::connect(client, &cdrc::ActiveNotify::WarningOccurred, &context,
                         [this](const Notification& n) { warnings.push_back(n); });
        QObject::connect(client, &SoketiClient::ConnectionStateChanged, &context,
                         [this](SoketiConnectionState s) { states.push_back(s); });
        QObject::connect(client, &SoketiClient::Disconnected, &context, [this] { ++disconnected; });
        // Read the moment the client starts its reconnect timer: read any
        // later (a queued call), a loaded machine may already have let the
        // timer fire and the next attempt begin.
        QTimer* timer = client->findChild<QTimer*>(QStringLiteral("soketi-reconnect"));
        EXPECT_NE(timer, nullptr);
        if (timer != nullptr) {
            reconnect_timer_started = timer->bindableActive().addNotifier([this, timer] {
                // The notifier runs when the timer starts and when it stops or fires. Only a start
                // counts, so one loss adds one delay.
                if (timer->isActive()) {
                    reconnect_delays.push_back(timer->interval());
                }
            });
        }
        QObject::connect(client, &SoketiClient::Connected, &context,
                         [this](const QString& id, int timeout) { connected.emplace_back(id, timeout); });
        QObject::connect(client, &SoketiClient::Subscribed, &context,
                         [this](const QString& c) { subscribed.push_back(c); });
        QObject::connect(client, &SoketiClient::EventReceived, &context,
                         [this](const cdrc::SoketiEvent& e) { events.push_back(e); });
    }

    // Reduces the errors to their codes in order of arrival, so that a comparison with a list
    // checks number, order and kind at once.
    std::vector<int> ErrorCodes() const {
        std::vector<int> codes;
        for (const Notification& n : errors) {
            codes.push_back(n.code);
        }
        return codes;
    }
    // Searches the whole history instead of the latest state, because with delays of 50 ms the
    // client may have moved on before the test looks.
    bool WentReconnecting() const {
        return std::find(states.begin(), states.end(), SoketiConnectionState::kReconnecting) != states.end();
    }
    // With nothing recorded this says kDisconnected, the state a client starts in. After
    // states.clear() it says so as well, whatever the client is really doing.
    SoketiConnectionState Last() const { return states.empty() ? SoketiConnectionState::kDisconnected : states.back(); }
};

cdrc::SoketiTimings FastTimings() {
    cdrc::SoketiTimings t;
    // Five different values, so a recorded delay tells which step of the back-off was used; equal
    // ones would hide a step that was skipped or repeated.
    t.reconnect_delays = {50ms, 60ms, 70ms, 80ms, 90ms};
    // How often the client looks for silence. It is kept far below the timeouts so that a due ping
    // goes out soon after its time.
    t.activity_check_interval = 10ms;
    // Seconds of the server's activity timeout stay real: a loaded machine
    // can leave a test silent for seconds, and a keep-alive ping then would
    // be a frame the test does not expect. The keep-alive test shortens it.
    t.activity_timeout_unit = 1000ms;
    t.connect_timeout = 5s;
    return t;
}

class SoketiClientTest : public ::testing::Test {
protected:
    // The timings are set before any test calls Start(), so the first attempt already uses the
    // short delays.
    SoketiClientTest() : rec(&client) { client.SetTimings(FastTimings()); }

    // Starts the client against the raw server and answers its handshake
    // with `reply` (the good response and an established connection by
    // default); returns the server side of the connection.
    Peer* Open(const QByteArray& reply = {}) {
        client.Configure(server.Url(), QStringLiteral("K"));
        client.Start();
        // Count() is read before WaitPeer() runs the event loop, so the connection just started is
        // not yet counted and gets exactly that index. This also holds if the server has had
        // connections before.
        Peer* peer = server.WaitPeer(server.Count());
        if (peer == nullptr) {
            ADD_FAILURE() << "no connection";
            return nullptr;
        }
        // The default reply can only be built here, since its accept value comes from the key in
        // this peer's request. An empty array means the default; a test that wants silence has to
        // talk to the server itself.
        peer->Write(reply.isEmpty() ? peer->GoodResponse() + EstablishedAsText() : reply);
        return peer;
    }

    Peer* OpenConnected() {
        Peer* peer = Open();
        // Waits even if Open() gave null, and then fails as well. Callers still check the pointer,
        // because a failed EXPECT does not stop them.
        EXPECT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
        return peer;
    }

    bool WaitState(SoketiConnectionState s) {
        // Compares the latest state only, so it suits states that last until the server acts. A
        // state that passes quickly can be missed; use the recorded history for those.
        return WaitUntil([&] { return rec.Last() == s; });
    }

    // The order of these members matters: rec is built from the client's address, so client has to
    // be declared before it. Destruction runs backwards, so the recorder goes first, then the
    // client, and the server is still there while the client shuts down.
    RawServer server;
    SoketiClient client;
    Recorder rec;
};

TEST_F(SoketiClientTest, SendsTheExactHandshakeRequest) {
    // The blanks around the key must be gone in the request, where the path reads /app/K.
    client.Configure(server.Url(), QStringLiteral("  K  "));
    client.Start();
    Peer* peer = server.WaitPeer(0);
    ASSERT_NE(peer, nullptr);
    const QByteArray key = peer->Header("sec-websocket-key");
    // The standard asks for a 16-byte random value in base64. Its content cannot be predicted, so
    // it is read back from the request and put into the expected text below.
    EXPECT_EQ(QByteArray::fromBase64(key).size(), 16);
    // Compares the complete head as one string, which fixes the order and spelling of the headers,
    // the query and the absence of any others. The version in the query has to be changed here
    // when the client's changes.
    EXPECT_EQ(peer->request.toStdString(),
              QStringLiteral("GET /app/K?protocol=7&client=cdrc-core&version=1.1.4 HTTP/1.1\r\n"
                             "Host: 127.0.0.1:%1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: %2\r\nSec-WebSocket-Version: 13\r\n\r\n")
                  .arg(server.Port())
                  .arg(QString::fromLatin1(key))
                  .toStdString());
    // An http address is used although it is not encrypted, with one warning and no error.
    ASSERT_EQ(rec.warnings.size(), 1u);
    EXPECT_EQ(rec.warnings[0].code, Notification::kSoketiInsecureConnection);
    // Nothing has been answered yet, so the client stays in this state and the exact history can
    // be compared without a race.
    EXPECT_TRUE(WaitState(SoketiConnectionState::kHandshaking));
    EXPECT_EQ(rec.states, (std::vector<SoketiConnectionState>{SoketiConnectionState::kConnecting,
                                                              SoketiConnectionState::kHandshaking}));

    // Head and first frame in one write: the frame is read right after the head.
    peer->Write(peer->GoodResponse() + EstablishedAsText("7.9", 30));
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    ASSERT_EQ(rec.connected.size(), 1u);
    EXPECT_EQ(rec.connected[0], std::make_pair(QStringLiteral("7.9"), 30));
    EXPECT_TRUE(rec.errors.empty());

    // Every attempt uses a fresh key.
    peer->Write(ServerFrame(0x88, {}));
    // The close frame above ends the first connection; the client comes back by itself after the
    // back-off, as connection 1.
    Peer* second = server.WaitPeer(1);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->Header("sec-websocket-key"), key);
}

// Each case spoils one thing in the server's reply. Whatever it is, the client must report one
// error, emit Disconnected once, close the socket and try again after the first delay.
TEST_F(SoketiClientTest, RefusedHandshakeIsALossWithBackOff) {
    struct Case {
        const char* name;
        // A function instead of fixed bytes, because a reply with a correct accept value depends
        // on the key of the connection it answers.
        QByteArray (*response)(const Peer&);
        int code;
    };
    const Case cases[] = {
        {"status 200",
         [](const Peer& p) {
             // The headers and accept value are right, so the status alone is the reason for the
             // refusal.
             return "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    p.Accept() + "\r\n\r\n";
         },
         Notification::kSoketiHandshakeStatusError},
        {"accept differing in case",
         [](const Peer& p) {
             // Base64 is case-sensitive, so the lowered text is another value; a comparison that
             // ignores case would let it pass.
             return "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    p.Accept().toLower() + "\r\n\r\n";
         },
         Notification::kSoketiInvalidHandshake},
        {"accept for another key",
         [](const Peer&) {
             // Well formed, but not computed from the key this connection sent. It shows that the
             // client compares the value and does not just look for the header.
             return QByteArray(
                 "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         },
         Notification::kSoketiInvalidHandshake},
        {"no upgrade header",
         [](const Peer& p) {
             // The status and accept value are right, so only the absent Upgrade header can cause
             // the error.
             return "HTTP/1.1 101 x\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + p.Accept() + "\r\n\r\n";
         },
         Notification::kSoketiInvalidHandshake},
        {"empty head", [](const Peer&) { return QByteArray("\r\n\r\n"); }, Notification::kSoketiInvalidHandshake},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and client for each case start the back-off afresh, so that each one
        // expects the first delay of 50 and connection 0.
        RawServer s;
        SoketiClient cl;
        cl.SetTimings(FastTimings());
        Recorder r(&cl);
        cl.Configure(s.Url(), QStringLiteral("K"));
        cl.Start();
        Peer* peer = s.WaitPeer(0);
        ASSERT_NE(peer, nullptr);
        peer->Write(c.response(*peer));
        ASSERT_TRUE(WaitUntil([&] { return !r.reconnect_delays.empty(); }));
        EXPECT_EQ(r.ErrorCodes(), std::vector<int>{c.code});
        EXPECT_EQ(r.disconnected, 1);
        // The loss made it reconnecting; a slow test may see it connecting again already.
        EXPECT_TRUE(r.WentReconnecting());
        // One entry is certain even on a slow machine: the second attempt gets no answer, so it
        // cannot fail before the connect time-out of 5 s.
        EXPECT_EQ(r.reconnect_delays, std::vector<int>{50});
        EXPECT_TRUE(r.connected.empty());
        EXPECT_TRUE(WaitUntil([&] { return peer->Closed(); }));
        // The reconnect timer fires and a new attempt arrives.
        EXPECT_NE(s.WaitPeer(1), nullptr);
    }
}

// Shows what moves the back-off on and what resets it. TCP connects fine in the refused attempts,
// yet the delay keeps growing; only a connection that reached the established message brings it
// back to the first step.
TEST_F(SoketiClientTest, BackOffGrowsAndRestartsAfterAnEstablishedConnection) {
    client.Configure(server.Url(), QStringLiteral("K"));
    client.Start();
    // Six refused handshakes in a row, then an established connection that
    // the server closes.
    for (size_t i = 0; i < 6; ++i) {
        Peer* peer = server.WaitPeer(i);
        ASSERT_NE(peer, nullptr) << i;
        peer->Write("HTTP/1.1 503 Busy\r\n\r\n");
        // Waits for the delay of this loss before looking for the next peer, so i, the connection
        // index and the number of delays stay in step.
        ASSERT_TRUE(WaitUntil([&] { return rec.reconnect_delays.size() == i + 1; })) << i;
    }
    // Losses one to five use the five delays in turn. The sixth finds no further entry and stays
    // at the last, 90.
    EXPECT_EQ(rec.reconnect_delays, (std::vector<int>{50, 60, 70, 80, 90, 90}));
    // From the second attempt on, the client connects as "reconnecting" and
    // never again as a first attempt (however far a slow test has let it get).
    const auto firstLoss = std::find(rec.states.begin(), rec.states.end(), SoketiConnectionState::kReconnecting);
    ASSERT_NE(firstLoss, rec.states.end());
    // Counts from the first loss on, so the one kConnecting of the very first attempt is left out.
    EXPECT_EQ(std::count(firstLoss, rec.states.end(), SoketiConnectionState::kConnecting), 0);
    Peer* peer = server.WaitPeer(6);
    ASSERT_NE(peer, nullptr);
    peer->Write(peer->GoodResponse() + EstablishedAsText());
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    // Closes the TCP connection without a close frame; that must be handled as a loss just the
    // same.
    peer->socket->close();
    ASSERT_TRUE(WaitUntil([&] { return rec.reconnect_delays.size() == 7; }));
    // The seventh loss follows an established connection, so it starts again at 50 instead of
    // going on at 90.
    EXPECT_EQ(rec.reconnect_delays.back(), 50);
    EXPECT_EQ(rec.disconnected, 7);
}

TEST_F(SoketiClientTest, ConnectionRefusedIsReportedAndRetried) {
    quint16 port = 0;
    {
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
    }
    client.Configure(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), QStringLiteral("K"));
    client.Start();
    // Asks for at least three, because refusals come quickly and more delays may be recorded
    // before the wait returns. For the same reason only the first three are compared.
    ASSERT_TRUE(WaitUntil([&] { return rec.reconnect_delays.size() >= 3; }));
    EXPECT_EQ((std::vector<int>(rec.reconnect_delays.begin(), rec.reconnect_delays.begin() + 3)),
              (std::vector<int>{50, 60, 70}));
    ASSERT_GE(rec.errors.size(), 3u);
    EXPECT_EQ(rec.errors[0].code, Notification::kNetworkError);
    // The text comes from the network layer and differs between systems, so the test only asks
    // that there is one.
    EXPECT_FALSE(rec.errors[0].params.value(QStringLiteral("error_string")).toString().isEmpty());
}

// A server that accepts the TCP connection but never answers must not hold
// the client forever.
TEST_F(SoketiClientTest, SilentServerTimesOut) {
    cdrc::SoketiTimings t = FastTimings();
    // Long enough for a loaded machine to answer the second connection in time, and shorter than
    // the 1500 ms of silence used further down.
    t.connect_timeout = 1000ms;
    client.SetTimings(t);
    client.Configure(server.Url(), QStringLiteral("K"));
    client.Start();
    // WaitPeer() returns once the request has arrived, so TCP is connected and the time-out that
    // follows is for the missing reply.
    Peer* peer = server.WaitPeer(0);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return rec.disconnected == 1; }));
    EXPECT_EQ(rec.ErrorCodes(), std::vector<int>{Notification::kNetworkError});
    EXPECT_TRUE(WaitUntil([&] { return peer->Closed(); }));
    EXPECT_NE(server.WaitPeer(1), nullptr);

    // Established connections are not timed out, however quiet.
    Peer* second = server.WaitPeer(1);
    second->Write(second->GoodResponse() + EstablishedAsText());
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    // Half a second longer than the connect time-out. If that timer were still running after the
    // connection was established, it would fire in here and raise the number of losses to 2.
    cdrc::testsupport::SpinEventLoop(1500ms);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(rec.disconnected, 1);
}

TEST_F(SoketiClientTest, FramesAGoodServerNeverSendsEndTheConnection) {
    struct Case {
        const char* name;
        QByteArray bytes;
        int code;
    };
    // The start of a text message, opcode 1 without the final bit, holding half of the 4 MiB
    // limit. Another 2 MiB reaches the limit exactly, so it is the single byte after that which
    // goes over.
    const QByteArray half = ServerFrame(0x01, QByteArray(2 * 1024 * 1024, 'a'));
    // In the first byte 0x80 is the final bit, 0x40 and 0x10 are reserved bits, and the low four
    // bits are the opcode: 0xC1 is a final text frame with RSV1 set. The frame above 4 MiB is a
    // header alone, announcing 0x400001 = 4194305 bytes. With no payload behind it, the client
    // must refuse it from the length and not wait for the data.
    const Case cases[] = {
        {"masked frame", ServerFrame(0x81, "{}", Bytes({1, 2, 3, 4})), Notification::kSoketiUnsupportedWebSocketFrame},
        {"RSV1", ServerFrame(0xC1, "{}"), Notification::kSoketiUnsupportedWebSocketFrame},
        {"RSV3", ServerFrame(0x91, "{}"), Notification::kSoketiUnsupportedWebSocketFrame},
        {"binary frame", ServerFrame(0x82, "abc"), Notification::kSoketiUnsupportedWebSocketOpcode},
        {"reserved data opcode", ServerFrame(0x83, ""), Notification::kSoketiUnsupportedWebSocketOpcode},
        {"reserved control opcode", ServerFrame(0x8B, ""), Notification::kSoketiUnsupportedWebSocketOpcode},
        {"binary message in fragments", ServerFrame(0x02, "a") + ServerFrame(0x80, "b"),
         Notification::kSoketiUnsupportedWebSocketOpcode},
        {"frame above 4 MiB", Bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x40, 0x00, 0x01}),
         Notification::kSoketiWebSocketFrameTooLarge},
        {"continuation without start", ServerFrame(0x80, "x"), Notification::kSoketiUnsupportedWebSocketFrame},
        {"data frame inside a fragmented message", ServerFrame(0x01, "{") + ServerFrame(0x81, "{}"),
         Notification::kSoketiUnsupportedWebSocketFrame},
        {"assembled message above 4 MiB",
         half + ServerFrame(0x00, QByteArray(2 * 1024 * 1024, 'a')) + ServerFrame(0x80, "b"),
         Notification::kSoketiWebSocketFrameTooLarge},
        // Control frames over 125 bytes or in fragments are not answered.
        {"ping of 126 bytes", ServerFrame(0x89, QByteArray(126, 'p')), Notification::kSoketiUnsupportedWebSocketFrame},
        {"ping of 4 MiB", ServerFrame(0x89, QByteArray(4194304, 'p')), Notification::kSoketiUnsupportedWebSocketFrame},
        {"fragmented ping", ServerFrame(0x09, "a") + ServerFrame(0x80, "b"),
         Notification::kSoketiUnsupportedWebSocketFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer s;
        SoketiClient cl;
        cl.SetTimings(FastTimings());
        Recorder r(&cl);
        cl.Configure(s.Url(), QStringLiteral("K"));
        cl.Start();
        Peer* peer = s.WaitPeer(0);
        ASSERT_NE(peer, nullptr);
        peer->Write(peer->GoodResponse() + EstablishedAsText());
        // The bad bytes are sent only after the connection is established, so an error can only
        // come from the frame and not from the handshake.
        ASSERT_TRUE(WaitUntil([&] { return cl.IsConnected(); }));
        peer->Write(c.bytes);
        ASSERT_TRUE(WaitUntil([&] { return r.disconnected == 1; }));
        // Exactly one code: after the first bad frame nothing more may be read, and the loss
        // itself must not add a second error.
        EXPECT_EQ(r.ErrorCodes(), std::vector<int>{c.code});
        EXPECT_TRUE(r.events.empty());
        // The loss made it reconnecting; a slow test may see it connecting again already.
        EXPECT_TRUE(r.WentReconnecting());
        EXPECT_TRUE(WaitUntil([&] { return peer->Closed(); }));
        // No close frame goes back: the client just drops the connection.
        ClientFrame frame;
        // Checked after the socket has closed, when nothing more can arrive. It also shows that
        // the oversized and fragmented pings got no pong.
        EXPECT_FALSE(peer->TakeFrame(&frame));
    }
}

// What arrives in one piece is read for what it is: a handshake reply whose
// header section goes on past the header cap is refused as too large (not as
// a frame too large, and without waiting for the read buffer to fill), and
// many small frames that came together, more than the read buffer holds at
// once, are each taken.
TEST(SoketiReadingTest, EachLossNamesWhatWasTooLarge) {
    // More than 9 MiB of header lines without the blank line that would end the section. Each
    // filler line is 10 + 52 + 2 = 64 bytes.
    QByteArray endlessHead = "HTTP/1.1 101 Switching Protocols\r\n";
    while (endlessHead.size() <= 9 * 1024 * 1024) {
        endlessHead += "X-Filler: " + QByteArray(52, 'h') + "\r\n";
    }
    // The data is 60000 characters long, so the frame uses the two-byte length form. A single
    // event is far below the frame limit; it takes more than 150 of them to pass 9 MiB.
    const QByteArray event = Text(Json({{"event", "e"}, {"channel", "c"}, {"data", QString(60000, QLatin1Char('d'))}}));
    QByteArray manyFrames;
    while (manyFrames.size() <= 9 * 1024 * 1024) {
        manyFrames += event;
    }
    struct Case {
        const char* name;
        // Chooses how the bytes are read: as a handshake reply when false, as frames when true.
        bool handshakeDone;
        QByteArray bytes;
        std::vector<int> codes;
        bool lost;
    };
    const Case cases[] = {
        {"endless header section", false, endlessHead, {Notification::kSoketiHandshakeTooLarge}, true},
        {"header section just past the cap",
         false,
         "HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + QByteArray(cdrc::net::kMaxReplyHeaderBytes, 'h'),
         {Notification::kSoketiHandshakeTooLarge},
         true},
        {"many small frames at once", true, manyFrames, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoketiClient client;
        Recorder rec(&client);
        // The client is put into the wanted state through the test access class, with no server
        // involved. Over a real socket the bytes would come in pieces of unknown size, and these
        // cases depend on their arriving together.
        cdrc::SoketiClientTestAccess::Arm(client, c.handshakeDone);
        cdrc::SoketiClientTestAccess::Receive(client, c.bytes);
        EXPECT_EQ(rec.ErrorCodes(), c.codes);
        EXPECT_EQ(rec.disconnected, c.lost ? 1 : 0);
        EXPECT_EQ(cdrc::SoketiClientTestAccess::Armed(client), !c.lost);
        // Zero in both outcomes, for different reasons: a loss throws away what was read, while a
        // surviving connection has used up the last frame completely.
        EXPECT_EQ(cdrc::SoketiClientTestAccess::Buffered(client), 0);
    }
}

TEST_F(SoketiClientTest, AcceptsAFrameOfExactlyTheLimit) {
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    // The filler is measured so that the envelope counts too: prefix, filler and suffix together
    // make 4194304 bytes, the largest payload allowed. One byte more is the case refused in the
    // test above.
    const QByteArray prefix = R"({"event":"big","data":")";
    const QByteArray suffix = R"("})";
    const QByteArray filler(4194304 - prefix.size() - suffix.size(), 'z');
    const QByteArray payload = prefix + filler + suffix;
    ASSERT_EQ(payload.size(), 4194304);
    // Always the 8-byte length form, as the limit case is written.
    QByteArray frame = Bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x40, 0x00, 0x00}) + payload;
    peer->Write(frame);
    ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events[0].event, QStringLiteral("big"));
    // The size is compared instead of the text, so that a failure does not print 4 MiB.
    EXPECT_EQ(rec.events[0].data_text.size(), filler.size());
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(SoketiClientTest, FragmentedMessageWithPingInTheMiddle) {
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    const QByteArray message = Json({{"event", "news"}, {"channel", "c"}, {"data", "hello"}});
    // Integer division: the last part is taken with mid(2 * third) up to the end, so it picks up
    // the one or two bytes a remainder leaves.
    const qsizetype third = message.size() / 3;
    peer->Write(ServerFrame(0x01, message.left(third)) + ServerFrame(0x89, "abc"));
    // The ping is answered at once, before the message is complete.
    const ClientFrame pong = peer->WaitFrame();
    // Opcode 10 is a pong. It has to carry the ping's payload back unchanged, and the ping must
    // not disturb the fragments gathered so far.
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_TRUE(pong.fin);
    EXPECT_TRUE(pong.masked);
    EXPECT_EQ(pong.payload, QByteArray("abc"));
    EXPECT_TRUE(rec.events.empty());

    // 0x00 continues the message and 0x80 continues and ends it. The pong between them, 0x8A, is a
    // control frame and so may stand inside a fragmented message.
    peer->Write(ServerFrame(0x00, message.mid(third, third)) + ServerFrame(0x8A, "unsolicited") +
                ServerFrame(0x80, message.mid(2 * third)));
    ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty(); }));
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].event, QStringLiteral("news"));
    EXPECT_EQ(rec.events[0].data_text, QStringLiteral("hello"));
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(peer->Quiet());  // a pong from the server is not answered

    // Frames split across reads are put together too.
    const QByteArray whole = Text(Json({{"event", "split"}}));
    // Each byte is written and flushed by itself, which makes it likely that the frame header is
    // split too. TCP may still join some of them, so the test does not rely on the number of
    // reads.
    for (char byte : whole) {
        peer->Write(QByteArray(1, byte));
    }
    ASSERT_TRUE(WaitUntil([&] { return rec.events.size() == 2; }));
    EXPECT_EQ(rec.events[1].event, QStringLiteral("split"));
}

TEST_F(SoketiClientTest, TextThatIsNotAJsonObjectIsDropped) {
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    // The good event comes last as a marker: frames are handled in order, so once it is reported,
    // both bad texts have been dealt with. It also shows that the connection goes on after them.
    peer->Write(Text("{not json") + Text("[1,2]") + Text(Json({{"event", "after"}})));
    ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty(); }));
    // An ASSERT, because the lines below index into the list. The array counts as an error
    // although it is valid JSON: a message has to be an object.
    ASSERT_EQ(rec.ErrorCodes(), (std::vector<int>{Notification::kInvalidJson, Notification::kInvalidJson}));
    EXPECT_TRUE(rec.errors[0].params.contains(QStringLiteral("offset")));
    EXPECT_FALSE(rec.errors[0].params.value(QStringLiteral("error")).toString().isEmpty());
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(rec.disconnected, 0);
}

TEST_F(SoketiClientTest, CloseFrameIsALossWithoutReport) {
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    // The payload is status 1000, normal closure, as two bytes: 0x03 * 256 + 0xE8 = 768 + 232.
    peer->Write(ServerFrame(0x88, Bytes({0x03, 0xE8})));
    ASSERT_TRUE(WaitUntil([&] { return rec.reconnect_delays.size() == 1; }));
    EXPECT_EQ(rec.disconnected, 1);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(rec.reconnect_delays[0], 50);
    // The loss made it reconnecting; a slow test may see the next attempt's
    // handshake already.
    const auto connected = std::find(rec.states.begin(), rec.states.end(), SoketiConnectionState::kConnected);
    ASSERT_NE(connected, rec.states.end());
    // Guards the access to connected[1] below, which would read past the end if no state had
    // followed.
    ASSERT_NE(connected + 1, rec.states.end());
    EXPECT_EQ(connected[1], SoketiConnectionState::kReconnecting);
    Peer* again = server.WaitPeer(1);
    ASSERT_NE(again, nullptr);
    again->Write(again->GoodResponse() + EstablishedAsText("2.2"));
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    // The reconnected client must report the new socket id and not keep the one from the lost
    // connection.
    EXPECT_EQ(rec.connected.back().first, QStringLiteral("2.2"));
}

TEST_F(SoketiClientTest, SendsKeepAlivePingAfterSilence) {
    // Activity timeout 2 "seconds" of 20 ms each.
    cdrc::SoketiTimings t = FastTimings();
    // The first established message still gives 120 units, here 2400 ms, so no ping is due yet.
    // The second one on the same connection lowers that to 2 * 20 = 40 ms.
    t.activity_timeout_unit = 20ms;
    client.SetTimings(t);
    Peer* peer = Open(QByteArray());
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    peer->Write(EstablishedAsText("1.2", 2));
    // A repeated established message is accepted on a live connection: Connected is emitted again
    // and the new timeout takes effect.
    ASSERT_TRUE(WaitUntil([&] { return rec.connected.size() == 2; }));
    EXPECT_EQ(rec.connected[1].second, 2);
    const ClientFrame ping = peer->WaitFrame();
    // Opcode 9 is a WebSocket ping, not the JSON message pusher:ping.
    EXPECT_EQ(ping.opcode, 9);
    EXPECT_TRUE(ping.masked);
    EXPECT_TRUE(ping.payload.isEmpty());
    EXPECT_TRUE(client.IsConnected());
}

// The largest activity timeout a server can give must not overflow when it is
// turned into milliseconds (that would make every check send a ping).
TEST_F(SoketiClientTest, HugeActivityTimeoutSendsNoPing) {
    Peer* peer = Open(QByteArray());
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    // With a unit of 1000 ms this is 2147483647 * 1000 ms, far beyond 32 bits. Wrapped round, it
    // could become negative or tiny, and the silence would seem too long at once.
    peer->Write(EstablishedAsText("1.2", std::numeric_limits<int>::max()));
    ASSERT_TRUE(WaitUntil([&] { return rec.connected.size() == 2; }));
    EXPECT_EQ(rec.connected[1].second, std::numeric_limits<int>::max());
    // 200 ms of quiet spans about twenty activity checks at 10 ms each, so a wrong limit would
    // show.
    EXPECT_TRUE(peer->Quiet());
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(SoketiClientTest, StopEmitsOnceAndSchedulesNothing) {
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    // Drops the states of the connection phase, so that the comparison below sees only what Stop()
    // causes.
    rec.states.clear();
    client.Stop();
    // Checked without running the event loop: Stop() emits its signals before it returns. The
    // second call finds nothing to stop and must stay silent.
    EXPECT_EQ(rec.disconnected, 1);
    EXPECT_EQ(rec.states, std::vector<SoketiConnectionState>{SoketiConnectionState::kDisconnected});
    EXPECT_FALSE(client.IsConnected());
    client.Stop();
    EXPECT_EQ(rec.disconnected, 1);
    EXPECT_EQ(rec.states.size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return peer->Closed(); }));
    auto* timer = client.findChild<QTimer*>(QStringLiteral("soketi-reconnect"));
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->isActive());
    // Four times the first delay of 50 ms. A reconnect that had been scheduled after all would
    // reach the server in this time and raise its count to 2.
    cdrc::testsupport::SpinEventLoop(200ms);
    EXPECT_EQ(server.Count(), 1u);
    // Nothing went out on stop: no close frame.
    ClientFrame frame;
    EXPECT_FALSE(peer->TakeFrame(&frame));
}

TEST_F(SoketiClientTest, DestructorStopsLikeStop) {
    auto owned = std::make_unique<SoketiClient>();
    owned->SetTimings(FastTimings());
    int disconnected = 0;
    std::vector<SoketiConnectionState> states;
    // Connected by hand instead of through a Recorder, to watch the signals that come out while
    // the client is being destroyed.
    QObject::connect(owned.get(), &SoketiClient::Disconnected, [&] { ++disconnected; });
    QObject::connect(owned.get(), &SoketiClient::ConnectionStateChanged,
                     [&](SoketiConnectionState s) { states.push_back(s); });
    owned->Configure(server.Url(), QStringLiteral("K"));
    owned->Start();
    Peer* peer = server.WaitPeer(0);
    ASSERT_NE(peer, nullptr);
    // Destroys the client during the handshake. The peer must see the socket close even though no
    // connection was ever established.
    owned.reset();
    EXPECT_EQ(disconnected, 1);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), SoketiConnectionState::kDisconnected);
    EXPECT_TRUE(WaitUntil([&] { return peer->Closed(); }));
}

// A wrong address or key does not get better by trying again, so Start() reports it once and
// leaves the reconnect timer alone.
TEST_F(SoketiClientTest, InvalidConfigurationStopsWithoutRetry) {
    struct Case {
        const char* url;
        const char* key;
        int code;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1:1/", "K", Notification::kSoketiUnsupportedScheme},
        {"http://127.0.0.1:1/", "", Notification::kSoketiInvalidConfig},
        {"http://127.0.0.1:1/", "   ", Notification::kSoketiInvalidConfig},
        {"", "K", Notification::kSoketiInvalidConfig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SoketiClient cl;
        Recorder r(&cl);
        cl.Configure(QUrl(QString::fromLatin1(c.url)), QString::fromLatin1(c.key));
        cl.Start();
        // Read straight after Start(), with no event loop in between: the configuration is checked
        // inside that call. A key of blanks counts as empty.
        EXPECT_EQ(r.ErrorCodes(), std::vector<int>{c.code});
        EXPECT_TRUE(r.states.empty());  // stays kDisconnected
        EXPECT_EQ(r.disconnected, 0);
        EXPECT_FALSE(cl.findChild<QTimer*>(QStringLiteral("soketi-reconnect"))->isActive());
    }
}

TEST_F(SoketiClientTest, ConfigureRestartsARunningClient) {
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    RawServer other;
    rec.states.clear();
    client.Configure(other.Url(), QStringLiteral(" L "));
    // Also without running the event loop: Configure() stops the old connection and starts the new
    // one in the same call. It begins as kConnecting, a first attempt, and not as kReconnecting.
    EXPECT_EQ(rec.disconnected, 1);
    EXPECT_EQ(rec.states, (std::vector<SoketiConnectionState>{SoketiConnectionState::kDisconnected,
                                                              SoketiConnectionState::kConnecting}));
    Peer* moved = other.WaitPeer(0);
    ASSERT_NE(moved, nullptr);
    // The request reaches the new server with the new key, trimmed from " L " to L.
    EXPECT_TRUE(moved->request.startsWith("GET /app/L?"));
    EXPECT_TRUE(WaitUntil([&] { return peer->Closed(); }));

    // A client that is not running only takes the values.
    SoketiClient idle;
    Recorder r(&idle);
    idle.Configure(other.Url(), QStringLiteral("K"));
    cdrc::testsupport::SpinEventLoop(100ms);
    EXPECT_TRUE(r.states.empty());
    // Still 1, the connection of the restarted client above; the idle one has added none.
    EXPECT_EQ(other.Count(), 1u);
}

// ---------------------------------------------------------------------------
// Protocol messages over the raw connection.

TEST_F(SoketiClientTest, ConnectionEstablishedData) {
    struct Case {
        const char* name;
        QJsonValue data;
        QString socket_id;  // empty: the connection is refused
        int timeout;
        int code;  // error when refused
    };
    // The socket id must be text that is not blank, otherwise the connection is lost. The timeout
    // is more forgiving: a number or text such as "45" is taken, while 0, -5, "soon" or an absent
    // value falls back to 120.
    const Case cases[] = {
        {"text of an object", QString(R"({"socket_id":"1.2","activity_timeout":30})"), "1.2", 30, 0},
        {"object, timeout as text", QJsonObject{{"socket_id", " 3.4 "}, {"activity_timeout", "45"}}, "3.4", 45, 0},
        {"timeout 0", QJsonObject{{"socket_id", "1"}, {"activity_timeout", 0}}, "1", 120, 0},
        {"timeout negative", QJsonObject{{"socket_id", "1"}, {"activity_timeout", -5}}, "1", 120, 0},
        {"timeout absent", QJsonObject{{"socket_id", "1"}}, "1", 120, 0},
        {"timeout not a number", QJsonObject{{"socket_id", "1"}, {"activity_timeout", "soon"}}, "1", 120, 0},
        {"plain text", QString("hello"), "", 0, Notification::kSoketiInvalidConnectionEstablishedData},
        {"no data", QJsonValue(QJsonValue::Undefined), "", 0, Notification::kSoketiInvalidConnectionEstablishedData},
        {"array", QJsonArray{1}, "", 0, Notification::kSoketiInvalidConnectionEstablishedData},
        {"no socket id", QJsonObject{{"activity_timeout", 30}}, "", 0, Notification::kSoketiMissingSocketId},
        {"blank socket id", QJsonObject{{"socket_id", "  "}}, "", 0, Notification::kSoketiMissingSocketId},
        {"numeric socket id", QJsonObject{{"socket_id", 12}}, "", 0, Notification::kSoketiMissingSocketId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer s;
        SoketiClient cl;
        cl.SetTimings(FastTimings());
        Recorder r(&cl);
        cl.Configure(s.Url(), QStringLiteral("K"));
        cl.Start();
        Peer* peer = s.WaitPeer(0);
        ASSERT_NE(peer, nullptr);
        QJsonObject message{{"event", "pusher:connection_established"}};
        // An undefined value means the message has no data key at all, so nothing is inserted.
        if (!c.data.isUndefined()) {
            message.insert("data", c.data);
        }
        peer->Write(peer->GoodResponse() + Text(Json(message)));
        // Refused data is handled like a failed handshake: one error, a loss, a new attempt, and
        // no Connected signal.
        if (c.socket_id.isEmpty()) {
            ASSERT_TRUE(WaitUntil([&] { return r.disconnected == 1; }));
            EXPECT_EQ(r.ErrorCodes(), std::vector<int>{c.code});
            EXPECT_TRUE(r.connected.empty());
            // The loss made it reconnecting; a slow test may see it connecting again already.
            EXPECT_TRUE(r.WentReconnecting());
        } else {
            ASSERT_TRUE(WaitUntil([&] { return cl.IsConnected(); }));
            ASSERT_EQ(r.connected.size(), 1u);
            EXPECT_EQ(r.connected[0], std::make_pair(c.socket_id, c.timeout));
            EXPECT_TRUE(r.errors.empty());
        }
    }
}

// Follows the client's set of channels through a connection and a loss. Subscribe() and
// Unsubscribe() change the set at any time; messages go out only while connected, and the whole
// set is sent after each established message.
TEST_F(SoketiClientTest, SubscriptionsAndResubscription) {
    // Subscribed before there is a connection: goes out right after Connected.
    client.Subscribe(QStringLiteral(" news "));
    client.Subscribe(QStringLiteral("   "));
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->WaitMessage(),
              (QJsonObject{{"event", "pusher:subscribe"}, {"data", QJsonObject{{"channel", "news"}}}}));
    // Shows that the blank name was dropped: after news nothing else goes out.
    EXPECT_TRUE(peer->Quiet());

    client.Subscribe(QStringLiteral("news"));     // already in the set: nothing
    client.Unsubscribe(QStringLiteral("other"));  // not in the set: nothing
    EXPECT_TRUE(peer->Quiet());

    client.Subscribe(QStringLiteral("sport"));
    EXPECT_EQ(peer->WaitMessage(),
              (QJsonObject{{"event", "pusher:subscribe"}, {"data", QJsonObject{{"channel", "sport"}}}}));
    // Names are trimmed here too, so this finds the entry made as "sport".
    client.Unsubscribe(QStringLiteral(" sport "));
    EXPECT_EQ(peer->WaitMessage(),
              (QJsonObject{{"event", "pusher:unsubscribe"}, {"data", QJsonObject{{"channel", "sport"}}}}));

    peer->Write(
        Text(Json({{"event", "pusher_internal:subscription_succeeded"}, {"channel", " news "}, {"data", "{}"}})));
    ASSERT_TRUE(WaitUntil([&] { return !rec.subscribed.empty(); }));
    EXPECT_EQ(rec.subscribed, std::vector<QString>{QStringLiteral("news")});
    // The confirmation is reported through Subscribed, with the channel trimmed, and not a second
    // time as an ordinary event.
    EXPECT_TRUE(rec.events.empty());

    // The set outlives a loss: news (not sport) goes out again.
    peer->Write(ServerFrame(0x88, {}));
    // The peer has sent its request but has no answer yet, so the client is certainly not
    // connected during the next two calls.
    Peer* again = server.WaitPeer(1);
    ASSERT_NE(again, nullptr);
    client.Unsubscribe(QStringLiteral("news"));   // while not connected: only removed
    client.Subscribe(QStringLiteral("weather"));  // while not connected: nothing sent now
    again->Write(again->GoodResponse() + EstablishedAsText());
    // The first message is already weather, which proves that news was taken out of the set. Had
    // it still been there, it would have been sent as well.
    EXPECT_EQ(again->WaitMessage(),
              (QJsonObject{{"event", "pusher:subscribe"}, {"data", QJsonObject{{"channel", "weather"}}}}));
    EXPECT_TRUE(again->Quiet());
    EXPECT_TRUE(rec.errors.empty());
}

// Channels whose names start with private- or presence- need a signature from the auth provider.
// Without a usable one the client reports an error and sends nothing, but keeps the channel, so
// that a later connection can try again.
TEST_F(SoketiClientTest, PrivateAndPresenceChannelsNeedAuthorisation) {
    client.Subscribe(QStringLiteral("private-a"));
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    // No provider: error, nothing sent, and again after the next connection.
    EXPECT_EQ(rec.ErrorCodes(), std::vector<int>{Notification::kSoketiMissingSubscriptionAuth});
    EXPECT_TRUE(peer->Quiet());
    // A second established message on the open connection triggers a resubscription, so no
    // reconnect is needed to see the retry.
    peer->Write(EstablishedAsText("1.3"));
    ASSERT_TRUE(WaitUntil([&] { return rec.errors.size() == 2; }));
    EXPECT_EQ(rec.errors[1].code, Notification::kSoketiMissingSubscriptionAuth);

    std::vector<QString> asked;
    std::map<QString, std::optional<cdrc::SoketiSubscriptionAuth>> answers{
        {"private-a", cdrc::SoketiSubscriptionAuth{QStringLiteral("  key:sig  "), {}}},
        {"private-none", std::nullopt},
        {"private-blank", cdrc::SoketiSubscriptionAuth{QStringLiteral("   "), {}}},
        {"presence-p", cdrc::SoketiSubscriptionAuth{QStringLiteral("k:s"), QJsonObject{}}},
        {"presence-q", cdrc::SoketiSubscriptionAuth{QStringLiteral("k:t"), QJsonObject{{"user_id", "u1"}}}},
    };
    // Notes which channels were asked for. at() throws for a name not in the table, so a question
    // about an unexpected channel such as Private-x would not go unnoticed.
    client.SetAuthProvider([&](const QString& channel) {
        asked.push_back(channel);
        return answers.at(channel);
    });
    // Connected is emitted before the resubscription, with the id a provider needs.
    peer->Write(EstablishedAsText("1.4"));
    EXPECT_EQ(peer->WaitMessage(), (QJsonObject{{"event", "pusher:subscribe"},
                                                {"data", QJsonObject{{"channel", "private-a"}, {"auth", "key:sig"}}}}));
    EXPECT_EQ(asked, std::vector<QString>{QStringLiteral("private-a")});

    client.Subscribe(QStringLiteral("private-none"));
    client.Subscribe(QStringLiteral("private-blank"));
    EXPECT_TRUE(peer->Quiet());
    // The two errors from before the provider was set, one for the missing answer and one for the
    // blank signature.
    EXPECT_EQ(rec.errors.size(), 4u);

    client.Subscribe(QStringLiteral("presence-p"));
    // Presence channels also carry channel_data, which is the provider's object as compact JSON
    // text and not as a nested object. An empty object is still sent, as "{}".
    EXPECT_EQ(peer->WaitMessage(),
              (QJsonObject{{"event", "pusher:subscribe"},
                           {"data", QJsonObject{{"channel", "presence-p"}, {"auth", "k:s"}, {"channel_data", "{}"}}}}));
    client.Subscribe(QStringLiteral("presence-q"));
    EXPECT_EQ(peer->WaitMessage(), (QJsonObject{{"event", "pusher:subscribe"},
                                                {"data", QJsonObject{{"channel", "presence-q"},
                                                                     {"auth", "k:t"},
                                                                     {"channel_data", R"({"user_id":"u1"})"}}}}));
    // "Private-" is not private: the check is case-sensitive.
    client.Subscribe(QStringLiteral("Private-x"));
    EXPECT_EQ(peer->WaitMessage(),
              (QJsonObject{{"event", "pusher:subscribe"}, {"data", QJsonObject{{"channel", "Private-x"}}}}));
    for (int code : rec.ErrorCodes()) {
        EXPECT_EQ(code, Notification::kSoketiMissingSubscriptionAuth);
    }
}

TEST_F(SoketiClientTest, ServerErrors) {
    struct Case {
        const char* name;
        QJsonValue data;
        int code;
        QString text;
    };
    // The text is the trimmed message, with the code in brackets if there is one: "M" and 4100
    // give "M (4100)". An object without a message is shown whole as compact JSON, and only absent
    // data has a code of its own.
    const Case cases[] = {
        {"object with message and code", QJsonObject{{"message", " M "}, {"code", 4100}}, Notification::kSoketiError,
         "M (4100)"},
        {"text of that object", QString(R"({"message":"M","code":4100})"), Notification::kSoketiError, "M (4100)"},
        {"message without code", QJsonObject{{"message", "M"}}, Notification::kSoketiError, "M"},
        {"object without message", QJsonObject{{"code", 4001}}, Notification::kSoketiError, R"({"code":4001})"},
        {"plain text", QString("T"), Notification::kSoketiError, "T"},
        {"no data", QJsonValue(QJsonValue::Undefined), Notification::kSoketiPusherError, ""},
    };
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one connection, so the list is emptied to make the wait below see this
        // case's error and not the last one's.
        rec.errors.clear();
        QJsonObject message{{"event", "pusher:error"}};
        if (!c.data.isUndefined()) {
            message.insert("data", c.data);
        }
        peer->Write(Text(Json(message)));
        ASSERT_TRUE(WaitUntil([&] { return !rec.errors.empty(); }));
        EXPECT_EQ(rec.ErrorCodes(), std::vector<int>{c.code});
        EXPECT_EQ(rec.errors[0].params.value(QStringLiteral("error")).toString(), c.text);
    }
    EXPECT_TRUE(rec.events.empty());
    // None of these errors ends the connection; it is left to the server to close it.
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(rec.disconnected, 0);
}

TEST_F(SoketiClientTest, EventsCarryDecodedData) {
    struct Case {
        const char* name;
        QJsonObject message;
        QString channel;
        QString socket_id;
        QString user_id;
        QString data_text;
        QJsonValue data;
    };
    // The rows show three rules. Text is decoded if it holds exactly one JSON value, so "42" gives
    // the number 42, while "1,2" and "hello" stay text; data_text keeps the text itself, or
    // compact JSON for other values. The socket id is the message's own or else the connection's,
    // 1.2. The user id is taken from the message first and from decoded data second.
    const Case cases[] = {
        {"text that is not JSON",
         {{"event", " news "}, {"channel", " c "}, {"data", "hello"}},
         "c",
         "1.2",
         "",
         "hello",
         QString("hello")},
        {"number as text", {{"event", "n"}, {"data", "42"}}, "", "1.2", "", "42", 42},
        {"object as text with user",
         {{"event", "n"}, {"data", R"({"user_id":" u "})"}},
         "",
         "1.2",
         "u",
         R"({"user_id":" u "})",
         QJsonObject{{"user_id", " u "}}},
        {"object as object",
         {{"event", "n"}, {"data", QJsonObject{{"a", 1}}}, {"socket_id", " 9.9 "}},
         "",
         "9.9",
         "",
         R"({"a":1})",
         QJsonObject{{"a", 1}}},
        {"string holding a JSON string", {{"event", "n"}, {"data", R"("s")"}}, "", "1.2", "", R"("s")", QString("s")},
        {"two values are not decoded", {{"event", "n"}, {"data", "1,2"}}, "", "1.2", "", "1,2", QString("1,2")},
        {"blank text", {{"event", "n"}, {"data", "  "}}, "", "1.2", "", "  ", QString("  ")},
        {"null", {{"event", "n"}, {"data", QJsonValue::Null}}, "", "1.2", "", "null", QJsonValue()},
        {"message user id first",
         {{"event", "n"}, {"user_id", " m "}, {"data", QJsonObject{{"user_id", "d"}}}},
         "",
         "1.2",
         "m",
         R"({"user_id":"d"})",
         QJsonObject{{"user_id", "d"}}},
        {"absent data",
         {{"event", "pusher:other"}, {"channel", 5}},
         "",
         "1.2",
         "",
         "",
         QJsonValue(QJsonValue::Undefined)},
    };
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec.events.clear();
        peer->Write(Text(Json(c.message)));
        ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty(); }));
        // Refers into the vector, so it is good only until the clear() of the next round.
        const cdrc::SoketiEvent& ev = rec.events[0];
        EXPECT_EQ(ev.event, c.message.value("event").toString().trimmed());
        EXPECT_EQ(ev.channel, c.channel);
        EXPECT_EQ(ev.socket_id, c.socket_id);
        EXPECT_EQ(ev.user_id, c.user_id);
        EXPECT_EQ(ev.data_text, c.data_text);
        EXPECT_EQ(ev.data, c.data);
        // The original message is passed on as received, so the blanks trimmed from the event and
        // channel above are still in it.
        EXPECT_EQ(ev.message, c.message);
    }
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(SoketiClientTest, ProtocolPingAndMissingEvent) {
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    peer->Write(Text(Json({{"event", "pusher:ping"}, {"data", QJsonObject{}}})));
    // This is the protocol's ping inside a text frame, answered with a text message. The WebSocket
    // ping frame, opcode 9, is handled separately.
    EXPECT_EQ(peer->WaitMessage(), (QJsonObject{{"event", "pusher:pong"}, {"data", QJsonObject{}}}));
    // Ignored without a trace: the checks at the end find no event, no error beyond the four below
    // and no reply.
    peer->Write(Text(Json({{"event", "pusher:pong"}})));
    // Absent, null, blank and numeric names all count as missing. Each costs one error, and the
    // connection stays up.
    for (const QJsonObject& m : {QJsonObject{{"data", "x"}}, QJsonObject{{"event", QJsonValue::Null}},
                                 QJsonObject{{"event", "  "}}, QJsonObject{{"event", 7}}}) {
        peer->Write(Text(Json(m)));
    }
    ASSERT_TRUE(WaitUntil([&] { return rec.errors.size() == 4; }));
    EXPECT_EQ(rec.ErrorCodes(), std::vector<int>(4, Notification::kSoketiMissingEvent));
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(peer->Quiet());
    EXPECT_TRUE(client.IsConnected());
}

// An owner that stops the client from inside a signal must not see frames of
// the dropped connection afterwards.
TEST_F(SoketiClientTest, StopFromAnEventHandlerEndsReading) {
    Peer* peer = OpenConnected();
    ASSERT_NE(peer, nullptr);
    // Connected after the recorder, and Qt calls slots in the order they were connected, so the
    // first event is recorded before the client is stopped.
    QObject::connect(&client, &SoketiClient::EventReceived, [&] { client.Stop(); });
    // Both frames go out in one write, so the second is likely to be in the client's buffer
    // already when the handler stops it.
    peer->Write(Text(Json({{"event", "first"}})) + Text(Json({{"event", "second"}})));
    ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty(); }));
    // Gives the second frame time to be delivered by mistake; without this the count of 1 would
    // prove little.
    cdrc::testsupport::SpinEventLoop(100ms);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].event, QStringLiteral("first"));
    EXPECT_EQ(rec.Last(), SoketiConnectionState::kDisconnected);
}

}  // namespace

namespace {

// The state and the event travel in queued signals: registered under their
// names, the state compared and streamed as its 32-bit value.
TEST(SoketiMetaTypeTest, StateAndEventAreRegistered) {
    // Made before the lookups below, because QMetaType::fromName() finds a type only once it has
    // been registered.
    const SoketiClient client;
    const QMetaType state = QMetaType::fromName("cdrc::SoketiConnectionState");
    ASSERT_TRUE(state.isValid());
    EXPECT_EQ(state, QMetaType::fromType<SoketiConnectionState>());
    EXPECT_EQ(QMetaType::fromName("cdrc::SoketiEvent"), QMetaType::fromType<cdrc::SoketiEvent>());

    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        const SoketiConnectionState value = SoketiConnectionState::kReconnecting;
        ASSERT_TRUE(state.save(out, &value));
    }
    // QDataStream writes a 32-bit value with the highest byte first, so kReconnecting, value 4, is
    // 0, 0, 0, 4. Renumbering the states would break this check.
    EXPECT_EQ(bytes, Bytes({0, 0, 0, 4}));
    SoketiConnectionState read = SoketiConnectionState::kDisconnected;
    QDataStream in(bytes);
    ASSERT_TRUE(state.load(in, &read));
    EXPECT_EQ(read, SoketiConnectionState::kReconnecting);

    // The comparison follows the numeric values, so kConnecting has to be numbered below
    // kConnected. For a type without a registered order the result would be Unordered.
    EXPECT_EQ(QVariant::compare(QVariant::fromValue(SoketiConnectionState::kConnecting),
                                QVariant::fromValue(SoketiConnectionState::kConnected)),
              QPartialOrdering::Less);
    EXPECT_EQ(QVariant::fromValue(SoketiConnectionState::kConnected),
              QVariant::fromValue(SoketiConnectionState::kConnected));
}

}  // namespace
