/*
 * Runs a scripted HTTP/1.1 server on its own thread, so that a test can see what a client sends
 * and how it copes with good, slow, endless or missing replies. The listener wraps each accepted
 * socket in a Connection, which cuts requests out of its buffer, asks the shared State for a
 * reply, logs a record and writes the reply whole or in pieces. The test thread scripts replies
 * and reads records through the same State, under its mutex. Records are found again by serial
 * number, so a reply still running can update its record later. At the end, a bound but
 * non-listening socket gives addresses that refuse connections.
 */
#include "cdrc/testsupport/FakeHttpServer.h"

#include "cdrc/testsupport/ReferenceEncoders.h"
#include "cdrc/testsupport/TestSupport.h"

#include "ListenerThread.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

namespace cdrc::testsupport {

namespace {

// A code outside the list still gets a non-empty phrase, so the status line keeps its three parts.
QByteArray ReasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Whether an Accept-Encoding value takes gzip: named (or "*") without q=0.
bool OffersGzip(const QByteArray& acceptEncoding) {
    // "br, gzip;q=0.5" skips br and accepts gzip, while "gzip;q=0" is refused. An empty value
    // splits into one empty item and yields false.
    for (const QByteArray& item : acceptEncoding.split(',')) {
        const QList<QByteArray> parts = item.split(';');
        const QByteArray coding = parts.value(0).trimmed().toLower();
        if (coding != "gzip" && coding != "*") {
            continue;
        }
        bool refused = false;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QByteArray parameter = parts[i].trimmed().toLower();
            if (parameter.startsWith("q=")) {
                // A q value that does not parse becomes 0.0 and so counts as a refusal.
                refused = parameter.mid(2).toDouble() <= 0.0;
            }
        }
        if (!refused) {
            return true;
        }
    }
    return false;
}

// Header names compare without regard to case, as HTTP requires; the values play no part.
bool HasHeaderIn(const HttpHeaderList& headers, const QByteArray& name) {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns the first match when a header is repeated. A missing header and an empty one both give
// an empty array; HasHeader tells them apart.
QByteArray HttpRequestRecord::Header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

bool HttpRequestRecord::HasHeader(const QByteArray& name) const { return HasHeaderIn(headers, name); }

FakeReply FakeReply::Json(const QJsonValue& root, int status) {
    FakeReply reply;
    reply.status = status;
    reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    if (root.isArray()) {
        reply.body = QJsonDocument(root.toArray()).toJson(QJsonDocument::Compact);
    } else {
        // A root that is neither array nor object, such as a number or null, turns into an empty
        // object and is sent as {}.
        reply.body = QJsonDocument(root.toObject()).toJson(QJsonDocument::Compact);
    }
    return reply;
}

FakeReply FakeReply::Raw(const QByteArray& body, int status, const QByteArray& contentType) {
    FakeReply reply;
    reply.status = status;
    // An empty content type leaves the header out instead of sending it blank.
    if (!contentType.isEmpty()) {
        reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", contentType));
    }
    reply.body = body;
    return reply;
}

// ParseRequests records the request before it looks at neverAnswer, so a test can still see what
// was sent. The connection then stays open and busy.
FakeReply FakeReply::Silent() {
    FakeReply reply;
    reply.neverAnswer = true;
    return reply;
}

// StartReply needs both the close flag and status 0 to close the socket without writing a byte.
FakeReply FakeReply::Dropped() {
    FakeReply reply;
    reply.closeAfterReply = true;
    reply.status = 0;  // nothing is written
    return reply;
}

// The body is made from a repeated filler piece while it is sent, so its size costs no memory
// here. Without an announced length it goes out chunked, unless closeDelimited is set as well. An
// interval of zero means that the next piece waits only for the client to take the earlier ones.
FakeReply FakeReply::Generated(qint64 bytes, bool announceLength, std::chrono::milliseconds pieceInterval) {
    FakeReply reply;
    reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    reply.generatedBodyBytes = bytes;
    reply.announceLength = announceLength;
    reply.pieceInterval = pieceInterval;
    return reply;
}

FakeReply FakeReply::Endless(bool closeDelimited) {
    FakeReply reply = Generated(kEndlessBytes, false);
    // With closeDelimited set there is no chunk framing, and just the closing of the connection
    // would mark the end of the body.
    reply.closeDelimited = closeDelimited;
    // Large pieces: the reply passes any client's cap within a few turns of
    // the server's loop, so even a loaded machine shows the cap, not the
    // client's deadline, ending it.
    reply.pieceBytes = qint64(1) << 20;
    return reply;
}

// StartReply sends a status line and then filler header lines, without the blank line that would
// end the header section, so the client does not get as far as a body.
FakeReply FakeReply::EndlessHeaders() {
    FakeReply reply;
    reply.generatedHeaderBytes = kEndlessBytes;
    reply.pieceBytes = qint64(1) << 20;
    return reply;
}

FakeReply FakeReply::Trickle() {
    // One 32-byte piece every 2 seconds: 24 * 3600 * 7 / 2 = 302400 pieces, or 9676800 bytes, last
    // 604800 seconds, which is seven days. Data keeps arriving, so a client that times out on
    // silence alone would not give up.
    FakeReply reply = Generated(qint64(32) * 24 * 3600 * 7 / 2, false, std::chrono::seconds(2));
    reply.pieceBytes = 32;
    return reply;
}

std::vector<HostileServer> HostileServers() {
    // Endless takes a parameter, so it needs a lambda to fit a factory without arguments; the
    // others are passed by address. Each call builds a fresh reply.
    return {{"EndlessReply", [] { return FakeReply::Endless(); }},
            {"EndlessHeader", &FakeReply::EndlessHeaders},
            {"Trickle", &FakeReply::Trickle},
            {"Silent", &FakeReply::Silent}};
}

FakeReply FakeReply::Redirect(const QUrl& location, int status) {
    FakeReply reply;
    reply.status = status;
    // The encoded form keeps spaces and non-ASCII characters of the URL percent-escaped, as a
    // header value needs.
    reply.headers.append(std::pair<QByteArray, QByteArray>("Location", location.toEncoded()));
    return reply;
}

// An absent resultDesc or serverTime leaves its key out rather than writing null. The data key is
// written even for null, though an Undefined value would drop it.
QJsonObject Envelope(const QJsonValue& data, int resultCode, std::optional<qint64> serverTime,
                     const std::optional<QString>& resultDesc) {
    QJsonObject root;
    root.insert(QStringLiteral("resultCode"), resultCode);
    if (resultDesc) {
        root.insert(QStringLiteral("resultDesc"), *resultDesc);
    }
    if (serverTime) {
        // A double holds whole numbers exactly up to 2^53; a larger serverTime would be rounded.
        root.insert(QStringLiteral("serverTime"), static_cast<double>(*serverTime));
    }
    root.insert(QStringLiteral("data"), data);
    return root;
}

// The resultCode goes into the body alone; the HTTP status stays at the default of Json.
FakeReply EnvelopeReply(const QJsonValue& data, int resultCode, std::optional<qint64> serverTime,
                        const std::optional<QString>& resultDesc) {
    return FakeReply::Json(Envelope(data, resultCode, serverTime, resultDesc));
}

QJsonObject SsoUserRoot(const QString& id, const QString& name, const QString& displayName, const QString& status) {
    QJsonObject data{
        {QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("displayName"), displayName}};
    return QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("data"), data}};
}

// Everything the test thread and the server thread share. Routes, queued
// replies and records are guarded by the mutex; the Qt objects live on the
// server thread and are touched only there.
struct FakeHttpServer::State {
    using Key = std::pair<QByteArray, QString>;

    mutable QMutex mutex;
    // Keyed by method and decoded path without the query, matched exactly: POST /a?x=1 finds the
    // route for POST and /a, but not one for GET.
    std::map<Key, Handler> routes;
    // One-time replies, taken in order and ahead of any route for the same key.
    std::map<Key, QList<FakeReply>> queued;
    // May be empty, in which case an unmatched request gets a 404.
    Handler fallback;
    QList<HttpRequestRecord> records;
    QList<quint64> serials;  // one per record, so that clearing never misdirects an update
    // Incremented before use, so the first record gets 1 and 0 is free to mean "no record".
    // ClearRequests does not reset it.
    quint64 nextSerial = 0;

    ListenerThread server{QStringLiteral("FakeHttpServer")};
    // Set before the server thread starts and left alone afterwards, as is tls, so both are read
    // without the mutex.
    QHostAddress address;
    bool tls = false;
    quint64 connections = 0;  // accepted so far
    int open = 0;             // accepted and not yet closed
    // The highest value open has reached; it does not fall when connections close.
    int mostOpen = 0;

    // Looks for a queued reply, then a route, then the fallback, and ends with a plain 404. Runs
    // on the server thread.
    FakeReply PickReply(const HttpRequestRecord& request) {
        Handler handler;
        {
            QMutexLocker lock(&mutex);
            const Key key{request.method, request.path};
            auto queue = queued.find(key);
            // A queue that has been used up stays in the map as an empty list, so finding the key
            // is not enough.
            if (queue != queued.end() && !queue->second.isEmpty()) {
                return queue->second.takeFirst();
            }
            auto route = routes.find(key);
            if (route != routes.end()) {
                handler = route->second;
            } else if (fallback) {
                handler = fallback;
            } else {
                FakeReply missing;
                missing.status = 404;
                return missing;
            }
        }
        // Called on a copy after the lock is released, because the mutex is not recursive: a
        // handler that calls Enqueue or Requests would otherwise block forever.
        return handler(request);
    }

    // Both lists grow under one lock, so records[i] and serials[i] belong together. The returned
    // serial is the handle for UpdateRecord.
    quint64 AddRecord(HttpRequestRecord record) {
        QMutexLocker lock(&mutex);
        records.append(std::move(record));
        serials.append(++nextSerial);
        return nextSerial;
    }

    // Searches from the newest record, the likeliest target. A record cleared meanwhile is not
    // found and the update is dropped. The callback runs with the mutex held, so it must not call
    // anything that locks it again.
    template <typename F>
    void UpdateRecord(quint64 serial, F&& update) {
        QMutexLocker lock(&mutex);
        for (qsizetype i = serials.size() - 1; i >= 0; --i) {
            if (serials[i] == serial) {
                update(records[i]);
                return;
            }
        }
    }
};

namespace {

// One accepted connection: parses requests one after another and writes
// their scripted replies (keep-alive; no pipelining is expected of Qt).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(FakeHttpServer::State* state, QTcpSocket* socket, quint64 serial)
        : state_(state), socket_(socket), serial_(serial) {}

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // object. The lambdas below hold that pointer and keep the connection alive as long as the
    // socket.
    void Attach() {
        auto self = shared_from_this();
        // The socket is also the context object, so the lambda goes away with it and releases its
        // share of the connection.
        QObject::connect(socket_, &QTcpSocket::readyRead, socket_, [self] {
            self->buffer_.append(self->socket_->readAll());
            self->ParseRequests();
        });
        QObject::connect(socket_, &QTcpSocket::bytesWritten, socket_, [self](qint64) { self->ContinueStreaming(); });
        if (auto* tls = qobject_cast<QSslSocket*>(socket_)) {
            // A TLS socket takes the plain text at once; what waits for the
            // client is the encrypted text (see Queued()).
            QObject::connect(tls, &QSslSocket::encryptedBytesWritten, tls,
                             [self](qint64) { self->ContinueStreaming(); });
        }
        QObject::connect(socket_, &QTcpSocket::disconnected, socket_, [self] {
            {
                QMutexLocker lock(&self->state_->mutex);
                --self->state_->open;
            }
            // record_ names the latest request taken from this connection, so the close is noted
            // there. With 0, no request was ever complete and there is nothing to mark.
            if (self->record_ != 0) {
                const bool early = !self->replyComplete_;
                self->state_->UpdateRecord(self->record_, [early](HttpRequestRecord& r) {
                    r.clientClosed = true;
                    r.clientClosedEarly = early;
                });
            }
            // The socket is still emitting its signal here, so it is deleted later from the event
            // loop instead of at once.
            self->socket_->deleteLater();
        });
        // A TLS socket is handed over after its handshake, possibly with the
        // first request already read.
        if (socket_->bytesAvailable() > 0) {
            buffer_.append(socket_->readAll());
            ParseRequests();
        }
    }

private:
    // Takes complete requests off the front of the buffer until one is being answered or the rest
    // is incomplete. Leftover bytes stay for the next readyRead or for the call at the end of
    // FinishReply.
    void ParseRequests() {
        while (!busy_) {
            const qsizetype headerEnd = buffer_.indexOf("\r\n\r\n");
            if (headerEnd < 0) {
                return;
            }
            // Splitting at the line feed leaves a carriage return on each line, which trimmed()
            // removes.
            const QList<QByteArray> lines = buffer_.left(headerEnd).split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            HttpRequestRecord record;
            // value() gives an empty array for a missing part, so a short request line yields
            // empty fields instead of an out-of-range access.
            record.method = requestLine.value(0);
            record.target = requestLine.value(1);
            record.version = requestLine.value(2);
            qint64 contentLength = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                // Skips lines without a colon and lines with nothing before it.
                if (colon <= 0) {
                    continue;
                }
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                record.headers.append(std::pair<QByteArray, QByteArray>(name, value));
                if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                    contentLength = value.toLongLong();
                }
            }
            // With the blank line found at offset 60 and a Content-Length of 10, 60 + 4 + 10 = 74
            // bytes must be there. Until then nothing is removed, and the headers are parsed again
            // when more data comes. Without the header, the body counts as empty.
            const qsizetype total = headerEnd + 4 + contentLength;
            if (buffer_.size() < total) {
                return;
            }
            record.body = buffer_.mid(headerEnd + 4, contentLength);
            record.connection = serial_;
            buffer_.remove(0, total);

            const QUrl url = QUrl::fromEncoded(record.target);
            // Routes match the decoded path, so /a%20b finds a route for "/a b"; record.target
            // keeps the text as it was sent.
            record.path = url.path(QUrl::FullyDecoded);
            record.query = QUrlQuery(url);
            const QJsonDocument doc = QJsonDocument::fromJson(record.body);
            // A body that is not JSON, or whose root is an array, leaves record.json empty; the
            // raw bytes are still in record.body.
            if (doc.isObject()) {
                record.json = doc.object();
            }

            // The reply is chosen before the request is recorded. A handler that reads Requests()
            // therefore does not find the current one, and once a test sees the record, the choice
            // has been made.
            FakeReply reply = state_->PickReply(record);
            headRequest_ = record.method == "HEAD";
            if (reply.gzipWhenAccepted) {
                // Added even when the body stays plain, since the reply depends on Accept-Encoding
                // either way. Generated bodies are not compressed.
                reply.headers.append(std::pair<QByteArray, QByteArray>("Vary", "Accept-Encoding"));
                if (!reply.generatedBodyBytes && OffersGzip(record.Header("Accept-Encoding"))) {
                    reply.body = Gzip(reply.body);
                    reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Encoding", "gzip"));
                }
            }
            // The record is moved away here, so everything that reads it must come earlier.
            record_ = state_->AddRecord(std::move(record));
            replyComplete_ = false;
            busy_ = true;
            if (reply.neverAnswer) {
                return;  // busy for good: later requests on this connection are ignored
            }
            reply_ = std::move(reply);
            if (reply_.delay.count() > 0) {
                // busy_ stays set during the delay, so no later request can overwrite reply_. The
                // timer is tied to the socket and is dropped if that is deleted first.
                auto self = shared_from_this();
                QTimer::singleShot(reply_.delay, socket_, [self] { self->StartReply(); });
                return;
            }
            StartReply();
        }
    }

    void StartReply() {
        if (reply_.closeAfterReply && reply_.status == 0) {
            replyComplete_ = true;  // nothing was scripted, and nothing is missing
            state_->UpdateRecord(record_, [](HttpRequestRecord& r) { r.replyComplete = true; });
            socket_->disconnectFromHost();
            return;
        }
        // This branch sends the status line and filler alone; the headers and body of the reply
        // are not used.
        if (reply_.generatedHeaderBytes) {
            socket_->write("HTTP/1.1 " + QByteArray::number(reply_.status) + ' ' + ReasonPhrase(reply_.status) +
                           "\r\n");
            streamingHeaders_ = true;
            StartStreaming(*reply_.generatedHeaderBytes, HeaderLines(reply_.pieceBytes));
            return;
        }
        const bool generated = reply_.generatedBodyBytes.has_value();
        const qint64 bodySize = generated ? *reply_.generatedBodyBytes : reply_.body.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply_.status) + ' ' + ReasonPhrase(reply_.status) + "\r\n";
        for (const auto& [name, value] : reply_.headers) {
            head += name + ": " + value + "\r\n";
        }
        // The end of the body is marked in one of three ways: by Content-Length if announceLength
        // is set, otherwise by closing if closeDelimited is set, otherwise by chunks. If both
        // flags are set, announceLength wins.
        chunked_ = !reply_.announceLength && !reply_.closeDelimited;
        if (chunked_) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (reply_.announceLength && !HasHeaderIn(reply_.headers, "Content-Length")) {
            head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
        }
        head += reply_.closeDelimited && !reply_.announceLength ? "Connection: close\r\n\r\n"
                                                                : "Connection: keep-alive\r\n\r\n";
        socket_->write(head);

        if (headRequest_) {
            FinishReply();  // the head of the reply a GET would get, and no body
            return;
        }
        if (!generated) {
            WriteBodyPiece(reply_.body);
            FinishReply();
            return;
        }
        // At least one byte of filler is needed: with an empty piece, remaining_ would not shrink
        // and the stream would make no progress.
        StartStreaming(bodySize, QByteArray(static_cast<qsizetype>(std::max<qint64>(1, reply_.pieceBytes)), 'x'));
    }

    void StartStreaming(qint64 total, QByteArray filler) {
        remaining_ = total;
        filler_ = std::move(filler);
        streaming_ = true;
        ContinueStreaming();
    }

    // Header lines of 64 bytes filling about `bytes`.
    static QByteArray HeaderLines(qint64 bytes) {
        static const QByteArray line = "X-Filler: " + QByteArray(52, 'h') + "\r\n";
        QByteArray lines;
        // Adds whole lines until the size is reached: 100 bytes give two lines or 128 bytes, and 1
        // MiB gives exactly 16384 lines. A size below 64 still gives one line.
        while (lines.size() < std::max<qint64>(bytes, line.size())) {
            lines += line;
        }
        return lines;
    }

    void WriteBodyPiece(const QByteArray& piece) {
        // An empty chunk would read as the end of a chunked body, so nothing is written for an
        // empty piece.
        if (piece.isEmpty()) {
            return;
        }
        if (chunked_) {
            // Chunk sizes are in hexadecimal: a piece of 32 bytes is announced as 20.
            socket_->write(QByteArray::number(piece.size(), 16) + "\r\n");
            socket_->write(piece);
            socket_->write("\r\n");
        } else {
            socket_->write(piece);
        }
        // Counts body bytes without the chunk framing, as handed to the socket, not as received by
        // the client.
        const qint64 written = piece.size();
        state_->UpdateRecord(record_, [written](HttpRequestRecord& r) { r.replyBodyBytesSent += written; });
    }

    // Runs at the start of a stream and again whenever the socket reports written bytes. While a
    // piece timer is pending it does nothing, so those signals cannot cut the pause short.
    void ContinueStreaming() {
        if (!streaming_ || pieceTimerPending_) {
            return;
        }
        // Allows one more piece while at most one is waiting, so about two pieces are held at a
        // time. With 32-byte pieces, the reply head alone is over the limit, and the first piece
        // waits until the head has gone out.
        if (Queued() > filler_.size()) {
            return;  // wait until the client has taken what is queued
        }
        // Reached when the stream had nothing to send from the start; otherwise WriteNextPiece
        // notices the end itself.
        if (remaining_ <= 0) {
            streaming_ = false;
            if (!streamingHeaders_) {
                FinishReply();
            }
            return;
        }
        // The first piece goes out without a pause; the interval applies between pieces.
        if (reply_.pieceInterval.count() > 0 && sentPieces_ > 0) {
            pieceTimerPending_ = true;
            auto self = shared_from_this();
            QTimer::singleShot(reply_.pieceInterval, socket_, [self] {
                self->pieceTimerPending_ = false;
                self->WriteNextPiece();
            });
            return;
        }
        WriteNextPiece();
    }

    // Bytes written and not yet handed to the system. A TLS socket encrypts
    // its plain text as soon as it is written and counts only what is left
    // of that; the encrypted text then waits in its own unbounded buffer
    // until the client takes it, and counts here too, so that a stream waits
    // for a client that stopped reading instead of filling this process.
    qint64 Queued() const {
        qint64 queued = socket_->bytesToWrite();
        if (const auto* tls = qobject_cast<const QSslSocket*>(socket_)) {
            queued += tls->encryptedBytesToWrite();
        }
        return queued;
    }

    // Writes one piece and returns. The socket's bytesWritten signal then leads back to
    // ContinueStreaming, which is what keeps the stream going.
    void WriteNextPiece() {
        // The last piece may be short: 100 bytes in pieces of 32 go out as 32, 32, 32 and 4.
        const qint64 size = std::min<qint64>(remaining_, filler_.size());
        if (streamingHeaders_) {
            socket_->write(filler_.left(static_cast<qsizetype>(size)));
            state_->UpdateRecord(record_, [size](HttpRequestRecord& r) { r.replyHeaderBytesSent += size; });
        } else {
            WriteBodyPiece(filler_.left(static_cast<qsizetype>(size)));
        }
        remaining_ -= size;
        ++sentPieces_;
        if (remaining_ <= 0) {
            streaming_ = false;
            if (!streamingHeaders_) {
                FinishReply();
            }  // an endless header section that ran out stays silent
        }
    }

    void FinishReply() {
        if (chunked_) {
            // A chunk of size zero ends a chunked body and lets the client reuse the connection.
            socket_->write("0\r\n\r\n");
        }
        // On this path busy_ stays set, so requests still in the buffer are not answered while the
        // socket closes.
        if (reply_.closeAfterReply || (reply_.closeDelimited && !reply_.announceLength)) {
            socket_->disconnectFromHost();  // the written bytes still go out first
            return;
        }
        replyComplete_ = true;
        // The record must be updated before ParseRequests runs, since the next request replaces
        // record_.
        state_->UpdateRecord(record_, [](HttpRequestRecord& r) { r.replyComplete = true; });
        // Cleared before the call below, which does nothing while busy_ is set. sentPieces_ starts
        // again so that the first piece of the next stream is not delayed.
        busy_ = false;
        sentPieces_ = 0;
        ParseRequests();
    }

    // Not owned. FakeHttpServer holds the state and stops the server thread in its destructor
    // before letting go of it.
    FakeHttpServer::State* state_;
    // Belongs to the listener that accepted it, and is deleted earlier if it disconnects first.
    QTcpSocket* socket_;
    // Number of the connection, copied into its records; not to be confused with record_, which
    // numbers a request.
    quint64 serial_;
    QByteArray buffer_;
    bool busy_ = false;
    bool headRequest_ = false;
    quint64 record_ = 0;  // serial of the request being answered; 0 before the first
    // Read when the socket disconnects, to tell whether the reply was still unfinished.
    bool replyComplete_ = false;
    FakeReply reply_;
    bool chunked_ = false;
    bool streaming_ = false;
    bool streamingHeaders_ = false;
    bool pieceTimerPending_ = false;
    qint64 remaining_ = 0;
    qint64 sentPieces_ = 0;
    // The piece that is sent repeatedly; its size is also the limit for queued bytes in
    // ContinueStreaming.
    QByteArray filler_;
};

}  // namespace

FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) { Listen(std::nullopt); }

FakeHttpServer::FakeHttpServer(const QSslConfiguration& tls) : state_(std::make_shared<State>()) { Listen(tls); }

FakeHttpServer::FakeHttpServer(quint16 preferredPort) : state_(std::make_shared<State>()) {
    Listen(std::nullopt, preferredPort);
}

FakeHttpServer::FakeHttpServer(const QHostAddress& loopbackAddress) : state_(std::make_shared<State>()) {
    // Checked before Listen, so a refused address opens no port.
    if (!loopbackAddress.isLoopback()) {
        throw std::invalid_argument("a fake server listens on loopback addresses only");
    }
    Listen(std::nullopt, 0, loopbackAddress);
}

void FakeHttpServer::Listen(const std::optional<QSslConfiguration>& tls, quint16 preferredPort,
                            const QHostAddress& address) {
    // The lambdas below take a plain pointer: the state owns the server, and a shared pointer held
    // by the listener would make a ring that keeps both alive.
    State* state = state_.get();
    state->tls = tls.has_value();
    state->address = address;
    ReleaseOpenSslStateOnFinish(state->server.Thread());
    // The callback refers to tls and address by reference, so it has to run before Listen returns.
    state->server.Start(
        [state, &tls, preferredPort, &address](QObject* parent) -> QTcpServer* {
            QTcpServer* listener = nullptr;
            if (tls) {
                auto* server = new QSslServer(parent);
                server->setSslConfiguration(*tls);
                listener = server;
            } else {
                listener = new QTcpServer(parent);
            }
            // The preferred port is a wish: if it is 0 or already taken, the system picks a free
            // one. Callers must ask Port() for the real number.
            if (!(preferredPort != 0 && listener->listen(address, preferredPort))) {
                listener->listen(address, 0);
            }
            auto acceptAll = [state, listener] {
                // One signal may stand for several waiting connections, so the loop takes them
                // until none is left.
                while (QTcpSocket* socket = listener->nextPendingConnection()) {
                    quint64 serial = 0;
                    {
                        QMutexLocker lock(&state->mutex);
                        // Connection numbers start at 1 and are not reused.
                        serial = ++state->connections;
                        state->mostOpen = std::max(state->mostOpen, ++state->open);
                    }
                    // The shared_ptr made here is temporary; after Attach, the lambdas on the
                    // socket are what keep the connection alive.
                    std::make_shared<Connection>(state, socket, serial)->Attach();
                }
            };
            if (tls) {
                // A TLS server offers a connection once its handshake is done.
                QObject::connect(listener, &QTcpServer::pendingConnectionAvailable, listener, acceptAll);
            } else {
                QObject::connect(listener, &QTcpServer::newConnection, listener, acceptAll);
            }
            return listener;
        },
        "fake HTTP server cannot listen on " + address.toString().toStdString());
}

// Deleting the listener deletes the sockets it accepted, their timers and
// the connection state the lambdas hold.
FakeHttpServer::~FakeHttpServer() { state_->server.Stop(); }

quint16 FakeHttpServer::Port() const { return state_->server.Port(); }

QString FakeHttpServer::BaseUrl() const {
    return QStringLiteral("%1://%2:%3")
        .arg(state_->tls ? QStringLiteral("https") : QStringLiteral("http"), state_->address.toString())
        .arg(state_->server.Port());
}

// The path is appended directly after the port, so it must begin with a slash.
QUrl FakeHttpServer::Url(const QString& path) const { return QUrl(BaseUrl() + path); }

// The same reply is copied for each matching request, as often as it is asked for.
void FakeHttpServer::Route(const QByteArray& method, const QString& path, FakeReply reply) {
    Route(method, path, [reply](const HttpRequestRecord&) { return reply; });
}

// Replaces an earlier route for the same method and path, also while the server is running; the
// next request sees the new one.
void FakeHttpServer::Route(const QByteArray& method, const QString& path, Handler handler) {
    QMutexLocker lock(&state_->mutex);
    state_->routes[{method, path}] = std::move(handler);
}

void FakeHttpServer::SetFallback(Handler handler) {
    QMutexLocker lock(&state_->mutex);
    state_->fallback = std::move(handler);
}

void FakeHttpServer::RouteEmptySync(qint64 serverTime) {
    static const char* const kSyncPaths[] = {"/api/domain/syncChanges", "/api/instance/syncChanges",
                                             "/api/instanceApply/syncChanges", "/api/message/list"};
    for (const char* path : kSyncPaths) {
        // These are ordinary routes: a later Route call replaces them, and queued replies still go
        // first.
        Route("POST", QString::fromLatin1(path), EnvelopeReply(QJsonArray(), 200, serverTime));
    }
}

// Each queued reply serves one request. When the queue is empty, the route or the fallback answers
// again.
void FakeHttpServer::Enqueue(const QByteArray& method, const QString& path, FakeReply reply) {
    QMutexLocker lock(&state_->mutex);
    state_->queued[{method, path}].append(std::move(reply));
}

// Returns a copy taken under the lock, so later changes to a record, such as replyComplete, show
// up only in a new call.
QList<HttpRequestRecord> FakeHttpServer::Requests() const {
    QMutexLocker lock(&state_->mutex);
    return state_->records;
}

// Compares the decoded path without the query and takes requests of any method.
QList<HttpRequestRecord> FakeHttpServer::RequestsTo(const QString& path) const {
    QMutexLocker lock(&state_->mutex);
    QList<HttpRequestRecord> matching;
    for (const auto& record : state_->records) {
        if (record.path == path) {
            matching.append(record);
        }
    }
    return matching;
}

int FakeHttpServer::RequestCount() const {
    QMutexLocker lock(&state_->mutex);
    return static_cast<int>(state_->records.size());
}

// Counts accepted connections from the start; ClearRequests does not reset it.
int FakeHttpServer::ConnectionCount() const {
    QMutexLocker lock(&state_->mutex);
    return static_cast<int>(state_->connections);
}

int FakeHttpServer::MostOpenConnections() const {
    QMutexLocker lock(&state_->mutex);
    return state_->mostOpen;
}

// Both lists are cleared together to stay in step. Replies still running keep their old serials
// and no longer find a record to update.
void FakeHttpServer::ClearRequests() {
    QMutexLocker lock(&state_->mutex);
    state_->records.clear();
    state_->serials.clear();
}

// Requests recorded before the call count too, so count is a total since the last ClearRequests
// and not a number of new ones.
bool FakeHttpServer::WaitForRequests(int count, std::chrono::milliseconds timeout) const {
    return WaitUntil([this, count] { return RequestCount() >= count; }, timeout);
}

bool FakeHttpServer::WaitForReplyEnd(int index, std::chrono::milliseconds timeout) const {
    return WaitUntil(
        [this, index] {
            QMutexLocker lock(&state_->mutex);
            // A record that does not exist yet counts as not finished, so a test may start waiting
            // before the request arrives.
            if (index < 0 || index >= state_->records.size()) {
                return false;
            }
            const auto& record = state_->records[index];
            // A silent reply is not marked complete, so its wait ends with the client closing the
            // connection or with the timeout.
            return record.replyComplete || record.clientClosedEarly;
        },
        timeout);
}

namespace {
// A TCP socket bound to 127.0.0.1:`port` (0: a port of the system's choosing)
// and not listening, with the port in `bound`; -1 when it cannot be had.
int BoundLoopbackSocket(quint16 port, quint16* bound) {
    // Without a call to listen, the system refuses connections to the bound port. SOCK_CLOEXEC
    // keeps started programs from inheriting the descriptor and holding the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // When port is 0, getsockname replaces it in address with the port the system chose. Either
    // failure closes the descriptor and leaves bound untouched.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *bound = ntohs(address.sin_port);
    return fd;
}
}  // namespace

// Does not throw when the port is taken, unlike the constructor without arguments; port_ is then
// left as it was, and Url() is empty if that is 0.
RefusingAddress::RefusingAddress(quint16 port) {
    if (port != 0) socket_ = BoundLoopbackSocket(port, &port_);
}

RefusingAddress::RefusingAddress() {
    socket_ = BoundLoopbackSocket(0, &port_);
    if (socket_ < 0) throw std::runtime_error("cannot hold a port on 127.0.0.1");
}

// Closing the socket gives the port back, after which another process may listen there.
RefusingAddress::~RefusingAddress() {
    if (socket_ >= 0) ::close(socket_);
}

QString RefusingAddress::Url() const {
    return port_ != 0 ? QStringLiteral("http://127.0.0.1:%1").arg(port_) : QString();
}

QString RefusingAddress::Keep() && {
    // The destructor now skips the close, so the descriptor stays open and the port stays refusing
    // until the process ends.
    socket_ = -1;  // never closed
    return Url();
}

// Each call holds one more descriptor and port for the rest of the process.
QString FakeHttpServer::RefusingUrl() { return RefusingAddress().Keep(); }

}  // namespace cdrc::testsupport
