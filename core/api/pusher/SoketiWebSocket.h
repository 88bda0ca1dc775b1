#pragma once

// The client side of the WebSocket wire format as the real-time client speaks
// it: connection address, opening handshake and frames. Pure functions over
// bytes, so that the wire format is built and parsed in one place and can be
// checked against published examples without a socket.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <array>
#include <cstdint>

namespace cdrc::soketi {

// Bytes received and not yet consumed; more is an error.
inline constexpr qsizetype kReadBufferLimit = 8388608;
// Largest payload of one frame and of one assembled message.
inline constexpr qsizetype kPayloadLimit = 4194304;
// Appended to the handshake key before hashing it into the accept value.
inline constexpr char kAcceptSuffix[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : uint8_t {
    kOpContinuation = 0,
    kOpText = 1,
    kOpBinary = 2,
    kOpClose = 8,
    kOpPing = 9,
    kOpPong = 10,
};

// The connection address: ws/wss for http/https, "/app/<key>" appended to the
// base path, and the protocol query replacing any query of the base URL.
QUrl BuildWebSocketUrl(const QUrl& base_url, const QString& app_key, const QString& version);

// The port the address names, or the scheme's default (443 for wss, 80 otherwise).
int EffectivePort(const QUrl& address);

// Base64 of 16 random bytes from the global secure generator.
QByteArray NewHandshakeKey();

// Four fresh random mask bytes.
std::array<uint8_t, 4> NewFrameMask();

// Base64 of SHA-1(key + accept suffix): the value the server must answer with.
QByteArray WebSocketAcceptKey(const QByteArray& handshake_key);

// The whole opening handshake request for `address` (already a ws/wss address).
QByteArray BuildHandshakeRequest(const QUrl& address, const QByteArray& handshake_key);

enum class HandshakeResult {
    kIncomplete,  // the head is not complete yet; the buffer is untouched
    kAccepted,    // head removed from the buffer; what follows are frame bytes
    kInvalid,     // empty head, or upgrade/connection/accept check failed
    kBadStatus,   // status other than 101
};

// Looks for the response head in `buffer`; when complete, removes it (and the
// blank line) from the buffer and checks it against `handshake_key`.
HandshakeResult ParseHandshakeResponse(QByteArray* buffer, const QByteArray& handshake_key);

struct FrameHeader {
    bool fin = false;
    uint8_t opcode = 0;
    qsizetype header_size = 0;
    qsizetype payload_size = 0;
};

enum class FrameHeaderResult {
    kIncomplete,   // wait for more bytes (the header or the payload is not all there)
    kComplete,     // header and whole payload are in the buffer
    kUnsupported,  // reserved bit set, masked server frame, or a control frame
                   // that is fragmented or longer than 125 bytes
    kTooLarge,     // payload above kPayloadLimit
};

// Reads the header of the frame at the start of `buffer` (server to client:
// unmasked).
FrameHeaderResult ParseFrameHeader(const QByteArray& buffer, FrameHeader* header);

// One unfragmented, masked client frame.
QByteArray EncodeClientFrame(uint8_t opcode, const QByteArray& payload, const std::array<uint8_t, 4>& mask);

}  // namespace cdrc::soketi
