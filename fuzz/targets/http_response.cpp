// A reply of any HTTP server the program asks: status line, header section
// and body as the program's own HTTP/1.1 client reads them. The first byte
// of the input says whether the request was HEAD (bit 0), whether the
// connection ends after the bytes (bit 1) and how large the pieces are that
// arrive (bits 2-7); the rest is the byte stream.
//
// Properties: read in pieces, the reply comes to exactly what it comes to
// read whole; the head never takes more than its cap; a fixed body is never
// longer than announced; a reply that failed or ended takes nothing more.

#include "FuzzSupport.h"

#include "cdrc/ReplyGuards.h"
#include "runtime/HttpResponseReader.h"

#include <string>

using cdrc::net::HttpResponseReader;

namespace {

struct Result {
    HttpResponseReader::Failure failure;
    bool complete;
    bool headComplete;
    int status;
    qint64 length;
    QByteArray body;
    qint64 headerBytes;
};

Result ReadAll(const QByteArray& bytes, bool headRequest, bool peerCloses, qint64 piece) {
    HttpResponseReader reader(headRequest);
    QByteArray body;
    for (qint64 at = 0; at < bytes.size(); at += piece) {
        const bool ended = reader.Complete() || reader.failure() != HttpResponseReader::Failure::kNone;
        const qint64 before = body.size();
        reader.Read(bytes.constData() + at, std::min<qint64>(piece, bytes.size() - at), &body);
        FUZZ_CHECK(!ended || body.size() == before, "a reply that ended took more body");
    }
    if (peerCloses) {
        reader.ReadEnd();
    }
    qint64 headerBytes = 0;
    for (const auto& [name, value] : reader.head().headers) {
        headerBytes += name.size() + value.size();
    }
    return {reader.failure(), reader.Complete(), reader.HeadComplete(), reader.head().status, reader.BodyLength(),
            std::move(body),  headerBytes};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cdrc::fuzz::InputReader input(data, size);
    const uint8_t flags = input.Byte();
    const QByteArray bytes = input.Rest();
    const bool headRequest = (flags & 1) != 0;
    const bool peerCloses = (flags & 2) != 0;
    const qint64 piece = (flags >> 2) + 1;

    const Result whole = ReadAll(bytes, headRequest, peerCloses, qint64(1) << 40);
    const Result pieces = ReadAll(bytes, headRequest, peerCloses, piece);
    const std::string detail = "piece " + std::to_string(piece);
    FUZZ_CHECK(whole.failure == pieces.failure, detail);
    FUZZ_CHECK(whole.complete == pieces.complete, detail);
    FUZZ_CHECK(whole.headComplete == pieces.headComplete, detail);
    FUZZ_CHECK(whole.status == pieces.status && whole.length == pieces.length, detail);
    FUZZ_CHECK(whole.body == pieces.body, detail);
    FUZZ_CHECK(whole.headerBytes <= cdrc::net::kMaxReplyHeaderBytes, "the head took more than its cap");
    if (whole.headComplete) {
        FUZZ_CHECK(whole.status >= 200 && whole.status <= 999,
                   "a final head with status " + std::to_string(whole.status));
    }
    if (whole.length >= 0) {
        FUZZ_CHECK(whole.body.size() <= whole.length, "a body longer than announced");
    }
    cdrc::fuzz::Trace(whole.complete ? "complete" : whole.headComplete ? "head" : "incomplete");
    return 0;
}
