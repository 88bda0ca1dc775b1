// A reply body in a content coding the program's HTTP client undoes (gzip,
// deflate, br, zstd). The first byte of the input picks the coding (bits
// 0-1), how much room each call is given (bits 2-4) and how large the pieces
// are that arrive (bits 5-7); the rest is the coded body, and also a text
// that the compression libraries' own encoders code (in two gzip members or
// zstd frames split where bits 5-7 say, raw or zlib-wrapped deflate by bit 5,
// and stacked under the coding bits 5-6 name).
//
// Properties of the body as it came: decoded in pieces with little room, it
// comes to exactly what it comes to decoded whole; no call writes more than
// its room; an empty body is a whole one. A body that decoded whole and
// complete is no longer complete without its last byte (what that gives is
// the start of the whole's), nor with a byte after its end.
// Properties of the text: coded by the libraries, it decodes to itself and
// is complete; without its last byte, or cut one byte into its second
// member, it is not; with a byte after its end it is not; a reply that names
// two stacked codings gets no decoder, or one that undoes both.

#include "FuzzSupport.h"

#include "cdrc/testsupport/ReferenceEncoders.h"
#include "net/ContentDecoder.h"

#include <string>
#include <utility>

using cdrc::net::ContentDecoder;

namespace {

const char* const kCodings[] = {"gzip", "deflate", "br", "zstd"};

// Past this much output a body is a bomb, which the client's caps end.
constexpr qint64 kBombBytes = qint64(64) << 20;

struct Outcome {
    bool failed = false;
    bool complete = false;
    QByteArray body;
};

// Feeds `coded` in pieces of `piece` bytes, each call with at most `room`
// bytes of room, draining what waits inside before the next piece.
Outcome Decode(ContentDecoder& decoder, const QByteArray& coded, qint64 piece, qint64 room) {
    Outcome out;
    QByteArray pending;
    qint64 fed = 0;
    const auto feed = [&] {
        const qint64 take = std::min(piece, coded.size() - fed);
        pending += coded.mid(fed, take);
        fed += take;
    };
    feed();
    while (out.body.size() <= kBombBytes) {
        const qsizetype before = out.body.size();
        const qint64 used = decoder.Decode(pending.constData(), pending.size(), &out.body, room);
        if (used < 0) {
            out.failed = true;
            return out;
        }
        FUZZ_CHECK(used <= pending.size(), "took more input than it was given");
        FUZZ_CHECK(out.body.size() - before <= room, "wrote more than its room");
        pending.remove(0, static_cast<qsizetype>(used));
        if (used > 0 || out.body.size() > before || decoder.HasPendingOutput()) {
            continue;
        }
        if (fed >= coded.size()) {
            break;  // all of it given, nothing more comes out
        }
        feed();  // it needs more than it has
    }
    out.complete = decoder.Complete();
    return out;
}

Outcome Decode(const QByteArray& coding, const QByteArray& coded, qint64 piece, qint64 room) {
    const std::unique_ptr<ContentDecoder> decoder = ContentDecoder::For(coding);
    FUZZ_CHECK(decoder != nullptr, "no decoder for " + coding.toStdString());
    return Decode(*decoder, coded, piece, room);
}

bool Bomb(const Outcome& outcome) { return outcome.body.size() > kBombBytes; }

// `plain` as the coding's encoder makes it, in one or two members.
QList<QByteArray> Encode(const QByteArray& coding, const QByteArray& plain, qsizetype split, bool raw) {
    if (coding == "gzip") {
        return split > 0 ? QList<QByteArray>{cdrc::testsupport::Gzip(plain.left(split)),
                                             cdrc::testsupport::Gzip(plain.mid(split))}
                         : QList<QByteArray>{cdrc::testsupport::Gzip(plain)};
    }
    if (coding == "zstd") {
        return split > 0 ? QList<QByteArray>{cdrc::testsupport::Zstd(plain.left(split), 1),
                                             cdrc::testsupport::Zstd(plain.mid(split), 1)}
                         : QList<QByteArray>{cdrc::testsupport::Zstd(plain, 1)};
    }
    if (coding == "deflate") {
        return {cdrc::testsupport::Deflate(plain, raw ? -15 : 15)};
    }
    return {cdrc::testsupport::Brotli(plain, 2, 18)};
}

void CheckBodyAsItCame(const QByteArray& coding, const QByteArray& coded, qint64 piece, qint64 room,
                       const std::string& detail) {
    const Outcome whole = Decode(coding, coded, qint64(1) << 40, kBombBytes);
    const Outcome pieces = Decode(coding, coded, piece, room);
    if (Bomb(whole) || Bomb(pieces)) {
        cdrc::fuzz::Trace("bomb");
        return;
    }
    FUZZ_CHECK(whole.failed == pieces.failed, detail);
    if (!whole.failed) {
        FUZZ_CHECK(whole.body == pieces.body, detail);
        FUZZ_CHECK(whole.complete == pieces.complete, detail);
    }
    cdrc::fuzz::Trace(whole.failed ? "failed" : whole.complete ? "complete" : "cut short");
    if (coded.isEmpty()) {
        FUZZ_CHECK(!whole.failed && whole.complete, "an empty body is no whole one, " + detail);
    }
    if (whole.failed || !whole.complete || coded.size() < 2) {
        return;
    }
    const Outcome cut = Decode(coding, coded.chopped(1), piece, room);
    FUZZ_CHECK(!cut.failed && !cut.complete, "complete without its last byte, " + detail);
    FUZZ_CHECK(whole.body.startsWith(cut.body), "cut short, it gave other bytes, " + detail);
    const Outcome followed = Decode(coding, coded + '\0', piece, room);
    FUZZ_CHECK(followed.failed || !followed.complete, "complete with a byte after its end, " + detail);
}

void CheckText(const QByteArray& coding, const QByteArray& plain, uint8_t flags, qint64 piece, qint64 room,
               const std::string& detail) {
    const qsizetype split = plain.size() * ((flags >> 5) & 7) / 8;
    const QList<QByteArray> members = Encode(coding, plain, split, (flags >> 5) & 1);
    const QByteArray coded = members.join();

    const Outcome out = Decode(coding, coded, piece, room);
    FUZZ_CHECK(!out.failed && out.complete && out.body == plain, "the text did not decode to itself, " + detail);
    if (coded.size() >= 2) {  // one byte less than an empty stream of one byte is an empty body
        const Outcome cut = Decode(coding, coded.chopped(1), piece, room);
        FUZZ_CHECK(!cut.failed && !cut.complete, "the text is complete without its last byte, " + detail);
        FUZZ_CHECK(plain.startsWith(cut.body), "the text cut short gave other bytes, " + detail);
    }
    if (members.size() == 2) {
        const Outcome second = Decode(coding, members[0] + members[1].left(1), piece, room);
        FUZZ_CHECK(!second.failed && !second.complete && second.body == plain.left(split),
                   "the text cut in its second member, " + detail);
    }
    const Outcome followed = Decode(coding, coded + '\0', piece, room);
    FUZZ_CHECK(followed.failed || !followed.complete, "the text is complete with a byte after its end, " + detail);

    // Stacked: coded with `coding`, then with `outer`.
    const QByteArray outer = kCodings[(flags >> 5) & 3];
    const std::unique_ptr<ContentDecoder> stacked = ContentDecoder::For(coding + ", " + outer);
    if (stacked != nullptr) {
        const Outcome both = Decode(*stacked, Encode(outer, coded, 0, false).join(), piece, room);
        FUZZ_CHECK(!both.failed && both.complete && both.body == plain,
                   "\"" + coding.toStdString() + ", " + outer.toStdString() + "\" half decoded, " + detail);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cdrc::fuzz::InputReader input(data, size);
    const uint8_t flags = input.Byte();
    const QByteArray coding = kCodings[flags & 3];
    const qint64 room = qint64(1) << (((flags >> 2) & 7) * 2);  // 1 byte to 16 KiB
    const qint64 piece = ((flags >> 5) & 7) * 7 + 1;
    const QByteArray rest = input.Rest();
    const std::string detail =
        coding.toStdString() + ", room " + std::to_string(room) + ", piece " + std::to_string(piece);
    CheckBodyAsItCame(coding, rest, piece, room, detail);
    CheckText(coding, rest, flags, piece, room, detail);
    return 0;
}
