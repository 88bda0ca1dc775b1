/*
 * Builds and parses the bytes of a client WebSocket connection, keeping no state between calls. A
 * caller derives the address, sends the request made with a fresh key, and passes the received
 * bytes with that same key to the response parser, which strips the head so that the buffer then
 * starts with frame bytes. Frames are measured one at a time at the front of the buffer; the
 * header parser removes nothing, so the caller has to drop header_size + payload_size bytes after
 * a complete frame.
 */
#include "api/pusher/SoketiWebSocket.h"

#include <QCryptographicHash>
#include <QHash>
#include <QList>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace cdrc::soketi {

namespace {

constexpr QByteArrayView kHeadTerminator("\r\n\r\n");

int DefaultPort(const QUrl& address) {
    return address.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

uint8_t RandomByte() { return static_cast<uint8_t>(QRandomGenerator::global()->generate() & 0xFFu); }

}  // namespace

QUrl BuildWebSocketUrl(const QUrl& base_url, const QString& app_key, const QString& version) {
    QUrl url = base_url;
    // Schemes other than http and https pass through unchanged, so a base URL already written as
    // ws or wss works too.
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        url.setScheme(QStringLiteral("wss"));
    } else if (scheme == QLatin1String("http")) {
        url.setScheme(QStringLiteral("ws"));
    }

    // The path is read decoded and set back in DecodedMode, so a percent sign in the key is taken
    // literally and encoded once. A base path "/ws/" with key "abc" becomes "/ws/app/abc".
    QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty() || path == QLatin1String("/")) {
        path = QStringLiteral("/app/") + app_key;
    } else {
        if (path.endsWith(QLatin1Char('/'))) {
            path.chop(1);
        }
        path += QStringLiteral("/app/%1").arg(app_key);
    }
    url.setPath(path, QUrl::DecodedMode);

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("protocol"), QStringLiteral("7"));
    query.addQueryItem(QStringLiteral("client"), QStringLiteral("cdrc-core"));
    query.addQueryItem(QStringLiteral("version"), version);
    url.setQuery(query);
    return url;
}

int EffectivePort(const QUrl& address) { return address.port(DefaultPort(address)); }

QByteArray NewHandshakeKey() {
    QByteArray raw(16, '\0');
    for (char& c : raw) {
        c = static_cast<char>(RandomByte());
    }
    // 16 bytes encode to 24 characters, the last two being "=" padding.
    return raw.toBase64();
}

std::array<uint8_t, 4> NewFrameMask() {
    std::array<uint8_t, 4> mask{};
    for (uint8_t& b : mask) {
        b = RandomByte();
    }
    return mask;
}

QByteArray WebSocketAcceptKey(const QByteArray& handshake_key) {
    // The key is hashed as its Base64 text, not as the 16 raw bytes. Building a QByteArray from
    // the suffix stops at the terminating zero, which must stay out of the hash.
    return QCryptographicHash::hash(handshake_key + QByteArray(kAcceptSuffix), QCryptographicHash::Sha1).toBase64();
}

QByteArray BuildHandshakeRequest(const QUrl& address, const QByteArray& handshake_key) {
    QByteArray host = address.host(QUrl::FullyDecoded).toUtf8();
    // An IPv6 literal needs its brackets back in the Host header, or the port
    // that follows it could not be told apart from the address.
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    const int port = EffectivePort(address);
    // wss on 443 sends the bare host; wss on 8443 sends "host:8443".
    if (port != DefaultPort(address)) {
        host += ':' + QByteArray::number(port);
    }

    // The encoded form keeps spaces out of the request line, where a space separates the fields.
    QByteArray target = address.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) {
        target = "/";
    }
    if (address.hasQuery()) {
        target += '?' + address.query(QUrl::FullyEncoded).toUtf8();
    }

    QByteArray request;
    request += "GET " + target + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + handshake_key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    request += "\r\n";
    return request;
}

HandshakeResult ParseHandshakeResponse(QByteArray* buffer, const QByteArray& handshake_key) {
    const qsizetype end = buffer->indexOf(kHeadTerminator);
    if (end < 0) {
        return HandshakeResult::kIncomplete;
    }
    const QByteArray head = buffer->left(end);
    // Removed before any check, so a rejected response is consumed as well. Bytes behind the blank
    // line stay, because the first frame can arrive in the same read as the head.
    buffer->remove(0, end + kHeadTerminator.size());

    if (head.isEmpty()) {
        return HandshakeResult::kInvalid;
    }
    // Splitting at the line feed leaves a carriage return on the lines; the trims below take it
    // off.
    const QList<QByteArray> lines = head.split('\n');

    // "HTTP/1.1 101 Switching Protocols" splits so that index 1 holds "101"; the reason phrase is
    // ignored.
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    if (status.size() < 2 || status.at(1) != "101") {
        return HandshakeResult::kBadStatus;
    }

    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon < 0) {
            continue;
        }
        // Header names are case-insensitive, hence the lower-casing. Only the first colon splits,
        // so a value may contain more; a repeated header keeps its last value.
        headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }

    const bool upgrade_ok = headers.value("upgrade").toLower() == "websocket";
    // Connection may be a list such as "keep-alive, Upgrade", so a substring test is used. The
    // accept value below is Base64 and must match in exact case.
    const bool connection_ok = headers.value("connection").toLower().contains("upgrade");
    const bool accept_ok = headers.value("sec-websocket-accept") == WebSocketAcceptKey(handshake_key);
    return upgrade_ok && connection_ok && accept_ok ? HandshakeResult::kAccepted : HandshakeResult::kInvalid;
}

FrameHeaderResult ParseFrameHeader(const QByteArray& buffer, FrameHeader* header) {
    if (buffer.size() < 2) {
        return FrameHeaderResult::kIncomplete;
    }
    const auto b0 = static_cast<uint8_t>(buffer.at(0));
    const auto b1 = static_cast<uint8_t>(buffer.at(1));
    // The handshake request offers no extension, so the reserved bits have no agreed meaning here.
    if ((b0 & 0x70u) != 0 || (b1 & 0x80u) != 0) {
        return FrameHeaderResult::kUnsupported;
    }

    // Filled locally, so the caller's header stays untouched unless the result is kComplete.
    FrameHeader h;
    h.fin = (b0 & 0x80u) != 0;
    h.opcode = b0 & 0x0Fu;
    const uint8_t length_field = b1 & 0x7Fu;
    // Control frames (close, ping, pong) are never fragmented and carry at
    // most 125 bytes: anything else is a protocol error that fails the
    // connection, known before any payload is buffered.
    if ((h.opcode & 0x08u) != 0 && (!h.fin || length_field > 125)) {
        return FrameHeaderResult::kUnsupported;
    }
    if (length_field <= 125) {
        h.header_size = 2;
        h.payload_size = length_field;
    } else if (length_field == 126) {
        h.header_size = 4;
        if (buffer.size() < h.header_size) {
            return FrameHeaderResult::kIncomplete;
        }
        // Big-endian: bytes 0x01 0x2C give 300. This form ends at 65535, below kPayloadLimit, so
        // only the 64-bit form needs the limit check.
        h.payload_size = (qsizetype{static_cast<uint8_t>(buffer.at(2))} << 8) | static_cast<uint8_t>(buffer.at(3));
    } else {
        h.header_size = 10;
        if (buffer.size() < h.header_size) {
            return FrameHeaderResult::kIncomplete;
        }
        uint64_t length = 0;
        for (int i = 2; i < 10; ++i) {
            length = (length << 8) | static_cast<uint8_t>(buffer.at(i));
        }
        // Compared while still unsigned: a length with the top bit set would turn negative in
        // qsizetype and slip past the size test below.
        if (length > static_cast<uint64_t>(kPayloadLimit)) {
            return FrameHeaderResult::kTooLarge;
        }
        h.payload_size = static_cast<qsizetype>(length);
    }

    // With 10 bytes buffered and a 2-byte header, a payload of 8 is complete and one of 9 waits.
    // Surplus bytes belong to the next frame.
    if (buffer.size() - h.header_size < h.payload_size) {
        return FrameHeaderResult::kIncomplete;
    }
    *header = h;
    return FrameHeaderResult::kComplete;
}

QByteArray EncodeClientFrame(uint8_t opcode, const QByteArray& payload, const std::array<uint8_t, 4>& mask) {
    const auto size = static_cast<uint64_t>(payload.size());
    QByteArray frame;
    // 14 is the largest header: 2 fixed bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    frame.append(static_cast<char>(0x80u | (opcode & 0x0Fu)));
    if (size <= 125) {
        frame.append(static_cast<char>(0x80u | size));
    } else if (size <= 0xFFFF) {
        // 0xFE is the mask bit plus 126, announcing a 16-bit length; 0xFF below is the mask bit
        // plus 127, announcing a 64-bit one.
        frame.append(static_cast<char>(0xFE));
        frame.append(static_cast<char>((size >> 8) & 0xFFu));
        frame.append(static_cast<char>(size & 0xFFu));
    } else {
        frame.append(static_cast<char>(0xFF));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.append(static_cast<char>((size >> shift) & 0xFFu));
        }
    }
    for (uint8_t m : mask) {
        frame.append(static_cast<char>(m));
    }
    const qsizetype start = frame.size();
    frame.append(payload);
    char* data = frame.data() + start;
    // The mask index restarts at the first payload byte, not at the start of the frame. The XOR
    // works on the copy inside the frame, so the caller's payload is unchanged.
    for (qsizetype i = 0; i < payload.size(); ++i) {
        data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ mask[static_cast<size_t>(i % 4)]);
    }
    return frame;
}

}  // namespace cdrc::soketi
