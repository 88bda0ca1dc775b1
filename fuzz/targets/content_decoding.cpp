// A reply body in a content coding the program's HTTP client undoes (gzip,
// deflate, br, zstd). The first byte of the input picks the coding (bits
// 0-1), how much room each call is given (bits 2-4) and how large the pieces
// are that arrive (bits 5-7); the rest is the coded body.
//
// Properties: decoded in pieces with little room, the body comes to exactly
// what it comes to decoded whole; no call writes more than its room; a
// failed stream stays failed; a body that decoded without failing and was
// taken whole either forms a complete stream or is reported as cut short.

#include "FuzzSupport.h"

#include "runtime/ContentDecoder.h"

#include <string>

using cdrc::net::ContentDecoder;

namespace {

const char* const kCodings[] = {"gzip", "deflate", "br", "zstd"};

struct Outcome {
    bool failed = false;
    bool complete = false;
    QByteArray body;
};

// Feeds `coded` in pieces of `piece` bytes, each call with at most `room`
// bytes of room, draining what waits inside before the next piece.
Outcome Decode(const QByteArray& coding, const QByteArray& coded, qint64 piece, qint64 room) {
    const std::unique_ptr<ContentDecoder> decoder = ContentDecoder::For(coding);
    FUZZ_CHECK(decoder != nullptr, "no decoder for " + coding.toStdString());
    Outcome out;
    QByteArray pending;
    qint64 fed = 0;
    const auto feed = [&] {
        const qint64 take = std::min(piece, coded.size() - fed);
        pending += coded.mid(fed, take);
        fed += take;
    };
    feed();
    while (out.body.size() <= (qint64(64) << 20)) {  // past that, a bomb: the client's caps end it
        const qsizetype before = out.body.size();
        const qint64 used = decoder->Decode(pending.constData(), pending.size(), &out.body, room);
        if (used < 0) {
            out.failed = true;
            return out;
        }
        FUZZ_CHECK(used <= pending.size(), "took more input than it was given");
        FUZZ_CHECK(out.body.size() - before <= room, "wrote more than its room");
        pending.remove(0, static_cast<qsizetype>(used));
        if (used > 0 || out.body.size() > before || decoder->HasPendingOutput()) {
            continue;
        }
        if (fed >= coded.size()) {
            break;  // all of it given, nothing more comes out
        }
        feed();  // it needs more than it has
    }
    out.complete = decoder->Complete();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cdrc::fuzz::InputReader input(data, size);
    const uint8_t flags = input.Byte();
    const QByteArray coding = kCodings[flags & 3];
    const qint64 room = qint64(1) << (((flags >> 2) & 7) * 2);  // 1 byte to 16 KiB
    const qint64 piece = ((flags >> 5) & 7) * 7 + 1;
    const QByteArray coded = input.Rest();

    const Outcome whole = Decode(coding, coded, qint64(1) << 40, qint64(64) << 20);
    const Outcome pieces = Decode(coding, coded, piece, room);
    const std::string detail =
        coding.toStdString() + ", room " + std::to_string(room) + ", piece " + std::to_string(piece);
    if (whole.body.size() < (qint64(64) << 20) && pieces.body.size() < (qint64(64) << 20)) {
        FUZZ_CHECK(whole.failed == pieces.failed, detail);
        if (!whole.failed) {
            FUZZ_CHECK(whole.body == pieces.body, detail);
            FUZZ_CHECK(whole.complete == pieces.complete, detail);
        }
    }
    cdrc::fuzz::Trace(whole.failed ? "failed" : whole.complete ? "complete" : "cut short");
    return 0;
}
