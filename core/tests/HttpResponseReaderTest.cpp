// The reading of one HTTP/1.x response: what each kind of reply comes to,
// whole and in pieces of every size, with the header cap at its exact edge.

#include "net/HttpResponseReader.h"

#include "cdrc/ReplyGuards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cdrc::net::HttpResponseReader;
using Failure = HttpResponseReader::Failure;

// A header section of exactly `bytes` bytes, its empty line included, after
// a status line of 17 bytes ("HTTP/1.1 200 OK\r\n").
QByteArray HeadOfSize(qint64 bytes) {
    // The three fixed parts take 17 + 7 + 23 = 47 bytes, and the padding makes up the rest:
    // HeadOfSize(100) holds 53 'p' characters. Anything under 47 cannot be met, because the
    // padding length would be negative.
    const QByteArray status = "HTTP/1.1 200 OK\r\n";
    const QByteArray start = "X-Pad: ";
    // The head announces a body of 2 bytes that is not part of the result, so a caller that wants
    // a complete reply appends one, as the cases do with "ok".
    const QByteArray end = "\r\nContent-Length: 2\r\n\r\n";
    return status + start + QByteArray(bytes - status.size() - start.size() - end.size(), 'p') + end;
}

// The cases fill this aggregate by position, so moving a field or adding one in the middle changes
// the meaning of every row. Rows may stop early and take the defaults for the rest.
struct ReadCase {
    // This also becomes the suffix of the test's name, so it must be unique and made of characters
    // that GoogleTest accepts there.
    const char* name;
    QByteArray bytes;
    bool headRequest = false;
    bool peerCloses = false;  // the connection ends after the bytes
    Failure failure = Failure::kNone;
    // Separate from `failure`: a reply cut short by the close is expected to have kNone here and
    // still not be complete, so neither value can stand in for the other.
    bool complete = true;
    // Status and body are compared only when no failure is expected, which is why the failing rows
    // leave both at their defaults.
    int status = 0;
    QByteArray body = {};
    std::vector<std::pair<QByteArray, QByteArray>> headers = {};  // expected among the head's
};

// GoogleTest finds this overload by the argument's type and uses it to show the parameter. The
// name alone keeps replies of many kilobytes out of the test output.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// A copy of what the reader came to, head included, since the reader itself is local to
// ReadInPieces and gone when that returns.
struct Outcome {
    Failure failure;
    bool complete;
    bool headComplete;
    int status;
    QByteArray body;
    HttpResponseReader::Head head;
};

// `piece` must be positive, or the loop would never advance. One body buffer and one reader serve
// all the pieces, so any state that spans a cut has to live in the reader.
Outcome ReadInPieces(const ReadCase& c, qint64 piece) {
    HttpResponseReader reader(c.headRequest);
    QByteArray body;
    // The loop does not stop when the reply is complete or has failed. The reader therefore has to
    // keep its outcome while more bytes arrive, as with the "IGNORED" after a body of 5 bytes.
    for (qint64 at = 0; at < c.bytes.size(); at += piece) {
        // The last piece is cut to what is left: 10 bytes in pieces of 3 go in as 3, 3, 3 and 1.
        reader.Read(c.bytes.constData() + at, std::min<qint64>(piece, c.bytes.size() - at), &body);
    }
    // The end is reported only after all bytes are in. It completes a reply that has neither a
    // length nor chunks, while the same kind of reply without it stays incomplete.
    if (c.peerCloses) {
        reader.ReadEnd();
    }
    return {reader.failure(), reader.Complete(), reader.HeadComplete(), reader.head().status, body, reader.head()};
}

class HttpResponseReaderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HttpResponseReaderTest, ReadsTheSameWhateverThePieces) {
    const ReadCase& c = GetParam();
    // Pieces of 1 byte part every CR from its LF and cut through every number and header name, and
    // 3 and 64 move the cuts elsewhere. With 2^30, any input up to that size arrives in a single
    // call.
    for (const qint64 piece : {qint64(1), qint64(3), qint64(64), qint64(4096), qint64(1) << 30}) {
        SCOPED_TRACE(piece);
        const Outcome out = ReadInPieces(c, piece);
        EXPECT_EQ(out.failure, c.failure);
        EXPECT_EQ(out.complete, c.complete);
        // After a failure the body may already hold bytes that were read before the fault, such as
        // the "ok" of a chunk whose line end is wrong, so it is not compared.
        if (c.failure == Failure::kNone) {
            EXPECT_EQ(out.status, c.status);
            EXPECT_EQ(out.body, c.body);
        }
        for (const auto& [name, value] : c.headers) {
            // Only the first value under the name is compared. The rows ask for "x-long" where the
            // reply sent "X-Long", so the lookup has to ignore letter case.
            EXPECT_EQ(out.head.Values(name).value(0), value) << name.toStdString();
        }
    }
}

// The oversized inputs are built from this cap, so they grow with it and need no edit when it
// changes.
const qint64 kCap = cdrc::net::kMaxReplyHeaderBytes;

// The cap covers a line that never ends and adds up over interim replies: 25 bytes repeated kCap /
// 20 times make 1.25 times the cap, though each reply is tiny. It also covers trailers and a
// single chunk's size line, but does not add up over chunks, so ManyChunksAreNoHead passes with
// far more framing than the cap. A 1xx reply is skipped until the final one, except 101, which is
// malformed. In hex the largest size is 4000000000000000; the row ending in f catches a limit
// tested before the last digit is added.
INSTANTIATE_TEST_SUITE_P(
    Replies, HttpResponseReaderTest,
    ::testing::Values(
        ReadCase{"WithLength",
                 "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloIGNORED",
                 false,
                 false,
                 Failure::kNone,
                 true,
                 200,
                 "hello",
                 {{"content-length", "5"}}},
        ReadCase{"LineFeedsOnly", "HTTP/1.0 201 Created\nContent-Length: 2\n\nok", false, false, Failure::kNone, true,
                 201, "ok"},
        ReadCase{"Chunked",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                 "5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nX-Trailer: t\r\n\r\n",
                 false, false, Failure::kNone, true, 200, "hello!"},
        ReadCase{"ChunkedNotYetEnded", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false,
                 true, Failure::kNone, false, 200, "hello"},
        ReadCase{"EndedByTheClose", "HTTP/1.1 200 OK\r\n\r\nall of it", false, true, Failure::kNone, true, 200,
                 "all of it"},
        ReadCase{"NotEndedWithoutTheClose", "HTTP/1.1 200 OK\r\n\r\nsome", false, false, Failure::kNone, false, 200,
                 "some"},
        ReadCase{"ShortOfItsLength", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", false, true, Failure::kNone,
                 false, 200, "short"},
        ReadCase{"InterimRepliesFirst",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
                 "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                 false, false, Failure::kNone, true, 404, ""},
        ReadCase{"HeadHasNoBody", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, false, Failure::kNone, true,
                 200, ""},
        ReadCase{"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\n\r\n", false, false, Failure::kNone, true, 204, ""},
        ReadCase{"FoldedHeader",
                 "HTTP/1.1 200 OK\r\nX-Long: one\r\n  two\r\nContent-Length: 0\r\n\r\n",
                 false,
                 false,
                 Failure::kNone,
                 true,
                 200,
                 "",
                 {{"x-long", "one two"}}},
        ReadCase{"NoReasonPhrase",
                 "HTTP/1.1 302\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n",
                 false,
                 false,
                 Failure::kNone,
                 true,
                 302,
                 "",
                 {{"Location", "/next"}}},
        ReadCase{"HeadAtTheCap", HeadOfSize(kCap) + "ok", false, false, Failure::kNone, true, 200, "ok"},
        ReadCase{"HeadOneBytePastTheCap", HeadOfSize(kCap + 1) + "ok", false, false, Failure::kHeadTooLarge, false},
        ReadCase{
            "HeaderLinesWithoutEnd",
            "HTTP/1.1 200 OK\r\n" + QByteArray("X-Filler: hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh\r\n")
                                        .repeated(2 * kCap / 64),
            false, false, Failure::kHeadTooLarge, false},
        ReadCase{"OneEndlessLine", "HTTP/1.1 200 OK\r\nX-Endless: " + QByteArray(kCap, 'e'), false, false,
                 Failure::kHeadTooLarge, false},
        ReadCase{"EndlessInterimReplies", QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(kCap / 20), false, false,
                 Failure::kHeadTooLarge, false},
        ReadCase{"EndlessTrailer",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
                     QByteArray("X-T: tttttttttttttttttttttttt\r\n").repeated(2 * kCap / 32),
                 false, false, Failure::kHeadTooLarge, false},
        ReadCase{"EndlessChunkExtension",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + QByteArray(kCap, 'e'), false, false,
                 Failure::kHeadTooLarge, false},
        ReadCase{"ManyChunksAreNoHead",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     QByteArray("1;pad=pppppppppppppppppppppppppp\r\nx\r\n").repeated(4 * kCap / 32) + "0\r\n\r\n",
                 false, false, Failure::kNone, true, 200, QByteArray(4 * kCap / 32, 'x')},
        ReadCase{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", false, false, Failure::kMalformed, false},
        ReadCase{"BadStatus", "HTTP/1.1 2x0 OK\r\n\r\n", false, false, Failure::kMalformed, false},
        ReadCase{"StatusBelow100", "HTTP/1.1 020 OK\r\nContent-Length: 0\r\n\r\n", false, false, Failure::kMalformed,
                 false},
        ReadCase{"SwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false, Failure::kMalformed,
                 false},
        ReadCase{"DisagreeingLengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false,
                 false, Failure::kMalformed, false},
        ReadCase{"LengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false, Failure::kMalformed,
                 false},
        ReadCase{"HugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, false,
                 Failure::kMalformed, false},
        ReadCase{"HugeChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", false,
                 false, Failure::kMalformed, false},
        // The largest length either framing announces is 2^62; one more is refused.
        ReadCase{"LengthOfTheLargestSize", "HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\nab", false,
                 true, Failure::kNone, false, 200, "ab"},
        ReadCase{"LengthPastTheLargestSize", "HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387905\r\n\r\nab", false,
                 true, Failure::kMalformed, false},
        ReadCase{"ChunkOfTheLargestSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000000000000000\r\nab",
                 false, true, Failure::kNone, false, 200, "ab"},
        ReadCase{"ChunkPastTheLargestSize",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000000000000001\r\nab", false, true,
                 Failure::kMalformed, false},
        ReadCase{"ChunkFarPastTheLargestSize",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400000000000000f\r\nab", false, true,
                 Failure::kMalformed, false},
        ReadCase{"ChunkWithoutItsLineEnd", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n",
                 false, false, Failure::kMalformed, false}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
