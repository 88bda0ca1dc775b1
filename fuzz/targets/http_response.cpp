// A reply of any HTTP server the program asks: status line, header section
// and body as the program's own HTTP/1.1 client reads them. The first byte
// of the input says whether the request was HEAD (bit 0), whether the
// connection ends after the bytes (bit 1) and how large the pieces are that
// arrive (bits 2-7); the rest is the byte stream.
//
// Properties: read in pieces, the reply comes to exactly what it comes to
// read whole; the head is refused exactly when it passes its cap, and a
// chunked body's trailer never takes more than its cap; a fixed body is never
// longer than announced; a reply that failed or ended takes nothing more; a
// reply that ended short (cut before the byte that completes it, or a body
// with a length or chunks ended by the close) is never complete; a header
// value reads the same when a server folds it onto continuation lines.
//
// The caps are 64 KiB: scripts/run-fuzzers.sh lets this target's inputs grow
// past them.

#include "FuzzSupport.h"

#include "cdrc/ReplyGuards.h"
#include "net/HttpResponseReader.h"

#include <algorithm>
#include <string>

using cdrc::net::HttpResponseReader;

namespace {

constexpr qint64 kCap = cdrc::net::kMaxReplyHeaderBytes;

struct Result {
    HttpResponseReader::Failure failure;
    bool complete;
    bool headComplete;
    int status;
    qint64 length;
    QByteArray body;
    // Whether the connection ending at some point before the reply completed
    // would have completed it.
    bool completeIfCut;
};

Result ReadAll(const QByteArray& bytes, bool headRequest, bool peerCloses, qint64 piece) {
    HttpResponseReader reader(headRequest);
    QByteArray body;
    bool completeIfCut = false;
    for (qint64 at = 0; at < bytes.size(); at += piece) {
        const bool ended = reader.Complete() || reader.failure() != HttpResponseReader::Failure::kNone;
        if (!ended) {
            HttpResponseReader cut = reader;
            cut.ReadEnd();
            completeIfCut = completeIfCut || cut.Complete();
        }
        const qint64 before = body.size();
        reader.Read(bytes.constData() + at, std::min<qint64>(piece, bytes.size() - at), &body);
        FUZZ_CHECK(!ended || body.size() == before, "a reply that ended took more body");
    }
    if (peerCloses) {
        reader.ReadEnd();
    }
    return {reader.failure(),    reader.Complete(), reader.HeadComplete(), reader.head().status,
            reader.BodyLength(), std::move(body),   completeIfCut};
}

// Where, read a byte at a time without the connection ending, the reply's
// turns came: the count of bytes read when each happened, -1 if it did not.
struct Course {
    qint64 headEnd = -1;   // the head complete
    qint64 end = -1;       // the reply complete
    qint64 failedAt = -1;  // the reply failed
    qint64 lastBody = -1;  // the body's last byte given
    HttpResponseReader::Failure failure = HttpResponseReader::Failure::kNone;
    HttpResponseReader::Head head;
};

Course ReadByteByByte(const QByteArray& bytes, bool headRequest) {
    HttpResponseReader reader(headRequest);
    QByteArray body;
    Course course;
    for (qint64 at = 0; at < bytes.size() && course.end < 0 && course.failedAt < 0; ++at) {
        const qint64 before = body.size();
        reader.Read(bytes.constData() + at, 1, &body);
        if (body.size() != before) {
            course.lastBody = at + 1;
        }
        if (reader.HeadComplete() && course.headEnd < 0) {
            course.headEnd = at + 1;
        }
        if (reader.Complete()) {
            course.end = at + 1;
        }
        if (reader.failure() != HttpResponseReader::Failure::kNone) {
            course.failedAt = at + 1;
        }
    }
    course.failure = reader.failure();
    course.head = reader.head();
    return course;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The final head written out again with each single space inside a header
// value, up to `folds` of them, turned into a fold (a line end and a blank).
QByteArray WrittenOut(const HttpResponseReader::Head& head, qint64 folds) {
    QByteArray out;
    out.reserve(kCap + 64);
    out.append("HTTP/1.1 ").append(QByteArray::number(head.status));
    if (!head.reason.isEmpty()) {
        out.append(' ').append(head.reason);
    }
    out.append('\n');
    for (const auto& [name, value] : head.headers) {
        out.append(name).append(':');
        qsizetype from = 0;
        for (qsizetype i = 1; i + 1 < value.size() && folds > 0; ++i) {
            if (value[i] == ' ' && !IsSpace(value[i - 1]) && !IsSpace(value[i + 1])) {
                out.append(value.constData() + from, i - from).append(folds % 2 == 0 ? "\n " : "\n\t");
                from = i + 1;
                --folds;
            }
        }
        out.append(value.constData() + from, value.size() - from).append('\n');
    }
    return out.append('\n');
}

void CheckFolding(const HttpResponseReader::Head& head) {
    // A fold costs one byte more than the space. The head was read within
    // its cap and took at least as many bytes as its plain writing (every
    // line of that was there, with its colon and line end), so the folds it
    // gets keep the writing within the cap too.
    const QByteArray folded = WrittenOut(head, kCap - WrittenOut(head, 0).size());
    if (folded.size() > kCap) {
        return;  // only when the head itself passed the cap, which is checked on its own
    }
    HttpResponseReader again(true);
    QByteArray body;
    again.Read(folded.constData(), folded.size(), &body);
    FUZZ_CHECK(again.Complete(), "the head written out again does not read");
    FUZZ_CHECK(again.head().status == head.status && again.head().reason == head.reason, "status line");
    FUZZ_CHECK(again.head().headers == head.headers, "a header value read differently when folded");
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
    if (whole.headComplete) {
        FUZZ_CHECK(whole.status >= 200 && whole.status <= 999,
                   "a final head with status " + std::to_string(whole.status));
    }
    if (whole.length >= 0) {
        FUZZ_CHECK(whole.body.size() <= whole.length, "a body longer than announced");
        FUZZ_CHECK(!whole.complete || whole.body.size() == whole.length, "a body shorter than announced is complete");
    }

    const Course course = ReadByteByByte(bytes, headRequest);
    // Every byte before the head completes is part of the head (interim
    // replies included): it completes by the cap's last byte or is refused at
    // the byte past it, never earlier.
    FUZZ_CHECK(course.headEnd <= kCap, "the head took " + std::to_string(course.headEnd) + " bytes");
    if (bytes.size() > kCap) {
        FUZZ_CHECK(course.headEnd >= 0 || (course.failedAt >= 0 && course.failedAt <= kCap + 1),
                   "a head past its cap was taken");
    }
    if (course.headEnd < 0 && course.failure == HttpResponseReader::Failure::kHeadTooLarge) {
        FUZZ_CHECK(course.failedAt == kCap + 1, "the head was refused at byte " + std::to_string(course.failedAt));
    }

    if (course.end >= 0) {
        // The reply completes at a byte without the close, so the close
        // before that byte cuts it short.
        FUZZ_CHECK(!whole.completeIfCut && !pieces.completeIfCut, "a reply cut short was complete (" + detail + ")");
        HttpResponseReader cut(headRequest);
        QByteArray body;
        cut.Read(bytes.constData(), course.end - 1, &body);
        cut.ReadEnd();
        FUZZ_CHECK(!cut.Complete(), "a reply one byte short was complete");

        // Framing bytes after the last body byte (or the head) are a chunked
        // body's end: the data's line end when there was data, the last
        // chunk's size line, then the trailer, which has its own cap.
        const qint64 bodyEnd = std::max(course.headEnd, course.lastBody);
        if (course.end > bodyEnd) {
            qint64 at = bodyEnd;
            for (int lines = course.lastBody > course.headEnd ? 2 : 1; lines > 0; --lines) {
                const qsizetype lineEnd = bytes.indexOf('\n', at);
                FUZZ_CHECK(lineEnd >= 0 && lineEnd < course.end, "a chunked body ended without its last chunk");
                at = lineEnd + 1;
            }
            FUZZ_CHECK(course.end - at <= kCap, "the trailer took " + std::to_string(course.end - at) + " bytes");
        }
    } else if (whole.complete) {
        // Only the close completed it: a body delimited by the close, which
        // is every byte after the head.
        FUZZ_CHECK(whole.length < 0 && course.headEnd >= 0 && whole.body == bytes.mid(course.headEnd),
                   "a reply that ended short was complete");
    }

    if (course.headEnd >= 0) {
        CheckFolding(course.head);
    }
    cdrc::fuzz::Trace(whole.complete ? "complete" : whole.headComplete ? "head" : "incomplete");
    return 0;
}
