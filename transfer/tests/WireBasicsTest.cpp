// Golden values of the transfer library's wire basics: CRC-32, stage texts,
// the control-message envelope, the built-in ICE servers, the file id and
// the chunk arithmetic at its limits.

#include "FileProtocol.h"
#include "TransferTestHelpers.h"
#include "cdrc/transfer/TransferTypes.h"
#include "cdrc/transfer/WireBasics.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstring>

namespace cdrc::transfer {
namespace {

TEST(WireBasicsTest, Crc32MatchesPublishedValues) {
    // Check value of the CRC catalogue for CRC-32/ISO-HDLC and well-known
    // zlib results; "x31" has a checksum below 0x10000000 (Python's binascii).
    struct Case {
        const char* input;
        std::uint32_t crc;
        // Lowercase and padded to eight digits: 0x001685f0 must come out as "001685f0", so
        // dropping the leading zeros fails the "x31" row.
        const char* hex;
    };
    const Case cases[] = {
        {"", 0x00000000u, "00000000"},
        {"123456789", 0xcbf43926u, "cbf43926"},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339u, "414fa339"},
        {"x31", 0x001685f0u, "001685f0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Crc32(c.input, std::strlen(c.input)), c.crc);
        EXPECT_EQ(Crc32Hex(c.input, std::strlen(c.input)), c.hex);
    }
    // A null pointer is accepted when the length is zero and gives the same text as the empty
    // string.
    EXPECT_EQ(Crc32Hex(nullptr, 0), "00000000");
}

TEST(WireBasicsTest, StageTexts) {
    EXPECT_STREQ(StageText(Stage::kRequestingCode), "正在申请取件码");
    EXPECT_STREQ(StageText(Stage::kWaitingForPeer), "等待对方连接");
    EXPECT_STREQ(StageText(Stage::kConnecting), "正在建立点对点连接");
    EXPECT_STREQ(StageText(Stage::kTransferring), "正在传输");
    EXPECT_STREQ(StageText(Stage::kCompleted), "已完成");
    // Integers that match no stage must give an empty string rather than a null pointer;
    // EXPECT_STREQ treats the two as different.
    for (const std::int32_t outside : {5, -1, 1000, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_STREQ(StageText(static_cast<Stage>(outside)), "") << outside;
    }
}

TEST(WireBasicsTest, DefaultIceServersAreFivePublicStunEntries) {
    const auto servers = DefaultIceServers();
    // ASSERT stops the test here on a wrong count, because the loop below indexes the five-element
    // ports array by the size of the server list.
    ASSERT_EQ(servers.size(), 5u);
    const char* ports[] = {":19302", ":19302", ":3478", ":3478", ":3478"};
    for (std::size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE(servers[i].url);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // check.
        EXPECT_EQ(servers[i].url.rfind("stun:", 0), 0u);
        EXPECT_TRUE(servers[i].url.ends_with(ports[i]));
        EXPECT_TRUE(servers[i].username.empty());
        EXPECT_TRUE(servers[i].credential.empty());
    }
    // Emptying a returned list must not affect later calls, so callers can edit their own list
    // freely.
    auto copy = DefaultIceServers();
    copy.clear();
    EXPECT_EQ(DefaultIceServers().size(), 5u);
}

TEST(WireBasicsTest, WireMessageParsesBackToItsThreeMembers) {
    // The payloads cover an object, an array, a bare number and a string with quotes and non-ASCII
    // text, so the envelope may not assume that a payload is an object.
    struct Case {
        QString type;
        QJsonValue payload;
    };
    const Case cases[] = {
        {"file-request", QJsonObject{{"fileId", "file_1_00000000"}}},
        {"file-list", QJsonArray{QJsonObject{{"id", "x"}}}},
        {"odd", QJsonValue(42)},
        {"名字", QJsonValue(QStringLiteral("文本 \"quoted\""))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        const std::string text = MakeWireMessage(c.type, c.payload);
        const QJsonObject root = testing::ParseEnvelope(text);
        // The exact count makes an additional envelope member fail, even when the three expected
        // ones are right.
        EXPECT_EQ(root.size(), 3);
        EXPECT_EQ(root.value("type").toString(), c.type);
        EXPECT_EQ(root.value("channel").toString(), "file-transfer");
        EXPECT_EQ(root.value("payload"), c.payload);
    }
    // Pins the exact bytes, which the parsed comparisons above cannot see: compact JSON, with
    // members in the key order of QJsonObject.
    EXPECT_EQ(MakeWireMessage("file-complete", QJsonObject{{"fileId", "a"}}),
              R"({"channel":"file-transfer","payload":{"fileId":"a"},"type":"file-complete"})");
}

TEST(WireBasicsTest, FileIdForm) {
    // The id joins the number and the eight-digit CRC-32 of the second argument; "123456789" gives
    // cbf43926, as in the checksum table above.
    const std::string id = protocol::MakeFileId(1700000000123, "123456789");
    EXPECT_EQ(id, "file_1700000000123_cbf43926");
    EXPECT_EQ(protocol::MakeFileId(5, ""), "file_5_00000000");
}

TEST(WireBasicsTest, ChunkArithmeticAtItsLimits) {
    struct Case {
        std::uint64_t size;
        std::uint64_t chunks;
        std::uint64_t lastLength;
    };
    // The rows step across the 262144-byte chunk boundary: 262145 bytes need two chunks, the last
    // holding 1 byte. The largest size fills 4194304 chunks exactly, and one byte more is still
    // computed rather than clamped or rejected.
    const Case cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {262143, 1, 262143},
        {262144, 1, 262144},
        {262145, 2, 1},
        {protocol::kMaxFileBytes, 4194304, 262144},
        {protocol::kMaxFileBytes + 1, 4194305, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(protocol::ChunkCount(c.size), c.chunks);
        // An empty file has no last chunk, and the unsigned chunks - 1 would wrap around.
        if (c.chunks > 0) {
            EXPECT_EQ(protocol::ChunkLength(c.size, c.chunks - 1), c.lastLength);
            // The last chunk's offset plus its length must land on the file size, for example
            // 262144 + 1 = 262145.
            EXPECT_EQ(protocol::ChunkOffset(c.chunks - 1) + c.lastLength, c.size);
        }
        // The index just past the end has length 0, which for an empty file is index 0.
        EXPECT_EQ(protocol::ChunkLength(c.size, c.chunks), 0u);
    }
    // Progress counts whole chunks but is capped at the file size: three chunks would be 786432
    // bytes, yet the result is 262145.
    EXPECT_EQ(protocol::ChunkProgress(3, 262145), 262145u);
    EXPECT_EQ(protocol::ChunkProgress(1, 262145), 262144u);
}

TEST(WireBasicsTest, ChunkIndexReading) {
    struct Case {
        QJsonValue value;
        std::optional<std::uint64_t> index;
    };
    // Fractions are truncated, so 2.7 reads as 2, but -0.5 is refused instead of becoming 0.
    // Numeric strings are not converted, and 1e30 does not fit in 64 bits.
    const Case cases[] = {
        {QJsonValue(0), 0},
        {QJsonValue(2.7), 2},
        {QJsonValue(4194303.0), 4194303},
        {QJsonValue(-1), std::nullopt},
        {QJsonValue(-0.5), std::nullopt},
        {QJsonValue("3"), std::nullopt},
        {QJsonValue(QJsonValue::Null), std::nullopt},
        {QJsonValue(1e30), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protocol::ChunkIndexMember(QJsonObject{{"chunkIndex", c.value}}), c.index) << c.value.toDouble();
    }
    // A missing member reads the same as an explicit null: no index.
    EXPECT_EQ(protocol::ChunkIndexMember(QJsonObject{}), std::nullopt);
}

}  // namespace
}  // namespace cdrc::transfer
