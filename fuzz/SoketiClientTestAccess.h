#pragma once

// Reaches the real-time client's reading side without a server: a client is
// put in the state of a connection whose handshake request went out, then
// given bytes as its socket would hand them over. The socket is never
// connected, so whatever the client sends fails, as on a broken connection.

#include "api/pusher/SoketiClient.h"

#include <QSslSocket>

namespace cdrc {

struct SoketiClientTestAccess {
    // The handshake key of RFC 6455, section 1.3; the server's answer to it
    // carries "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=".
    static constexpr char kHandshakeKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

    static void Arm(SoketiClient& client, bool handshakeDone) {
        client.ResetSocket();
        client.socket_ = new QSslSocket(&client);
        client.handshake_key_ = QByteArray(kHandshakeKey);
        client.handshake_complete_ = handshakeDone;
        client.SetConnectionState(SoketiConnectionState::kHandshaking);
    }
    static bool Armed(const SoketiClient& client) { return client.socket_ != nullptr; }
    static void Receive(SoketiClient& client, const QByteArray& bytes) { client.ConsumeReceived(bytes); }
    static qsizetype Buffered(const SoketiClient& client) { return client.read_buffer_.size(); }
};

}  // namespace cdrc
