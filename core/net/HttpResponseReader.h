#pragma once

// Reads one HTTP/1.x response from the bytes a server sends, as they arrive,
// with every part bounded: the status lines and header sections (interim 1xx
// replies included) together, a chunked body's trailer, and each of its size
// lines take at most cdrc::net::kMaxReplyHeaderBytes; the body goes to the
// caller as it comes (Content-Length, chunked, or up to the connection's
// close). It never waits for more than it was given, so a reply that does not
// end costs a bounded amount here whatever the server sends.

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <utility>

namespace cdrc::net {

class HttpResponseReader {
public:
    enum class Failure {
        kNone,
        kHeadTooLarge,  // the status line, header section or a framing line went past its cap
        kMalformed,     // not an HTTP/1.x response, or a body framed in a way that cannot be read
    };

    struct Head {
        int status = 0;
        int minorVersion = 1;  // of "HTTP/1.x" in the status line
        QByteArray reason;
        // Names and values as received (values trimmed, folded lines joined), in order.
        QList<std::pair<QByteArray, QByteArray>> headers;

        // Every value of a header, name compared without regard to case.
        QList<QByteArray> Values(const QByteArray& name) const;
    };

    // `headRequest`: the request was HEAD, so no response carries a body.
    explicit HttpResponseReader(bool headRequest);

    // Reads `size` bytes, appending body bytes to `body`. Bytes past the end
    // of the response, or after a failure, are ignored.
    void Read(const char* data, qint64 size, QByteArray* body);
    // The server closed the connection: ends a body delimited by the close.
    void ReadEnd();

    bool HeadComplete() const { return headComplete_; }
    const Head& head() const { return head_; }
    bool Complete() const { return state_ == State::kDone; }
    Failure failure() const { return failure_; }
    // The body's announced length, or -1.
    qint64 BodyLength() const { return bodyLength_; }
    // The response was complete only when the connection closed: nothing
    // framed its end, so the connection cannot carry another.
    bool EndedByClose() const { return endedByClose_; }
    // Bytes came after the end of the response: the connection carries
    // something no request asked for.
    bool BytesPastEnd() const { return bytesPastEnd_; }

private:
    enum class State {
        kStatusLine,
        kHeaders,
        kFixedBody,
        kChunkSize,
        kChunkData,
        kChunkDataEnd,
        kTrailer,
        kBodyToClose,
        kDone,
        kFailed,
    };

    // Adds bytes to the line being read; true once it is complete (its line
    // end removed). Fails when the part it belongs to passes the cap: the
    // bytes counted in `counted`, or, without it, the line itself.
    bool TakeLine(const char* data, qint64 size, qint64* used, qint64* counted);
    bool ParseStatusLine();
    void ParseHeaderLine();
    void EndOfHead();
    bool ParseChunkSize();
    void Fail(Failure failure);

    bool headRequest_;
    State state_ = State::kStatusLine;
    Failure failure_ = Failure::kNone;
    Head head_;
    bool headComplete_ = false;
    QByteArray line_;
    qint64 headBytes_ = 0;     // status lines and header sections so far, interim replies included
    qint64 trailerBytes_ = 0;  // the chunked body's trailer so far
    qint64 bodyLength_ = -1;
    qint64 remaining_ = 0;  // of the fixed body or the current chunk
    bool endedByClose_ = false;
    bool bytesPastEnd_ = false;
};

}  // namespace cdrc::net
