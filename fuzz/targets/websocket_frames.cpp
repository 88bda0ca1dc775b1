// What the real-time server sends on the WebSocket: the handshake answer and
// frames, handed to the client in pieces. The first byte of the input says
// whether the handshake is already done (bit 0) and how large the pieces
// are (bits 1-7); the rest is the byte stream. A connection the input breaks
// is replaced by a fresh one (handshake done) for the rest of the stream.
//
// Properties: the receive buffer stays within its limit, a connection comes
// up only with a socket id, and every event handed on has a name.

#include "FuzzSupport.h"
#include "SoketiClientTestAccess.h"

#include "api/pusher/SoketiWebSocket.h"

#include <memory>

using cdrc::SoketiClientTestAccess;

namespace {

cdrc::SoketiClient* g_client = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_client = new cdrc::SoketiClient();
    g_client->Configure(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("app-key"));
    g_client->SetAuthProvider([](const QString&) {
        return std::optional<cdrc::SoketiSubscriptionAuth>(
            cdrc::SoketiSubscriptionAuth{QStringLiteral("key:signature"), QJsonObject{{"user_id", "u1"}}});
    });
    g_client->Subscribe(QStringLiteral("private-user-u1"));
    g_client->Subscribe(QStringLiteral("presence-domain-d1"));
    g_client->Subscribe(QStringLiteral("public"));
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
    if (size == 0) {
        return 0;
    }
    const bool handshakeDone = (data[0] & 1) != 0;
    const size_t piece = (static_cast<size_t>(data[0] >> 1) + 1) * 3;
    SoketiClientTestAccess::Arm(*g_client, handshakeDone);
    for (size_t at = 1; at < size; at += piece) {
        if (!SoketiClientTestAccess::Armed(*g_client)) {
            SoketiClientTestAccess::Arm(*g_client, true);
        }
        SoketiClientTestAccess::Receive(*g_client, QByteArray(reinterpret_cast<const char*>(data + at),
                                                              static_cast<qsizetype>(std::min(piece, size - at))));
        FUZZ_CHECK(SoketiClientTestAccess::Buffered(*g_client) <= cdrc::soketi::kReadBufferLimit,
                   "buffer over its limit");
    }
    g_client->Stop();
    cdrc::fuzz::SpinOnce();
    return 0;
}
