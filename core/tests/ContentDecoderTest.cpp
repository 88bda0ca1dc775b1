// The decoder of a reply's content coding, held to the compression
// libraries' own encoders: a stream decodes to its text in any pieces and
// never writes more than the room of a call; a stream cut short is never
// complete, and bytes after its end are an error; an empty body is a whole
// one; a reply that names stacked codings gets no decoder; a brotli window
// is held to 8 MiB as a zstd one is.

#include "net/ContentDecoder.h"

#include "cdrc/testsupport/ReferenceEncoders.h"

#include <QList>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using cdrc::net::ContentDecoder;
using cdrc::testsupport::Brotli;
using cdrc::testsupport::Deflate;
using cdrc::testsupport::Gzip;
using cdrc::testsupport::Zstd;

namespace {

constexpr qint64 kWhole = qint64(1) << 40;

// Text that compresses as the service's lists do, with enough noise that
// each coding's blocks are crossed.
QByteArray SampleText(qsizetype bytes) {
    QByteArray text;
    QRandomGenerator random(11);
    while (text.size() < bytes) {
        text += "{\"domainCode\":\"d-" + QByteArray::number(random.bounded(100000)) + "\",\"name\":\"" +
                QByteArray::number(random.generate(), 36) + "\"},";
    }
    text.truncate(bytes);
    return text;
}

struct Outcome {
    bool failed = false;
    bool complete = false;
    QByteArray body;
    QString error;
};

// Decodes `coded` given in pieces of `piece` bytes, each call with `room`
// bytes of room, drawing out what waits inside before the next piece (as
// the client does). Every call writes at most its room.
Outcome Decode(const QByteArray& coding, const QByteArray& coded, qint64 piece = kWhole, qint64 room = 1 << 20) {
    const std::unique_ptr<ContentDecoder> decoder = ContentDecoder::For(coding);
    Outcome out;
    if (decoder == nullptr) {
        ADD_FAILURE() << "no decoder for " << coding.toStdString();
        out.failed = true;
        return out;
    }
    QByteArray pending;
    qint64 fed = 0;
    while (true) {
        const qsizetype before = out.body.size();
        const qint64 used = decoder->Decode(pending.constData(), pending.size(), &out.body, room);
        if (used < 0) {
            out.failed = true;
            out.error = decoder->Error();
            return out;
        }
        EXPECT_LE(out.body.size() - before, room) << "a call wrote more than its room";
        EXPECT_LE(used, pending.size());
        pending.remove(0, static_cast<qsizetype>(used));
        if (used > 0 || out.body.size() > before || decoder->HasPendingOutput()) {
            continue;
        }
        if (fed == coded.size()) {
            break;
        }
        const qint64 take = std::min(piece, coded.size() - fed);
        pending += coded.mid(fed, take);
        fed += take;
    }
    out.complete = decoder->Complete();
    return out;
}

// A body of one or more whole streams one after another (gzip members, zstd
// frames), and the lengths at which one of them ends.
struct Stream {
    const char* name;
    QByteArray coding;
    QByteArray coded;
    QList<qint64> ends;
};

Stream MakeStream(const char* name, const QByteArray& coding, const QList<QByteArray>& parts) {
    Stream stream{name, coding, {}, {}};
    for (const QByteArray& part : parts) {
        stream.coded += part;
        stream.ends.append(stream.coded.size());
    }
    return stream;
}

std::vector<Stream> Streams(const QByteArray& text) {
    const qsizetype half = text.size() / 2;
    return {
        MakeStream("Gzip", "gzip", {Gzip(text)}),
        MakeStream("GzipOfTwoMembers", "gzip", {Gzip(text.left(half)), Gzip(text.mid(half))}),
        MakeStream("DeflateInZlibWrapping", "deflate", {Deflate(text, 15)}),
        MakeStream("DeflateRaw", "deflate", {Deflate(text, -15)}),
        MakeStream("Brotli", "br", {Brotli(text)}),
        MakeStream("Zstd", "zstd", {Zstd(text)}),
        MakeStream("ZstdOfTwoFrames", "zstd", {Zstd(text.left(half)), Zstd(text.mid(half))}),
    };
}

TEST(ContentDecoderTest, AStreamDecodesToItsTextInAnyPiecesWithinTheRoomOfEachCall) {
    const QByteArray text = SampleText(20000);
    for (const Stream& stream : Streams(text)) {
        for (const qint64 room : {qint64(1), qint64(5), qint64(4096), qint64(1) << 20}) {
            for (const qint64 piece : {qint64(1), qint64(13), kWhole}) {
                SCOPED_TRACE(std::string(stream.name) + ", room " + std::to_string(room) + ", piece " +
                             std::to_string(piece));
                const Outcome out = Decode(stream.coding, stream.coded, piece, room);
                EXPECT_FALSE(out.failed) << out.error.toStdString();
                EXPECT_TRUE(out.complete);
                EXPECT_EQ(out.body.size(), text.size());
                EXPECT_TRUE(out.body == text);
            }
        }
    }
}

// Cut anywhere, a stream is complete only where one of its members or
// frames ends, and what it gave so far is the start of its text.
TEST(ContentDecoderTest, AStreamCutShortIsNeverComplete) {
    const QByteArray text = SampleText(1500);
    for (const Stream& stream : Streams(text)) {
        for (qint64 cut = 1; cut < stream.coded.size(); ++cut) {
            for (const qint64 room : {qint64(1), qint64(1) << 20}) {
                SCOPED_TRACE(std::string(stream.name) + " cut to " + std::to_string(cut) + " of " +
                             std::to_string(stream.coded.size()) + " bytes, room " + std::to_string(room));
                const Outcome out = Decode(stream.coding, stream.coded.left(cut), kWhole, room);
                ASSERT_FALSE(out.failed) << out.error.toStdString();
                ASSERT_EQ(out.complete, stream.ends.contains(cut));
                ASSERT_TRUE(text.startsWith(out.body));
            }
        }
    }
}

// Nothing may follow the end of a stream but another member or frame of it:
// other bytes fail the body; a part of what could start another member
// leaves it incomplete.
TEST(ContentDecoderTest, BytesAfterTheEndOfAStreamAreAnError) {
    const QByteArray text = SampleText(5000);
    for (const Stream& stream : Streams(text)) {
        for (const qint64 piece : {qint64(1), kWhole}) {
            SCOPED_TRACE(std::string(stream.name) + ", piece " + std::to_string(piece));
            const Outcome junk = Decode(stream.coding, stream.coded + "JUNK", piece);
            EXPECT_TRUE(junk.failed);
            EXPECT_FALSE(junk.error.isEmpty());
            for (const QByteArray& trailing : {QByteArray("\x1f"), QByteArray("\x1f\x8b"), QByteArray(1, '\0')}) {
                const Outcome out = Decode(stream.coding, stream.coded + trailing, piece);
                EXPECT_TRUE(out.failed || !out.complete) << "followed by " << trailing.toHex().toStdString();
            }
        }
    }
}

// A reply without a body byte has lost nothing, whatever coding it names
// (as Qt's engine and curl read it).
TEST(ContentDecoderTest, AnEmptyBodyIsWholeInEveryCoding) {
    for (const QByteArray coding : {"gzip", "deflate", "br", "zstd"}) {
        SCOPED_TRACE(coding.toStdString());
        const Outcome out = Decode(coding, QByteArray());
        EXPECT_FALSE(out.failed);
        EXPECT_TRUE(out.complete);
        EXPECT_TRUE(out.body.isEmpty());
    }
}

// One coding gets its decoder; a list of codings (stacked) gets none, so
// that the body is handed on as it came rather than half decoded.
TEST(ContentDecoderTest, OnlyASingleOfferedCodingGetsADecoder) {
    struct Case {
        QByteArray contentEncoding;
        bool decoded;
    };
    const Case cases[] = {
        {"gzip", true},
        {" GZIP ", true},
        {"x-gzip", true},
        {"deflate", true},
        {"br", true},
        {"zstd", true},
        {"identity", false},
        {"compress", false},
        {"", false},
        {"gzip, gzip", false},
        {"gzip,gzip", false},
        {"br, gzip", false},
        {"gzip, br", false},
        {"deflate, zstd", false},
        {"zstd , zstd", false},
        {"identity, gzip", false},
        {"gzip, identity", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ContentDecoder::For(c.contentEncoding) != nullptr, c.decoded) << c.contentEncoding.toStdString();
    }
}

// A brotli stream may ask for a window of up to 16 MiB; the decoder holds
// it to 8 MiB, as it holds zstd's, so that a few bytes of body cannot make
// it hold 16 MiB. A small body under a large window costs what it holds and
// decodes.
TEST(ContentDecoderTest, ABrotliWindowIsHeldToEightMiB) {
    const QByteArray zeros(12 << 20, '\0');
    const QByteArray text = SampleText(1 << 20);
    struct Case {
        const char* name;
        QByteArray plain;
        int windowBits;
        bool refused;
    };
    const Case cases[] = {
        {"SixteenMiBWindowFilled", zeros, 24, true},
        {"EightMiBWindowFilled", zeros, 23, false},
        {"SmallBodyUnderSixteenMiBWindow", text, 24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray coded = Brotli(c.plain, 5, c.windowBits);
        const Outcome out = Decode("br", coded, kWhole, 64 * 1024);
        EXPECT_EQ(out.failed, c.refused) << out.error.toStdString();
        if (c.refused) {
            EXPECT_TRUE(out.error.contains(QStringLiteral("window"))) << out.error.toStdString();
        } else {
            EXPECT_TRUE(out.complete);
            EXPECT_TRUE(out.body == c.plain);
        }
    }
}

}  // namespace
