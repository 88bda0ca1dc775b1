// The WebSocket wire format of the real-time client, checked against the
// examples RFC 6455 publishes and the address and handshake rules.

#include "api/pusher/SoketiWebSocket.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <array>

namespace {

using cdrc::soketi::FrameHeader;
using cdrc::soketi::FrameHeaderResult;
using cdrc::soketi::HandshakeResult;

// Takes ints because a value such as 0xFA in a list of signed chars would be a narrowing error.
// Bytes are appended one at a time, so zeros inside a frame are kept.
QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) {
        out.append(static_cast<char>(v));
    }
    return out;
}

// RFC 6455, section 1.3.
constexpr char kRfcKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char kRfcAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(SoketiWebSocketTest, AcceptKeyOfRfcExample) {
    EXPECT_EQ(cdrc::soketi::WebSocketAcceptKey(kRfcKey), QByteArray(kRfcAccept));
}

// RFC 6455, section 5.7: a masked text frame "Hello" with mask 37 fa 21 3d.
TEST(SoketiWebSocketTest, EncodesRfcMaskedHello) {
    // 0x81 is FIN (0x80) plus text opcode 1, and 0x85 is the mask bit 0x80 plus length 5. Payload
    // byte i is XORed with mask byte i % 4: 'H' 0x48 ^ 0x37 = 0x7f, and the fifth byte starts the
    // mask again, 'o' 0x6f ^ 0x37 = 0x58.
    const QByteArray frame = cdrc::soketi::EncodeClientFrame(cdrc::soketi::kOpText, "Hello", {0x37, 0xfa, 0x21, 0x3d});
    EXPECT_EQ(frame, Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

// Length forms of RFC 6455, section 5.2 / 5.7 (256 bytes in the 16-bit form,
// 65536 bytes in the 64-bit form) and the boundaries between them.
TEST(SoketiWebSocketTest, EncodesLengthForms) {
    struct Case {
        qsizetype size;
        QByteArray header;  // first bytes before the mask
    };
    // The second byte is the mask bit 0x80 plus a 7-bit length: 125 gives 0xFD. The value 126
    // (0xFE) means that two big-endian length bytes follow, 127 (0xFF) that eight do. Each size
    // must take the shortest form, so 65535 still uses two bytes and 65536 is the first to use
    // eight.
    const Case cases[] = {
        {0, Bytes({0x82, 0x80})},
        {125, Bytes({0x82, 0xFD})},
        {126, Bytes({0x82, 0xFE, 0x00, 0x7E})},
        {256, Bytes({0x82, 0xFE, 0x01, 0x00})},
        {65535, Bytes({0x82, 0xFE, 0xFF, 0xFF})},
        {65536, Bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
    };
    // Four different non-zero bytes, so a mask that is left out, reordered or not applied shows in
    // the checks below.
    const std::array<uint8_t, 4> mask{1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray payload(c.size, 'x');
        const QByteArray frame = cdrc::soketi::EncodeClientFrame(cdrc::soketi::kOpBinary, payload, mask);
        // The 4 is the mask between header and payload. A wrong total ends the test here, because
        // the slices below rely on these offsets.
        ASSERT_EQ(frame.size(), c.header.size() + 4 + c.size);
        EXPECT_EQ(frame.left(c.header.size()), c.header);
        EXPECT_EQ(frame.mid(c.header.size(), 4), Bytes({1, 2, 3, 4}));
        // Unmasking gives the payload back.
        QByteArray body = frame.mid(c.header.size() + 4);
        // XOR undoes itself, so the same mask restores the payload. The mask index counts from the
        // first payload byte, not from the start of the frame.
        for (qsizetype i = 0; i < body.size(); ++i) {
            body[i] = static_cast<char>(body[i] ^ mask[static_cast<size_t>(i % 4)]);
        }
        EXPECT_EQ(body, payload);
    }
}

// Sixteen bytes make 24 base64 characters: five groups of three give 20, and the single byte left
// over gives four more, padding included.
TEST(SoketiWebSocketTest, FreshKeysAndMasks) {
    const QByteArray key = cdrc::soketi::NewHandshakeKey();
    EXPECT_EQ(QByteArray::fromBase64(key).size(), 16);
    EXPECT_EQ(key.size(), 24);
    // Sixteen random bytes repeating by chance is out of reach.
    EXPECT_NE(key, cdrc::soketi::NewHandshakeKey());
}

// Server frames from RFC 6455, section 5.7.
TEST(SoketiWebSocketTest, ParsesRfcServerFrames) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool fin;
        uint8_t opcode;
        qsizetype header_size;
        qsizetype payload_size;
    };
    // The low four bits of the first byte are the opcode and 0x80 is FIN: 0x01 is an unfinished
    // text message, 0x80 the continuation (opcode 0) that ends it, 0x8a a pong (10). The header is
    // 2, 4 or 10 bytes long, depending on the length form.
    const Case cases[] = {
        {"unmasked Hello", Bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), true, 1, 2, 5},
        {"first fragment Hel", Bytes({0x01, 0x03, 0x48, 0x65, 0x6c}), false, 1, 2, 3},
        {"last fragment lo", Bytes({0x80, 0x02, 0x6c, 0x6f}), true, 0, 2, 2},
        {"unmasked pong Hello", Bytes({0x8a, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), true, 10, 2, 5},
        {"256 bytes", Bytes({0x82, 0x7E, 0x01, 0x00}) + QByteArray(256, 'a'), true, 2, 4, 256},
        {"64 KiB", Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}) + QByteArray(65536, 'a'), true, 2, 10, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameHeader h;
        // kComplete means that the payload is in the buffer too, not just the header; the prefix
        // one byte short of the frame, tried below, has to be incomplete.
        ASSERT_EQ(cdrc::soketi::ParseFrameHeader(c.bytes, &h), FrameHeaderResult::kComplete);
        EXPECT_EQ(h.fin, c.fin);
        EXPECT_EQ(h.opcode, c.opcode);
        EXPECT_EQ(h.header_size, c.header_size);
        EXPECT_EQ(h.payload_size, c.payload_size);
        // Any shorter prefix is incomplete.
        for (qsizetype n : {qsizetype{0}, qsizetype{1}, h.header_size - 1, c.bytes.size() - 1}) {
            // A failed EXPECT above does not stop the test, so a wrong header_size could yield a
            // length outside the frame. Such lengths are skipped, as only a true prefix has to be
            // incomplete.
            if (n < 0 || n >= c.bytes.size()) {
                continue;
            }
            FrameHeader ignored;
            EXPECT_EQ(cdrc::soketi::ParseFrameHeader(c.bytes.left(n), &ignored), FrameHeaderResult::kIncomplete) << n;
        }
    }
}

TEST(SoketiWebSocketTest, RejectsFramesAGoodServerNeverSends) {
    struct Case {
        const char* name;
        QByteArray bytes;
        FrameHeaderResult expected;
    };
    // 0xC1, 0xA1 and 0x91 are 0x81 with one of the reserved bits 0x40, 0x20 and 0x10 added.
    // 0x400001 is 4 MiB + 1, refused although no payload byte has arrived. The length with its top
    // bit set would be negative as a signed number and 5 if cut to 32 bits; it must count as too
    // large. The 126-byte ping lacks its extended length, yet it is refused rather than
    // incomplete.
    const Case cases[] = {
        {"RSV1", Bytes({0xC1, 0x00}), FrameHeaderResult::kUnsupported},
        {"RSV2", Bytes({0xA1, 0x00}), FrameHeaderResult::kUnsupported},
        {"RSV3", Bytes({0x91, 0x00}), FrameHeaderResult::kUnsupported},
        // RFC 6455's masked Hello is a client frame; from a server it is refused.
        {"masked", Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
         FrameHeaderResult::kUnsupported},
        {"4 MiB + 1 announced", Bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x40, 0x00, 0x01}), FrameHeaderResult::kTooLarge},
        {"top bit of 64-bit length", Bytes({0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0x05}), FrameHeaderResult::kTooLarge},
        // The limit is known from the header alone: no need to wait for 4 MiB.
        {"exactly 4 MiB announced", Bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x40, 0x00, 0x00}),
         FrameHeaderResult::kIncomplete},
        // Control frames: at most 125 bytes and never fragmented, known from
        // the first two bytes.
        {"ping of 126 bytes", Bytes({0x89, 0x7E}), FrameHeaderResult::kUnsupported},
        {"pong of 4 MiB", Bytes({0x8A, 0x7F}), FrameHeaderResult::kUnsupported},
        {"close of 126 bytes", Bytes({0x88, 0x7E, 0x00, 0x7E}), FrameHeaderResult::kUnsupported},
        {"fragmented ping", Bytes({0x09, 0x01, 'a'}), FrameHeaderResult::kUnsupported},
        {"fragmented close", Bytes({0x08, 0x00}), FrameHeaderResult::kUnsupported},
        {"ping of 125 bytes", Bytes({0x89, 0x7D}) + QByteArray(125, 'p'), FrameHeaderResult::kComplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameHeader h;
        EXPECT_EQ(cdrc::soketi::ParseFrameHeader(c.bytes, &h), c.expected);
    }
}

TEST(SoketiWebSocketTest, BuildsConnectionAddress) {
    struct Case {
        const char* base;
        const char* expected;
    };
    // https becomes wss and http becomes ws, while other schemes, even ftp, pass through
    // unchanged. The path of the base is kept in front of /app/K, and its own query is dropped in
    // favour of the fixed one.
    const Case cases[] = {
        {"https://H/ws/", "wss://H/ws/app/K?protocol=7&client=cdrc-core&version=1.1.4"},
        {"http://H:6001", "ws://H:6001/app/K?protocol=7&client=cdrc-core&version=1.1.4"},
        {"wss://H:443/", "wss://H:443/app/K?protocol=7&client=cdrc-core&version=1.1.4"},
        {"HTTPS://H/a/b", "wss://h/a/b/app/K?protocol=7&client=cdrc-core&version=1.1.4"},
        {"https://H/x?drop=me&y=1", "wss://H/x/app/K?protocol=7&client=cdrc-core&version=1.1.4"},
        {"ftp://H/", "ftp://H/app/K?protocol=7&client=cdrc-core&version=1.1.4"},
        // Only one trailing slash goes.
        {"http://H/p//", "ws://H/p//app/K?protocol=7&client=cdrc-core&version=1.1.4"},
        // Decoded path, re-encoded by the URL layer.
        {"http://H/a%20b/", "ws://H/a%20b/app/K?protocol=7&client=cdrc-core&version=1.1.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        const QUrl url = cdrc::soketi::BuildWebSocketUrl(QUrl(c.base), "K", "1.1.4");
        // Both sides are compared as parsed URLs, so the capital H in the expected text matches
        // the lower-cased host of the result.
        EXPECT_EQ(url, QUrl(c.expected)) << url.toString().toStdString();
    }
}

TEST(SoketiWebSocketTest, BuildsExactHandshakeRequest) {
    struct Case {
        const char* base;
        QByteArray request_line;
        QByteArray host;
    };
    // Host carries the port only when it is not the default of the scheme: 443 goes for wss and 80
    // for ws, but 8443 and 6001 stay. An IPv6 address keeps its brackets, which set it apart from
    // the port.
    const Case cases[] = {
        // Host names come back lower-cased from the URL layer.
        {"http://H:6001", "GET /app/K?protocol=7&client=cdrc-core&version=1.1.4 HTTP/1.1", "h:6001"},
        {"wss://example.org:443/", "GET /app/K?protocol=7&client=cdrc-core&version=1.1.4 HTTP/1.1", "example.org"},
        {"https://example.org:8443/ws", "GET /ws/app/K?protocol=7&client=cdrc-core&version=1.1.4 HTTP/1.1",
         "example.org:8443"},
        {"http://h:80/", "GET /app/K?protocol=7&client=cdrc-core&version=1.1.4 HTTP/1.1", "h"},
        {"http://[::1]:6001/", "GET /app/K?protocol=7&client=cdrc-core&version=1.1.4 HTTP/1.1", "[::1]:6001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        const QUrl address = cdrc::soketi::BuildWebSocketUrl(QUrl(c.base), "K", "1.1.4");
        const QByteArray request = cdrc::soketi::BuildHandshakeRequest(address, kRfcKey);
        // The request is compared as a whole, so header order, spelling and the closing blank line
        // are all fixed; an added header fails here too.
        EXPECT_EQ(request.toStdString(), (c.request_line + "\r\nHost: " + c.host +
                                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                          "Sec-WebSocket-Version: 13\r\n\r\n")
                                             .toStdString());
    }
}

TEST(SoketiWebSocketTest, ChecksHandshakeResponse) {
    const QByteArray ok_accept = QByteArray("Sec-WebSocket-Accept: ") + kRfcAccept + "\r\n";
    struct Case {
        const char* name;
        QByteArray head;
        HandshakeResult expected;
    };
    // The status is judged before the headers: the 1010 row has none and still reports kBadStatus.
    // The code must match as a whole, so 1010 does not pass as 101, while a missing reason phrase
    // is fine. Upgrade and Connection values ignore case; the accept value does not, since case
    // carries data in base64. An empty head is kInvalid, but a status line without a code is
    // kBadStatus.
    const Case cases[] = {
        // RFC 6455, section 1.3's response.
        {"rfc example", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + ok_accept,
         HandshakeResult::kAccepted},
        {"case-insensitive names and upgrade value, connection list",
         "HTTP/1.1 101 x\r\nUPGRADE: WebSocket\r\nconnection: keep-alive, Upgrade\r\n" + ok_accept,
         HandshakeResult::kAccepted},
        {"bare LF line ends and a line without colon",
         "HTTP/1.1 101\nUpgrade: websocket\nnonsense\nConnection: upgrade\nSec-WebSocket-Accept: " +
             QByteArray(kRfcAccept),
         HandshakeResult::kAccepted},
        {"repeated header keeps the last",
         "HTTP/1.1 101 x\r\nUpgrade: h2c\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + ok_accept,
         HandshakeResult::kAccepted},
        {"status 200", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + ok_accept,
         HandshakeResult::kBadStatus},
        {"status 1010", "HTTP/1.1 1010 x\r\n", HandshakeResult::kBadStatus},
        {"status line alone", "HTTP/1.1", HandshakeResult::kBadStatus},
        {"accept differs in case",
         "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=",
         HandshakeResult::kInvalid},
        {"accept missing", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade", HandshakeResult::kInvalid},
        {"upgrade missing", "HTTP/1.1 101 x\r\nConnection: Upgrade\r\n" + ok_accept, HandshakeResult::kInvalid},
        {"connection without upgrade", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: close\r\n" + ok_accept,
         HandshakeResult::kInvalid},
        {"empty head", "", HandshakeResult::kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray head = c.head;
        // Some rows end in a line break and some do not. Without this trimming, the four bytes
        // added below would follow a CRLF, the head would end two bytes early, and a stray CRLF
        // would stay in front of the frame.
        while (head.endsWith("\r\n")) {
            head.chop(2);
        }
        // An empty text frame directly behind the head, as when a server's first frame arrives in
        // the same read as its response.
        QByteArray buffer = head + "\r\n\r\n" + Bytes({0x81, 0x00});
        // The buffer is checked for every row, so a refused response must be consumed just like an
        // accepted one.
        EXPECT_EQ(cdrc::soketi::ParseHandshakeResponse(&buffer, kRfcKey), c.expected);
        // The head and the blank line are consumed; the frame bytes stay.
        EXPECT_EQ(buffer, Bytes({0x81, 0x00}));
    }
}

// The last header line is finished but the blank line has not come. The buffer must stay
// untouched, so that the caller can append the next bytes and parse again from the start.
TEST(SoketiWebSocketTest, WaitsForTheWholeResponseHead) {
    QByteArray buffer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
    const QByteArray before = buffer;
    EXPECT_EQ(cdrc::soketi::ParseHandshakeResponse(&buffer, kRfcKey), HandshakeResult::kIncomplete);
    EXPECT_EQ(buffer, before);
}

}  // namespace
