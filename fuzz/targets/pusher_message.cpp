// One Pusher protocol message from the real-time server: the input is the
// payload of a text frame, handed to a connected client. Properties: a
// connection comes up only with a socket id, and every event handed on has
// a name.

#include "FuzzSupport.h"
#include "SoketiClientTestAccess.h"

#include "api/pusher/SoketiWebSocket.h"

using cdrc::SoketiClientTestAccess;

namespace {

cdrc::SoketiClient* g_client = nullptr;

// An unmasked server text frame around `payload`.
QByteArray TextFrame(const QByteArray& payload) {
    // Builds the bytes by hand: one byte for the final-fragment flag and opcode, then a length in
    // one of three sizes, then the payload. The mask bit of the length byte stays clear, as
    // WebSocket requires of a server.
    QByteArray frame;
    frame.append(static_cast<char>(0x81));
    const auto size = static_cast<quint64>(payload.size());
    // The length takes the shortest form that fits: 125 bytes give the single byte 125, while 300
    // bytes give 126, 0x01, 0x2c, high byte first.
    if (size <= 125) {
        frame.append(static_cast<char>(size));
    } else if (size <= 0xffff) {
        frame.append(static_cast<char>(126));
        frame.append(static_cast<char>(size >> 8));
        frame.append(static_cast<char>(size & 0xff));
    } else {
        frame.append(static_cast<char>(127));
        // Eight bytes, most significant first: the shift runs from 56 down to 0.
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.append(static_cast<char>((size >> shift) & 0xff));
        }
    }
    return frame + payload;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_client = new cdrc::SoketiClient();
    g_client->Configure(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("app-key"));
    // An empty optional stands for a refused authorisation; of the three channels subscribed
    // below, "private-refused" alone takes this path.
    g_client->SetAuthProvider([](const QString& channel) {
        if (channel.endsWith(QLatin1String("-refused"))) {
            return std::optional<cdrc::SoketiSubscriptionAuth>();
        }
        return std::optional<cdrc::SoketiSubscriptionAuth>(
            cdrc::SoketiSubscriptionAuth{QStringLiteral("key:signature"), QJsonObject{{"user_id", "u1"}}});
    });
    g_client->Subscribe(QStringLiteral("private-user-u1"));
    g_client->Subscribe(QStringLiteral("presence-domain-d1"));
    g_client->Subscribe(QStringLiteral("private-refused"));
    QObject::connect(g_client, &cdrc::SoketiClient::Connected, [](const QString& socketId, int timeout) {
        FUZZ_CHECK(!socketId.trimmed().isEmpty() && timeout >= 1, "connected without a socket id");
    });
    QObject::connect(g_client, &cdrc::SoketiClient::EventReceived, [](const cdrc::SoketiEvent& event) {
        FUZZ_CHECK(!event.event.isEmpty(), "an event without a name");
        cdrc::fuzz::Trace("event " + event.event.toStdString());
    });
    QObject::connect(g_client, &cdrc::SoketiClient::ConnectionStateChanged, [](cdrc::SoketiConnectionState state) {
        cdrc::fuzz::Trace("state " + std::to_string(static_cast<int>(state)));
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An input of exactly the limit still runs; a longer one ends here before any frame is built.
    if (size > static_cast<size_t>(cdrc::soketi::kPayloadLimit)) {
        return 0;
    }
    // One client serves every input, so each run arms it before the frame goes in and stops it
    // afterwards; without that, state would carry over from one input to the next.
    SoketiClientTestAccess::Arm(*g_client, true);
    SoketiClientTestAccess::Receive(*g_client, TextFrame(cdrc::fuzz::View(data, size)));
    g_client->Stop();
    cdrc::fuzz::SpinOnce();
    return 0;
}
