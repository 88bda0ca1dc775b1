/*
 * Parses a reply as a state machine fed with pieces of any size. Read loops over the bytes, and
 * the current state decides how many are used: line states collect text in line_ through TakeLine,
 * body states copy straight to the caller. EndOfHead picks the body framing once the blank line
 * after the headers is reached, and ReadEnd finishes a body that only the close delimits. Fail
 * moves to a final state in which further input is ignored.
 */
#include "net/HttpResponseReader.h"

#include "cdrc/ReplyGuards.h"

#include <algorithm>
#include <cstring>

namespace cdrc::net {

namespace {

// No chunk or body announces more than this (2^62): larger counts are
// refused rather than risk an overflow.
constexpr qint64 kLargestLength = qint64(1) << 62;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A decimal count made of digits only; -1 for anything else.
qint64 DecimalLength(const QByteArray& text) {
    if (text.isEmpty()) {
        return -1;
    }
    qint64 value = 0;
    for (const char c : text) {
        // Testing before multiplying keeps value * 10 + digit at or below 2^62.
        // "4611686018427387904" is exactly 2^62 and passes; with a last digit of 5 the result is
        // -1. Signs, spaces and commas are refused too.
        if (c < '0' || c > '9' || value > (kLargestLength - (c - '0')) / 10) {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

QList<QByteArray> HttpResponseReader::Head::Values(const QByteArray& name) const {
    QList<QByteArray> values;
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            values.append(value);
        }
    }
    return values;
}

HttpResponseReader::HttpResponseReader(bool headRequest) : headRequest_(headRequest) {}

void HttpResponseReader::Fail(Failure failure) {
    failure_ = failure;
    state_ = State::kFailed;
    line_.clear();
}

// A line may arrive over several calls, so line_ keeps the part read so far and each caller must
// clear it once the line is handled, or the next line would be joined to it. The cap is checked
// before appending, so line_ never grows past it. The line end is stripped from line_ rather than
// from `data`, which also handles a "\r" and "\n" that came in separate calls.
bool HttpResponseReader::TakeLine(const char* data, qint64 size, qint64* used, qint64* counted) {
    const void* found = std::memchr(data, '\n', static_cast<size_t>(size));
    const qint64 take = found != nullptr ? static_cast<const char*>(found) - data + 1 : size;
    *used = take;
    const qint64 total = counted != nullptr ? *counted + take : line_.size() + take;
    if (total > kMaxReplyHeaderBytes) {
        Fail(Failure::kHeadTooLarge);
        return false;
    }
    if (counted != nullptr) {
        *counted = total;
    }
    line_.append(data, static_cast<qsizetype>(take));
    if (found == nullptr) {
        return false;
    }
    line_.chop(1);
    if (line_.endsWith('\r')) {
        line_.chop(1);
    }
    return true;
}

bool HttpResponseReader::ParseStatusLine() {
    // "HTTP/1.x" SP three digits [SP reason]
    const QByteArray& line = line_;
    // In "HTTP/1.1 200 OK" the minor version is at index 7, the status at 9 to 11 and the reason
    // from 13 on. Twelve characters are enough, as in "HTTP/1.1 200"; the reason is then empty.
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || line[7] < '0' || line[7] > '9' || line[8] != ' ') {
        return false;
    }
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return false;
        }
        status = status * 10 + (line[i] - '0');
    }
    if (status < 100 || (line.size() > 12 && line[12] != ' ')) {
        return false;
    }
    // A fresh Head drops the headers of an interim reply that came before this one.
    head_ = Head();
    head_.status = status;
    head_.minorVersion = line[7] - '0';
    head_.reason = line.mid(13).trimmed();
    return true;
}

void HttpResponseReader::ParseHeaderLine() {
    // The line is never empty here, because Read sends an empty one to EndOfHead. A folded "  b"
    // after "X: a" makes the value "a b".
    if (IsBlank(line_[0])) {
        // A folded line goes on the value before it.
        if (!head_.headers.isEmpty()) {
            QByteArray& value = head_.headers.last().second;
            const QByteArray more = line_.trimmed();
            if (!more.isEmpty()) {
                value += (value.isEmpty() ? "" : " ") + more;
            }
        }
        return;
    }
    const qsizetype colon = line_.indexOf(':');
    const QByteArray name = colon > 0 ? line_.left(colon).trimmed() : QByteArray();
    if (name.isEmpty()) {
        return;  // not a header: skipped, as lenient clients do
    }
    head_.headers.append({name, line_.mid(colon + 1).trimmed()});
}

void HttpResponseReader::EndOfHead() {
    const int status = head_.status;
    if (status >= 100 && status < 200) {
        if (status == 101) {
            Fail(Failure::kMalformed);  // no request of this client asks to switch protocols
            return;
        }
        state_ = State::kStatusLine;  // an interim reply: the final one follows
        return;
    }
    headComplete_ = true;
    if (headRequest_ || status == 204 || status == 304) {
        state_ = State::kDone;
        return;
    }
    // Transfer-Encoding is looked at before Content-Length and wins over it, leaving bodyLength_
    // at -1. Only the last coding counts: "gzip, chunked" is read as chunks, "chunked, gzip" up to
    // the close.
    const QList<QByteArray> codings = head_.Values("transfer-encoding");
    if (!codings.isEmpty()) {
        const QList<QByteArray> last = codings.last().split(',');
        if (last.last().trimmed().toLower() == "chunked") {
            state_ = State::kChunkSize;
        } else {
            state_ = State::kBodyToClose;
        }
        return;
    }
    const QList<QByteArray> lengths = head_.Values("content-length");
    if (!lengths.isEmpty()) {
        const qint64 length = DecimalLength(lengths.first());
        for (const QByteArray& other : lengths) {
            // Repeated lengths must agree: "5" and "5" pass, "5" and "6" fail. A single "5, 5"
            // gives -1, as does other unreadable text, and is caught by the check after the loop.
            if (DecimalLength(other) != length) {
                Fail(Failure::kMalformed);
                return;
            }
        }
        if (length < 0) {
            Fail(Failure::kMalformed);
            return;
        }
        bodyLength_ = length;
        remaining_ = length;
        // An empty body must finish here: kFixedBody would end only when another byte arrived.
        state_ = length == 0 ? State::kDone : State::kFixedBody;
        return;
    }
    state_ = State::kBodyToClose;
}

bool HttpResponseReader::ParseChunkSize() {
    QByteArray size = line_;
    const qsizetype extension = size.indexOf(';');
    if (extension >= 0) {
        size.truncate(extension);
    }
    size = size.trimmed();
    if (size.isEmpty()) {
        return false;
    }
    qint64 value = 0;
    for (const char c : size) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        // The same overflow guard in base 16: "4000000000000000" is 2^62 and passes,
        // "4000000000000001" does not. For a usual size, "1A;x=y" is cut to "1A" and gives 1 * 16
        // + 10 = 26.
        if (digit < 0 || value > (kLargestLength - digit) >> 4) {
            return false;
        }
        value = value * 16 + digit;
    }
    remaining_ = value;
    return true;
}

void HttpResponseReader::Read(const char* data, qint64 size, QByteArray* body) {
    if (size > 0 && state_ == State::kDone) {
        bytesPastEnd_ = true;
    }
    // Each pass uses at least one byte, so the loop ends. That relies on remaining_ being above
    // zero in kFixedBody and kChunkData, which EndOfHead and the kChunkSize case ensure by sending
    // zero elsewhere.
    while (size > 0 && state_ != State::kDone && state_ != State::kFailed) {
        qint64 used = 0;
        switch (state_) {
        case State::kStatusLine:
            if (TakeLine(data, size, &used, &headBytes_)) {
                // Blank lines before a status line are tolerated.
                if (!line_.isEmpty()) {
                    if (!ParseStatusLine()) {
                        Fail(Failure::kMalformed);
                        return;
                    }
                    state_ = State::kHeaders;
                }
                line_.clear();
            }
            break;
        case State::kHeaders:
            if (TakeLine(data, size, &used, &headBytes_)) {
                if (line_.isEmpty()) {
                    EndOfHead();
                } else {
                    ParseHeaderLine();
                }
                line_.clear();
            }
            break;
        case State::kFixedBody:
        case State::kChunkData:
            used = std::min(size, remaining_);
            body->append(data, static_cast<qsizetype>(used));
            remaining_ -= used;
            if (remaining_ == 0) {
                state_ = state_ == State::kFixedBody ? State::kDone : State::kChunkDataEnd;
            }
            break;
        case State::kChunkSize:
            // Passing no counter caps each size line by itself, so a body may have any number of
            // chunks. The trailer has a running counter instead, and its fields are discarded.
            if (TakeLine(data, size, &used, nullptr)) {
                if (!ParseChunkSize()) {
                    Fail(Failure::kMalformed);
                    return;
                }
                state_ = remaining_ == 0 ? State::kTrailer : State::kChunkData;
                line_.clear();
            }
            break;
        case State::kChunkDataEnd:
            if (TakeLine(data, size, &used, nullptr)) {
                if (!line_.isEmpty()) {
                    Fail(Failure::kMalformed);
                    return;
                }
                state_ = State::kChunkSize;
                line_.clear();
            }
            break;
        case State::kTrailer:
            if (TakeLine(data, size, &used, &trailerBytes_)) {
                if (line_.isEmpty()) {
                    state_ = State::kDone;
                }
                line_.clear();
            }
            break;
        case State::kBodyToClose:
            used = size;
            body->append(data, static_cast<qsizetype>(used));
            break;
        case State::kDone:
        case State::kFailed: return;
        }
        data += used;
        size -= used;
        // With 5 body bytes left and "helloHTTP" given, "hello" completes the reply and the 4
        // bytes over set the flag. The check at the top of Read covers bytes that come in a later
        // call.
        if (size > 0 && state_ == State::kDone) {
            bytesPastEnd_ = true;
        }
    }
}

// In other states a close changes nothing: a fixed body cut short leaves Complete() false and
// failure() at kNone, so the caller has to check Complete() as well.
void HttpResponseReader::ReadEnd() {
    if (state_ == State::kBodyToClose) {
        state_ = State::kDone;
        endedByClose_ = true;
    }
}

}  // namespace cdrc::net
