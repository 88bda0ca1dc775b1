/*
 * Runs one HTTP exchange as a QNetworkReply on sockets it drives itself from the event loop.
 * Connect takes a pooled or new connection, SendRequest and WriteBody send, ReadFromSocket parses
 * and decodes the answer into unread_, and Complete or Fail ends the reply through Finish.
 * Redirects, proxy credentials and a lost kept connection lead back to Connect, which resets the
 * state of the attempt. Signals run caller code that may abort or delete the reply, so code that
 * goes on after an emit first checks a QPointer, isFinished and, where it matters, the socket.
 */
#include "net/GuardedHttpReply.h"

#include "cdrc/ReplyGuards.h"
#include "net/QtWords.h"
#include "net/Redirects.h"
#include "net/RequestHead.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QCoreApplication>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QSslSocket>
#include <QTcpSocket>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <utility>

namespace cdrc::net {

namespace {

// What the reply takes from its socket at a time, and what the socket holds
// ahead of it (either way): the connection's part of what a reply may hold.
constexpr qint64 kSocketPiece = 1024 * 1024;
// What a request body hands the socket at a time, and at most holds there.
constexpr qint64 kUploadPiece = 256 * 1024;

// Looks the text up under Qt's own context name, so an installed Qt translation applies; without
// one, translate returns the text as given.
QString QtText(const char* context, const char* text) { return QCoreApplication::translate(context, text); }

// The error Qt's HTTP engine gives a reply with this status (400 and above).
QNetworkReply::NetworkError StatusError(int status) {
    switch (status) {
    case 400:
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    // Codes without a case split around 500: 422 gives UnknownContentError and 502 gives
    // UnknownServerError. 500 itself has its case above.
    default: return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

// The tokens of a Connection (or Proxy-Connection) header, lower-cased.
bool NamesToken(const QList<QByteArray>& values, const QByteArray& token) {
    // Searches repeated headers as well as comma lists: "Keep-Alive, Close" holds the token
    // "close". Only the parts are lower-cased, so `token` must come in lower case.
    for (const QByteArray& value : values) {
        for (const QByteArray& part : value.split(',')) {
            if (part.trimmed().toLower() == token) {
                return true;
            }
        }
    }
    return false;
}

// How long the server keeps an idle connection, from "Keep-Alive: timeout=N"
// (a second less, so that it is not closed as it is reused), at most `most`.
std::chrono::milliseconds IdleTime(const HttpResponseReader::Head& head, std::chrono::milliseconds most) {
    for (const QByteArray& value : head.Values("keep-alive")) {
        for (const QByteArray& part : value.split(',')) {
            const QByteArray item = part.trimmed().toLower();
            if (item.startsWith("timeout=")) {
                bool ok = false;
                const qint64 seconds = item.mid(8).trimmed().toLongLong(&ok);
                if (ok && seconds >= 0) {
                    // A time past `most` counts as `most`: no longer one
                    // milliseconds cannot hold.
                    const qint64 counted = std::min<qint64>(seconds, most.count() / 1000 + 1);
                    // "timeout=5" gives 4000 ms. If `most` is 60 s, "timeout=100" is first cut to
                    // 61 and then gives 60000 ms.
                    return std::min(most, std::chrono::milliseconds((counted - 1) * 1000));
                }
            }
        }
    }
    // Reached when the header is absent, names no timeout, or gives a number that is negative or
    // cannot be read.
    return most;
}

}  // namespace

// Nothing is sent from the constructor. The start is queued, so the caller can first connect its
// signals and set TLS options, and even an immediate failure, such as an unknown scheme, is
// reported after the caller holds the reply.
GuardedHttpReply::GuardedHttpReply(QNetworkAccessManager* manager, HttpConnectionPool* pool,
                                   QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
                                   QByteArray verb, QIODevice* body)
    : QNetworkReply(manager),
      manager_(manager),
      pool_(pool),
      request_(request),
      verb_(std::move(verb)),
      redirectsLeft_(request.maximumRedirectsAllowed()) {
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    // Opened at once, since QIODevice refuses reads on a device that is not open; the bytes come
    // later through readData.
    QIODevice::open(QIODevice::ReadOnly);
    noProgress_.setSingleShot(true);
    noProgress_.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5% early
    // Silence therefore ends like a cancel by the caller, with OperationCanceledError and not
    // TimeoutError.
    connect(&noProgress_, &QTimer::timeout, this, [this] { abort(); });
    // With the user-verified policy FollowRedirect stops short of connecting, and this slot goes
    // on once the caller allows it. The flag makes a stray or repeated signal do nothing.
    connect(this, &QNetworkReply::redirectAllowed, this, [this] {
        if (awaitingRedirectAllowed_ && !isFinished()) {
            awaitingRedirectAllowed_ = false;
            Connect();
        }
    });
    TakeBody(body);
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A sequential device may already hold bytes for which no further readyRead comes, so
            // the first read is made here and does not wait for a signal.
            if (bodyBuffering_) {
                BufferSequentialBody();  // connects once the whole body is in
            } else {
                Connect();
            }
        },
        Qt::QueuedConnection);
}

// Leaves the pool's line, because the waiting callback holds `this`, and gives up the place of a
// connection still in use. The socket's links are cut before abort, whose signals would otherwise
// reach a half-destroyed reply.
GuardedHttpReply::~GuardedHttpReply() {
    if (pool_ != nullptr) {
        pool_->StopWaiting(this);
    }
    if (socket_ != nullptr) {
        socket_->disconnect(this);
        socket_->abort();
        if (pool_ != nullptr) {
            pool_->Closed(socket_);
        }
    }
}

// Settles how the body is held: a QBuffer's bytes are taken now, a seekable device is read piece
// by piece while sending, and a sequential one is read whole before connecting.
void GuardedHttpReply::TakeBody(QIODevice* device) {
    if (device == nullptr) {
        return;
    }
    body_.present = true;
    if (auto* buffer = qobject_cast<QBuffer*>(device); buffer != nullptr && buffer->isReadable()) {
        // The caller's bytes themselves, shared rather than copied.
        const qint64 at = buffer->pos();
        // Bytes before the current position are not part of the body: a buffer of 10 bytes at
        // position 4 sends 6.
        body_.bytes = at == 0 ? buffer->data() : buffer->data().mid(at);
        body_.size = body_.bytes.size();
        return;
    }
    if (!device->isSequential()) {
        // The device has to live until its bytes are sent. Its start is kept for RewindBody, and
        // its size is fixed here for the request head, so a device that later yields less makes
        // WriteBody fail. A position past the end counts as an empty body.
        body_.device = device;
        body_.streamed = true;
        body_.start = device->pos();
        body_.size = std::max<qint64>(0, device->size() - body_.start);
        return;
    }
    // A device that cannot seek gives its bytes as they come: what it has
    // given up to its end is the body (as Qt's engine does, which also reads
    // such a body whole before it sends anything).
    body_.device = device;
    bodyBuffering_ = true;
    connect(device, &QIODevice::readyRead, this, [this] { BufferSequentialBody(); });
    connect(device, &QIODevice::readChannelFinished, this, [this] {
        bodyDeviceFinished_ = true;
        BufferSequentialBody();
    });
}

// Takes what the device has now and returns unless its end was seen; the next signal of the device
// goes on from there. Once the whole body is in, bodyBuffering_ is false and late signals do
// nothing.
void GuardedHttpReply::BufferSequentialBody() {
    if (!bodyBuffering_ || isFinished()) {
        return;
    }
    QIODevice* device = body_.device;
    if (device == nullptr) {
        Fail(UnknownNetworkError, QStringLiteral("the request body went away before it was read"));
        return;
    }
    bool atEnd = bodyDeviceFinished_;
    char piece[16 * 1024];
    for (;;) {
        const qint64 got = device->read(piece, sizeof piece);
        if (got < 0) {
            // A negative read means a sequential device has no more to give, even if
            // readChannelFinished has not arrived.
            atEnd = true;
            break;
        }
        if (got == 0) {
            break;  // more may come
        }
        body_.bytes.append(piece, static_cast<qsizetype>(got));
    }
    if (!atEnd) {
        return;
    }
    // The body is now plain bytes in memory, so the device is let go before connecting: a redirect
    // or a resend can repeat the body without it.
    device->disconnect(this);
    bodyBuffering_ = false;
    body_.device = nullptr;
    body_.size = body_.bytes.size();
    Connect();
}

// Runs on each attempt, also when Connect comes back from waiting in the pool's line, so it has to
// be harmless when nothing was sent yet. On false, Fail has already ended the reply and a handler
// may have deleted it: the caller must return at once.
bool GuardedHttpReply::RewindBody() {
    body_.sent = 0;
    if (!body_.streamed) {
        return true;
    }
    if (body_.device == nullptr && !body_.read) {
        // Deleted by its caller before a byte of it was taken.
        Fail(UnknownNetworkError, QStringLiteral("the request body went away before it was read"));
        return false;
    }
    if (body_.device == nullptr || !body_.device->seek(body_.start)) {
        // What Qt's engine reports when a body cannot be read a second time
        // (for a redirect that keeps it, or for the one resend on a kept
        // connection that closed): its device was deleted, or cannot seek.
        Fail(ContentReSendError, QStringLiteral("the request body cannot be sent again"));
        return false;
    }
    return true;
}

// Starts one attempt: the first, the next hop of a redirect, a retry, or the return from the
// pool's line. What belongs to the former attempt is reset before the pool is asked. retried_
// stays as it is, which limits the resends of the whole reply.
void GuardedHttpReply::Connect() {
    if (isFinished()) {
        return;
    }
    const QUrl target = request_.url();
    const QString scheme = target.scheme().toLower();
    const bool tls = scheme == QLatin1String("https");
    if ((!tls && scheme != QLatin1String("http")) || target.host().isEmpty()) {
        Fail(ProtocolUnknownError, QtText(ProtocolUnknownError));
        return;
    }
    // Chosen on each attempt, since a redirect may have changed the target.
    if (!proxy_.Choose(manager_, target)) {
        Fail(ProxyNotFoundError, QtText(ProxyNotFoundError));
        return;
    }
    // The reader has to know of HEAD: such a reply may announce a length although no body follows.
    reader_.emplace(operation() == QNetworkAccessManager::HeadOperation);
    requestHeadSent_ = false;
    headTaken_ = false;
    peerClosed_ = false;
    responseStarted_ = false;
    decoder_.reset();
    encoded_.clear();
    if (!RewindBody()) {
        return;
    }

    // The key holds what sets one connection apart from another, the proxy included. Default ports
    // are filled in, so an https URL without a port and one with port 443 give equal parts here.
    // For TLS the verify name and the configuration are added below.
    key_ = ConnectionKey{scheme, target.host(), target.port(tls ? 443 : 80), proxy_.proxy(), QString(), std::nullopt};
    if (tls) {
        key_.peerVerifyName = request_.peerVerifyName();
        if (!tlsRequested_) {
            // Taken when first needed: a plain request never starts the TLS library.
            tlsRequested_ = request_.sslConfiguration();
        }
        key_.tls = *tlsRequested_;
    }
    // Holds until OnSslErrors reports otherwise. A kept connection starts clean too, as
    // ReleaseConnection hands back none that had certificate errors.
    handshakeClean_ = true;

    QAbstractSocket* pooled = nullptr;
    if (pool_ != nullptr) {
        // A kept connection, or room for a new one; else this waits in line
        // until a connection of the server frees (the no-progress time-out
        // runs meanwhile, as with Qt's engine) and comes here again.
        const HttpConnectionPool::Room room = pool_->Acquire(key_, this, !retried_, [this] { Connect(); });
        // Nothing has been sent and socket_ is still null. The callback is what brings the request
        // back here, and it holds `this`, so Finish and the destructor must take the reply out of
        // the line.
        if (!room.granted) {
            RestartNoProgressTimer();
            return;
        }
        pooled = room.kept;
    }
    // Remembered for RetryOnFreshConnection: only on a kept connection can a loss mean that the
    // server had closed it while idle.
    reused_ = pooled != nullptr;
    if (pooled != nullptr) {
        AttachSocket(pooled);
        RestartNoProgressTimer();
        if (auto* secure = qobject_cast<QSslSocket*>(pooled)) {
            // No handshake runs on a kept connection, so what the `encrypted` handler in
            // AttachSocket would record is taken from the socket here.
            sslConfiguration_ = secure->sslConfiguration();
            setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, true);
            // Told for every reply, so that a caller that checks the
            // server's certificate here checks it on a reused connection too.
            const QPointer<GuardedHttpReply> self(this);
            emit encrypted();
            // A handler that rejects the certificate aborts here, and then the request must not go
            // out.
            if (!self || isFinished() || socket_ != pooled) {
                return;
            }
        }
        SendRequest();
        return;
    }

    QAbstractSocket* socket = nullptr;
    if (tls) {
        auto* secure = new QSslSocket(this);
        QSslConfiguration configuration = *tlsRequested_;
        // Replies are read as HTTP/1.1 only.
        configuration.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
        // The session is kept for resuming the next connection's handshake.
        configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
        // A ticket from an earlier connection with this key lets the server shorten the handshake;
        // without one it runs in full.
        const QByteArray session = pool_ != nullptr ? pool_->Session(key_) : QByteArray();
        if (!session.isEmpty()) {
            configuration.setSessionTicket(session);
        }
        secure->setSslConfiguration(configuration);
        // The caller may have set these before the socket existed, so they are passed on before
        // the handshake starts.
        if (ignoreAllSslErrors_) {
            secure->ignoreSslErrors();
        } else if (!ignoredSslErrors_.isEmpty()) {
            secure->ignoreSslErrors(ignoredSslErrors_);
        }
        socket = secure;
    } else {
        socket = new QTcpSocket(this);
    }
    if (pool_ != nullptr) {
        // Paired with Closed, in DropSocket or the destructor, or with Put when the connection is
        // kept.
        pool_->Opened(key_, socket);
    }
    // Exactly the proxy chosen above: the socket never asks again.
    const bool whole = proxy_.WholeRequests();
    socket->setProxy(whole ? QNetworkProxy(QNetworkProxy::NoProxy) : proxy_.proxy());
    // Once this buffer is full the socket stops reading and TCP slows the server down, so a caller
    // that reads slowly does not make the whole reply pile up in memory.
    socket->setReadBufferSize(kSocketPiece);
    AttachSocket(socket);
    connect(socket, &QAbstractSocket::proxyAuthenticationRequired, this,
            [this](const QNetworkProxy& proxy, QAuthenticator* authenticator) {
                OnProxyAuthenticationRequired(proxy, authenticator);
            });
    // Plain connections send as soon as they are connected. TLS ones wait for `encrypted` in
    // AttachSocket, as nothing may be sent before the handshake is done.
    if (!tls) {
        connect(socket, &QAbstractSocket::connected, this, [this, socket] {
            if (!proxy_.WholeRequests()) {
                proxy_.Accepted(pool_);  // the tunnel stands: they worked
            }
            if (socket_ == socket) {
                SendRequest();
            }
        });
    }

    RestartNoProgressTimer();
    const QPointer<GuardedHttpReply> self(this);
    emit socketStartedConnecting();
    // After an abort in a handler `socket` has been dropped and waits for deletion; it must not be
    // connected then.
    if (!self || isFinished() || socket_ != socket) {
        return;
    }
    // With whole requests the proxy is the direct peer and the socket connects to it. In the other
    // cases the socket is given the target and gets there through the proxy set above, if there is
    // one.
    const QString host = whole ? proxy_.proxy().hostName() : target.host();
    const auto port = static_cast<quint16>(whole ? proxy_.proxy().port() : target.port(tls ? 443 : 80));
    if (tls) {
        // A verify name set by the caller replaces the host in the certificate check, for a server
        // reached under a name its certificate does not carry.
        const QString peerName = request_.peerVerifyName().isEmpty() ? host : request_.peerVerifyName();
        static_cast<QSslSocket*>(socket)->connectToHostEncrypted(host, port, peerName);
    } else {
        socket->connectToHost(host, port);
    }
}

// Serves new and kept sockets alike. Each link has `this` as its receiver, so a single
// disconnect(this) cuts them all when the socket is dropped or goes back to the pool.
void GuardedHttpReply::AttachSocket(QAbstractSocket* socket) {
    socket_ = socket;
    connect(socket, &QIODevice::readyRead, this, [this] { ReadFromSocket(); });
    connect(socket, &QAbstractSocket::disconnected, this, [this] {
        // Bytes received before the close may still wait in the socket. The flag only notes the
        // close; ReadFromSocket takes those bytes first and then deals with the end.
        peerClosed_ = true;
        ReadFromSocket();
    });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) { OnSocketError(error); });
    connect(socket, &QIODevice::bytesWritten, this, [this](qint64) {
        RestartNoProgressTimer();  // the request going out is progress
        WriteBody();
    });
    auto* secure = qobject_cast<QSslSocket*>(socket);
    if (secure == nullptr) {
        return;
    }
    // WriteBody also counts bytes that wait in encrypted form, so it has to be woken when these
    // leave; otherwise an upload could stall.
    connect(secure, &QSslSocket::encryptedBytesWritten, this, [this](qint64) { WriteBody(); });
    connect(secure, &QSslSocket::encrypted, this, [this, secure] {
        sslConfiguration_ = secure->sslConfiguration();
        setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, true);
        proxy_.Accepted(pool_);
        // A resumed session does not present the certificate again, so a session from a handshake
        // with certificate errors must not be offered to a later connection.
        if (handshakeClean_ && pool_ != nullptr) {
            pool_->KeepSession(key_, secure->sslConfiguration().sessionTicket());
        }
        const QPointer<GuardedHttpReply> self(this);
        emit encrypted();
        if (self && !isFinished() && socket_ == secure) {
            SendRequest();
        }
    });
    connect(secure, &QSslSocket::newSessionTicketReceived, this, [this, secure] {
        // TLS 1.3 sends its tickets after the handshake.
        if (handshakeClean_ && pool_ != nullptr && socket_ == secure) {
            pool_->KeepSession(key_, secure->sslConfiguration().sessionTicket());
        }
    });
    connect(secure, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) { OnSslErrors(errors); });
}

void GuardedHttpReply::SendRequest() {
    if (isFinished() || socket_ == nullptr) {
        return;
    }
    const bool whole = proxy_.WholeRequests();
    // Proxy credentials go into the head only when the proxy itself reads it. Through a tunnel the
    // head reaches the target server, and the socket handles the proxy's authentication
    // separately.
    const RequestHeadParts parts{.verb = verb_,
                                 .operation = operation(),
                                 .bodySize = body_.size,
                                 .cookieJar = manager_ != nullptr ? manager_->cookieJar() : nullptr,
                                 .wholeRequest = whole,
                                 .proxyCredentials = whole ? proxy_.RequestCredentials(pool_) : std::nullopt};
    const std::optional<RequestHead> head = WriteRequestHead(request_, parts);
    if (!head) {
        Fail(ProtocolInvalidOperationError, QStringLiteral("Invalid request header"));
        return;
    }
    // TakeHead decodes the body only if this is set; otherwise the caller gets the body as the
    // server coded it.
    offeredEncodings_ = head->offeredEncodings;
    socket_->write(head->bytes);
    // Has to be set before WriteBody, which sends nothing while it is false, so that no body byte
    // gets ahead of the head.
    requestHeadSent_ = true;
    WriteBody();
    if (isFinished()) {
        return;
    }
    const QPointer<GuardedHttpReply> self(this);
    emit requestSent();
}

void GuardedHttpReply::WriteBody() {
    // (The socket reports bytes written during a TLS handshake too.)
    if (isFinished() || socket_ == nullptr || !requestHeadSent_ || body_.sent >= body_.size) {
        return;
    }
    // On TLS a byte waits first in plain and then in encrypted form. Counting one buffer alone
    // would let the other grow with the whole body.
    const auto queued = [this] {
        qint64 bytes = socket_->bytesToWrite();
        if (const auto* secure = qobject_cast<const QSslSocket*>(socket_)) {
            bytes += secure->encryptedBytesToWrite();
        }
        return bytes;
    };
    // A piece at a time, as the connection takes them: the body is never
    // held again in the socket's buffer.
    while (body_.sent < body_.size && queued() < kUploadPiece) {
        // As the connection drains, a body of 600 KiB goes out as 256, 256 and 88 KiB.
        const qint64 want = std::min(kUploadPiece, body_.size - body_.sent);
        qint64 wrote = 0;
        if (!body_.streamed) {
            wrote = socket_->write(body_.bytes.constData() + body_.sent, want);
        } else {
            QByteArray piece(static_cast<qsizetype>(want), Qt::Uninitialized);
            // A device deleted meanwhile ends the body early, as one that runs dry.
            const qint64 got = body_.device != nullptr ? body_.device->read(piece.data(), want) : -1;
            // From here on the device has moved. RewindBody uses this to tell a device lost before
            // its first read from a body that cannot be sent twice.
            body_.read = true;
            if (got <= 0) {
                // The head was written for the full size and the server waits for that many bytes,
                // so a shorter body cannot be passed off as complete.
                Fail(UnknownNetworkError, QStringLiteral("the request body ended before its %1 bytes").arg(body_.size));
                return;
            }
            wrote = socket_->write(piece.constData(), got);
        }
        if (wrote <= 0) {
            return;  // the socket's error follows
        }
        body_.sent += wrote;
        const QPointer<GuardedHttpReply> self(this);
        emit uploadProgress(body_.sent, body_.size);
        if (!self || isFinished() || socket_ == nullptr) {
            return;
        }
    }
}

// The loop that moves the reply forward. Each round takes the first step that applies: stop at the
// caller's buffer cap, decode bytes already held, complete, or read one more piece. `socket` is
// fixed at entry, so if a handler leads to another connection, this call ends and does not mix the
// two.
void GuardedHttpReply::ReadFromSocket() {
    readScheduled_ = false;
    const QPointer<GuardedHttpReply> self(this);
    QAbstractSocket* const socket = socket_;
    while (!isFinished() && reader_) {
        const qint64 bufferCap = readBufferSize();
        // Not applied before the head is taken: no body bytes are held by then, and the caller
        // needs the headers first.
        if (headTaken_ && bufferCap > 0 && unread_.size() >= bufferCap) {
            return;  // the caller reads first; readData resumes
        }
        if (decoder_) {
            // Coded bytes already taken from the connection come first.
            const Decoded decoded = DecodePending();
            if (decoded == Decoded::kFailed) {
                return;
            }
            if (decoded == Decoded::kProgress) {
                continue;
            }
        }
        if (reader_->Complete()) {
            Complete();
            return;
        }
        if (socket_ == nullptr || socket_ != socket) {
            return;
        }
        qint64 want = kSocketPiece;
        if (headTaken_ && bufferCap > 0 && !decoder_) {
            // With a cap of 100 KiB and 70 KiB unread, at most 30 KiB are taken. A coded body
            // skips this, since DecodePending holds its output to the cap.
            want = std::min(want, bufferCap - unread_.size());
        }
        // No more than is there: a small reply holds a small buffer.
        want = std::min(want, std::max<qint64>(socket->bytesAvailable(), 16 * 1024));
        // The scratch buffer is kept between rounds and replaced only by a larger one; its old
        // content has been parsed and need not be copied.
        if (piece_.size() < want) {
            piece_ = QByteArray(static_cast<qsizetype>(want), Qt::Uninitialized);
        }
        const qint64 got = socket->read(piece_.data(), want);
        if (got <= 0) {
            // Nothing to read for now; the check after the loop decides whether the connection has
            // ended.
            break;
        }
        // Once a byte of the answer has come the server has dealt with the request, and it is not
        // sent again on its own.
        responseStarted_ = true;
        incoming_.clear();
        reader_->Read(piece_.constData(), got, &incoming_);
        switch (reader_->failure()) {
        case HttpResponseReader::Failure::kNone: break;
        case HttpResponseReader::Failure::kHeadTooLarge:
            // Refused for its size, as a body past its cap is.
            setProperty(kReplyTooLargeProperty, true);
            // abort reads the property just set to choose the error text, so the order matters.
            abort();
            return;
        case HttpResponseReader::Failure::kMalformed: Fail(ProtocolFailure, QtText(ProtocolFailure)); return;
        }
        if (!headTaken_ && reader_->HeadComplete()) {
            TakeHead();
            // TakeHead may have followed a redirect, started again with proxy credentials, or
            // failed. The bytes in incoming_ then belong to the former answer and must not reach
            // the caller.
            if (!self || isFinished() || socket_ != socket || !headTaken_) {
                return;
            }
        }
        // The piece held no body bytes. If it completed a reply without a body, the next round
        // finds the reader complete and finishes.
        if (incoming_.isEmpty()) {
            continue;
        }
        // Body bytes are progress; header bytes are not.
        RestartNoProgressTimer();
        if (decoder_) {
            // Set aside for the next round, which decodes before it reads the socket again, so
            // coded bytes do not pile up ahead of the decoder.
            encoded_.append(incoming_);
            continue;
        }
        received_ += incoming_.size();
        // When the caller has read everything, the buffers are exchanged, which saves a copy.
        if (unread_.isEmpty()) {
            unread_.swap(incoming_);
        } else {
            unread_.append(incoming_);
        }
        emit readyRead();
        if (!self || isFinished() || socket_ != socket) {
            return;
        }
        emit downloadProgress(received_, reader_->BodyLength());
        if (!self || isFinished() || socket_ != socket) {
            return;
        }
    }
    // The end counts only once the socket is empty. When the caller's cap stopped the loop, the
    // return above skips this, and the read that follows in ResumeReading gets here later.
    if (!isFinished() && peerClosed_ && socket_ != nullptr && socket_ == socket && socket->bytesAvailable() == 0) {
        TakeEndOfConnection();
    }
}

// Does one round of decoding into unread_. kProgress asks for another round and kNeedInput for
// more bytes from the socket. On kFailed the caller must return without touching a member, as it
// also stands for a reply that a signal handler ended or deleted.
GuardedHttpReply::Decoded GuardedHttpReply::DecodePending() {
    const QPointer<GuardedHttpReply> self(this);
    const qint64 bufferCap = readBufferSize();
    // Above zero under a cap, because ReadFromSocket returns before this when unread_ has reached
    // it. Without a cap, one piece a round keeps a body that inflates enormously from being
    // expanded in one go.
    const qint64 room = bufferCap > 0 ? bufferCap - unread_.size() : kSocketPiece;
    const qsizetype before = unread_.size();
    const qint64 used = decoder_->Decode(encoded_.constData(), encoded_.size(), &unread_, room);
    if (used < 0) {
        Fail(UnknownContentError, QtText(UnknownContentError).arg(decoder_->Error()));
        return Decoded::kFailed;
    }
    // Bytes the decoder did not take stay in front and are offered again together with the next
    // ones.
    encoded_.remove(0, static_cast<qsizetype>(used));
    const qint64 made = unread_.size() - before;
    // The decoder is stuck: it took nothing, made nothing and holds nothing back. While the body
    // still arrives, that means it waits for input. After the body's end it has to have seen a
    // whole stream, or the body was cut short.
    if (made == 0 && used == 0 && !decoder_->HasPendingOutput()) {
        if (!reader_->Complete()) {
            return Decoded::kNeedInput;
        }
        encoded_.clear();
        if (!decoder_->Complete()) {
            Fail(UnknownContentError,
                 QtText(UnknownContentError).arg(QStringLiteral("the compressed body ended early")));
            return Decoded::kFailed;
        }
        decoder_.reset();  // all of it is out: the reply completes
        return Decoded::kProgress;
    }
    if (made > 0) {
        received_ += made;
        emit readyRead();
        if (!self || isFinished()) {
            return Decoded::kFailed;
        }
        emit downloadProgress(received_, -1);  // the decoded size is known at the end only
        if (!self || isFinished()) {
            return Decoded::kFailed;
        }
    }
    return Decoded::kProgress;
}

// The order matters. A 407 from the caching proxy is caught first, as it is not the target's
// answer. The decoder is chosen before the headers are copied, because Content-Length is treated
// differently with one. Cookies are saved before a redirect is followed, so the next request can
// carry them.
void GuardedHttpReply::TakeHead() {
    const HttpResponseReader::Head& head = reader_->head();
    if (proxy_.WholeRequests() && head.status == 407) {
        TakeProxyAuthenticationRequest();
        return;
    }
    if (proxy_.WholeRequests()) {
        proxy_.Accepted(pool_);  // the proxy let the request through
    }
    headTaken_ = true;
    // These replies have no body, even when their headers describe one, so no decoder is set up.
    const bool hasBody =
        operation() != QNetworkAccessManager::HeadOperation && head.status != 204 && head.status != 304;
    const QList<QByteArray> codings = head.Values("content-encoding");
    // One coding is undone at most: "gzip, br" in one header gets no decoder, and two headers are
    // not looked at. Such a body reaches the caller as it came.
    if (offeredEncodings_ && hasBody && codings.size() == 1) {
        decoder_ = ContentDecoder::For(codings.first());
    }
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, head.status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(head.reason));
    for (const auto& [name, value] : head.headers) {
        if (decoder_ && name.compare("content-length", Qt::CaseInsensitive) == 0) {
            // The length of the coded body, not of what the caller reads.
            setAttribute(QNetworkRequest::OriginalContentLengthAttribute, value.trimmed().toLongLong());
            continue;
        }
        QByteArray combined = rawHeader(name);
        // Repeated headers are joined, so "a" and "b" become "a, b". Cookies get a line break
        // between them, since the dates inside them contain commas.
        if (!combined.isEmpty()) {
            combined += name.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ";
        }
        setRawHeader(name, combined + value);
    }
    const bool saveCookies =
        request_.attribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic).toInt() ==
        QNetworkRequest::Automatic;
    if (saveCookies && manager_ != nullptr && manager_->cookieJar() != nullptr) {
        const auto cookies = header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
        if (!cookies.isEmpty()) {
            manager_->cookieJar()->setCookiesFromUrl(cookies, url());
        }
    }
    const QByteArray location = head.Values("location").value(0);
    // A redirect status without a Location is handed to the caller like any other reply.
    if (IsRedirectStatus(head.status) && !location.isEmpty()) {
        if (RedirectPolicyOf(request_, manager_) != QNetworkRequest::ManualRedirectPolicy) {
            // Returns before metaDataChanged, so the caller is not told of headers that the next
            // hop replaces.
            FollowRedirect(location);
            return;
        }
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));
    }
    emit metaDataChanged();
}

void GuardedHttpReply::TakeProxyAuthenticationRequest() {
    // The caching proxy wants credentials for this request: those it was
    // configured with or that worked before, else the manager's answer.
    bool basicOffered = false;
    for (const QByteArray& challenge : reader_->head().Values("proxy-authenticate")) {
        basicOffered = basicOffered || challenge.trimmed().toLower().startsWith("basic");
    }
    const std::optional<ProxyChoice::Credentials> failed = proxy_.Refused(pool_);
    if (basicOffered && manager_ != nullptr && proxy_.MayAskManager()) {
        QAuthenticator authenticator;
        const QPointer<GuardedHttpReply> self(this);
        emit manager_->proxyAuthenticationRequired(proxy_.proxy(), &authenticator);
        if (!self || isFinished()) {
            return;
        }
        // Giving the refused pair again would only bring the same 407, so an unchanged answer
        // counts as none.
        const bool same =
            failed && failed->user == authenticator.user() && failed->password == authenticator.password();
        if (!authenticator.user().isEmpty() && !same) {
            proxy_.Give({authenticator.user(), authenticator.password()});
        }
    }
    if (!proxy_.HasCredentials()) {
        Fail(ProxyAuthenticationRequiredError, QtText(ProxyAuthenticationRequiredError));
        return;
    }
    // Again on a connection of its own, with the credentials.
    DropSocket();
    // Also uses up the one resend: if the new connection is lost, the reply fails.
    retried_ = true;
    Connect();
}

// Runs inside the socket's signal. The socket goes on with what the authenticator holds on return;
// if it stays empty, the socket reports an authentication error, which OnSocketError turns into
// the reply's failure.
void GuardedHttpReply::OnProxyAuthenticationRequired(const QNetworkProxy& proxy, QAuthenticator* authenticator) {
    // A tunnelling proxy (CONNECT, SOCKS) wants credentials: those that
    // worked before, once, else the manager's answer.
    if (const auto kept = proxy_.KeptCredentialsOnce(pool_)) {
        authenticator->setUser(kept->user);
        authenticator->setPassword(kept->password);
        return;
    }
    if (manager_ == nullptr) {
        return;
    }
    emit manager_->proxyAuthenticationRequired(proxy, authenticator);
    if (!authenticator->user().isEmpty()) {
        // Handed to proxy_ now, and confirmed by Accepted once the connection through the proxy
        // stands.
        proxy_.Give({authenticator->user(), authenticator->password()});
    }
}

bool GuardedHttpReply::FollowRedirect(const QByteArray& location) {
    const QNetworkRequest::RedirectPolicy policy = RedirectPolicyOf(request_, manager_);
    const RedirectTarget target = ResolveRedirect(url(), location, policy, redirectsLeft_);
    if (target.error != NoError) {
        Fail(target.error, target.errorText);
        return false;
    }

    // The body of the redirect answer is not read, so its connection cannot carry another request
    // and is dropped.
    DropSocket();
    reader_.reset();
    decoder_.reset();
    encoded_.clear();
    unread_.clear();
    received_ = 0;
    // A null value removes the header. Left in place, the redirect's headers would be joined by
    // TakeHead with those of the next reply.
    for (const QByteArray& name : rawHeaderList()) {
        setRawHeader(name, QByteArray());
    }
    setAttribute(QNetworkRequest::OriginalContentLengthAttribute, QVariant());
    --redirectsLeft_;
    // The status attribute still holds the redirect's own code, as TakeHead set it. When the
    // method changes to GET the body goes too, so RewindBody no longer depends on the caller's
    // device.
    const bool keepsMethod =
        RedirectKeepsMethod(attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), operation());
    if (!keepsMethod) {
        setOperation(QNetworkAccessManager::GetOperation);
        verb_ = "GET";
        body_ = Body();
    }
    request_ = RedirectedRequest(request_, target.url, keepsMethod, redirectsLeft_);
    setUrl(target.url);

    const QPointer<GuardedHttpReply> self(this);
    if (policy == QNetworkRequest::UserVerifiedRedirectPolicy) {
        // Set before the emit, because a handler may allow the redirect at once and the slot in
        // the constructor checks this flag.
        awaitingRedirectAllowed_ = true;
        emit redirected(target.url);
        return true;
    }
    emit redirected(target.url);
    if (self && !isFinished()) {
        Connect();
    }
    return true;
}

bool GuardedHttpReply::RetryOnFreshConnection() {
    // A kept connection that the server closed while it waited, before a
    // byte of the reply: the request goes again on a new one, once.
    if (!reused_ || responseStarted_ || retried_ || isFinished()) {
        return false;
    }
    retried_ = true;
    DropSocket();
    Connect();
    return true;
}

void GuardedHttpReply::TakeEndOfConnection() {
    if (isFinished() || !reader_) {
        return;
    }
    if (RetryOnFreshConnection()) {
        return;
    }
    // The close may itself be the end of a body that had no announced length. A body cut short
    // leaves the reader incomplete and falls through to the failure below.
    reader_->ReadEnd();
    if (reader_->Complete() && headTaken_) {
        ReadFromSocket();  // what the close completed is read out first
        return;
    }
    Fail(RemoteHostClosedError, QtText(RemoteHostClosedError));
}

void GuardedHttpReply::OnSocketError(QAbstractSocket::SocketError error) {
    if (isFinished() || socket_ == nullptr) {
        return;
    }
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
        // The close may be reported both here and through `disconnected`. Either way it only sets
        // the flag and reads on, so coming twice does no harm.
        peerClosed_ = true;
        ReadFromSocket();  // what came before the close is still read
        return;
    case QAbstractSocket::ConnectionRefusedError: Fail(ConnectionRefusedError, QtText(ConnectionRefusedError)); return;
    case QAbstractSocket::HostNotFoundError:
        Fail(HostNotFoundError, QtText(HostNotFoundError).arg(request_.url().host()));
        return;
    case QAbstractSocket::SocketTimeoutError: Fail(TimeoutError, QtText(TimeoutError)); return;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        Fail(SslHandshakeFailedError,
             QtText("QHttp", "SSL handshake failed") + QStringLiteral(": ") + socket_->errorString());
        return;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        Fail(ProxyAuthenticationRequiredError, QtText(ProxyAuthenticationRequiredError));
        return;
    case QAbstractSocket::ProxyConnectionClosedError: Fail(ProxyConnectionClosedError, socket_->errorString()); return;
    case QAbstractSocket::ProxyConnectionTimeoutError: Fail(ProxyTimeoutError, socket_->errorString()); return;
    default:
        // Other errors can also be the first sign that a kept connection has died, so the resend
        // is tried before the reply fails.
        if (RetryOnFreshConnection()) {
            return;
        }
        Fail(UnknownNetworkError, socket_->errorString());
        return;
    }
}

void GuardedHttpReply::OnSslErrors(const QList<QSslError>& errors) {
    handshakeClean_ = false;  // neither this connection nor its session is kept
    const QPointer<GuardedHttpReply> self(this);
    emit sslErrors(errors);
    if (!self || isFinished()) {
        return;
    }
    auto* socket = qobject_cast<QSslSocket*>(socket_);
    if (socket == nullptr) {
        return;
    }
    // The socket continues only if it is told so before this slot returns. Otherwise it fails the
    // handshake, and OnSocketError reports that.
    if (ignoreAllSslErrors_) {
        socket->ignoreSslErrors();
    } else if (!ignoredSslErrors_.isEmpty()) {
        socket->ignoreSslErrors(ignoredSslErrors_);
    }
}

void GuardedHttpReply::ReleaseConnection() {
    if (socket_ == nullptr) {
        return;
    }
    const HttpResponseReader::Head& head = reader_->head();
    // HTTP/1.1 keeps a connection unless "close" is named; HTTP/1.0 ends it unless "keep-alive" is
    // named.
    const bool keepAlive = head.minorVersion >= 1 ? !NamesToken(head.Values("connection"), "close")
                                                  : NamesToken(head.Values("connection"), "keep-alive");
    const bool proxyKeepsIt = !proxy_.WholeRequests() || !NamesToken(head.Values("proxy-connection"), "close");
    // Only a connection whose reply was framed and read whole, with nothing
    // after it, may carry another request.
    const bool reusable = pool_ != nullptr && keepAlive && proxyKeepsIt && handshakeClean_ && !peerClosed_ &&
                          !reader_->EndedByClose() && !reader_->BytesPastEnd() && socket_->bytesAvailable() == 0 &&
                          body_.sent == body_.size;
    // The body count matters when the server answers early, for example with an error halfway
    // through an upload: it would read the next request's first bytes as the rest of that body.
    if (!reusable) {
        DropSocket();
        return;
    }
    QAbstractSocket* socket = socket_;
    // Cleared and disconnected before Put: from then on the socket belongs to the pool, and
    // neither its signals nor this reply's destructor may touch it.
    socket_ = nullptr;
    socket->disconnect(this);
    pool_->Put(key_, socket, IdleTime(head, HttpConnectionPool::kIdleTimeout));
}

// A status of 400 or above is still a whole reply: its body stays readable and its connection can
// be kept, and the error is set just before finishing.
void GuardedHttpReply::Complete() {
    // Done before the first signal. A handler that deletes the reply would otherwise make the
    // destructor abort a connection that is fit for reuse.
    ReleaseConnection();
    const QPointer<GuardedHttpReply> guard(this);
    emit downloadProgress(received_, received_);
    if (!guard || isFinished()) {
        return;
    }
    const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        const NetworkError code = StatusError(status);
        setError(code, QtText("QHttp", "Error transferring %1 - server replied: %2")
                           .arg(url().toString(), attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        const QPointer<GuardedHttpReply> self(this);
        emit errorOccurred(code);
        if (!self || isFinished()) {
            return;
        }
    }
    Finish();
}

// The socket goes first, so that none of its signals arrive while the caller handles the error.
// The reply may be gone on return, so callers leave at once.
void GuardedHttpReply::Fail(NetworkError code, const QString& text) {
    if (isFinished()) {
        return;
    }
    DropSocket();
    setError(code, text);
    const QPointer<GuardedHttpReply> self(this);
    emit errorOccurred(code);
    if (self && !isFinished()) {
        Finish();
    }
}

void GuardedHttpReply::Finish() {
    noProgress_.stop();
    if (pool_ != nullptr) {
        pool_->StopWaiting(this);
    }
    // A reply that ends while its sequential body is still being read would otherwise keep getting
    // the device's signals.
    if (body_.device != nullptr) {
        body_.device->disconnect(this);
    }
    // Set before the signals, so that handlers see a finished reply and readData returns -1 after
    // the last byte.
    setFinished(true);
    const QPointer<GuardedHttpReply> self(this);
    emit readChannelFinished();
    if (self) {
        emit finished();
    }
}

void GuardedHttpReply::DropSocket() {
    if (socket_ == nullptr) {
        return;
    }
    QAbstractSocket* socket = socket_;
    // Cleared and disconnected before abort, whose own signals would otherwise lead back into this
    // reply.
    socket_ = nullptr;
    socket->disconnect(this);
    socket->abort();
    if (pool_ != nullptr) {
        pool_->Closed(socket);  // room for a request that waits
    }
    // Later: this may run inside one of the socket's own signals.
    socket->deleteLater();
}

void GuardedHttpReply::RestartNoProgressTimer() {
    int timeout = request_.transferTimeout();
    if (timeout <= 0 && manager_ != nullptr) {
        timeout = manager_->transferTimeout();
    }
    if (timeout > 0 && !isFinished()) {
        // Starting a running timer begins its time anew, so this limits silence and not the whole
        // transfer: with 30 s, a body that brings bytes every 20 s does not time out.
        noProgress_.start(timeout);
    }
}

// Queued because readData calls it from inside the caller's read, where a direct call could emit
// readyRead into that same read. The flag folds many small reads into one wake-up.
void GuardedHttpReply::ResumeReading() {
    if (readScheduled_ || isFinished() || !reader_) {
        return;
    }
    readScheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { ReadFromSocket(); }, Qt::QueuedConnection);
}

void GuardedHttpReply::abort() {
    if (isFinished()) {
        return;
    }
    // Calls the base class by name, since this class's own close leads back to abort.
    QNetworkReply::close();
    // A reply stopped for its size gives the text stored for that case; without such a text it
    // reads like a plain cancel.
    const QString tooLarge = property(kReplyTooLargeTextProperty).toString();
    Fail(OperationCanceledError, property(kReplyTooLargeProperty).toBool() && !tooLarge.isEmpty()
                                     ? tooLarge
                                     : QtText("QNetworkReply", "Operation canceled"));
}

void GuardedHttpReply::close() { abort(); }

qint64 GuardedHttpReply::bytesAvailable() const { return QNetworkReply::bytesAvailable() + unread_.size(); }

qint64 GuardedHttpReply::readData(char* data, qint64 maxSize) {
    const qint64 count = std::min<qint64>(maxSize, unread_.size());
    if (count == 0) {
        // 0 means that more may come, -1 that the reply is over and read out.
        return isFinished() ? -1 : 0;
    }
    std::memcpy(data, unread_.constData(), static_cast<size_t>(count));
    unread_.remove(0, static_cast<qsizetype>(count));
    ResumeReading();
    return count;
}

void GuardedHttpReply::setReadBufferSize(qint64 size) {
    const qint64 before = readBufferSize();
    QNetworkReply::setReadBufferSize(size);
    // 0 means no cap and so counts as more room; if there was no cap before, nothing was held
    // back. Going from 64 to 128 KiB resumes reading, the reverse does not.
    if (before > 0 && (size == 0 || size > before)) {
        ResumeReading();  // room for more than before
    }
}

// Applies to the current socket and is remembered for those that a redirect or a retry opens
// later.
void GuardedHttpReply::ignoreSslErrors() {
    ignoreAllSslErrors_ = true;
    if (auto* socket = qobject_cast<QSslSocket*>(socket_)) {
        socket->ignoreSslErrors();
    }
}

void GuardedHttpReply::ignoreSslErrorsImplementation(const QList<QSslError>& errors) {
    ignoredSslErrors_ = errors;
    if (auto* socket = qobject_cast<QSslSocket*>(socket_)) {
        socket->ignoreSslErrors(errors);
    }
}

void GuardedHttpReply::setSslConfigurationImplementation(const QSslConfiguration& configuration) {
    // Connect now uses this and no longer asks the request for its configuration; a connection
    // that already stands is not changed.
    tlsRequested_ = configuration;
    sslConfiguration_ = configuration;
}

void GuardedHttpReply::sslConfigurationImplementation(QSslConfiguration& configuration) const {
    // Once a handshake is done, the socket's own configuration is returned, which carries the
    // server's certificate; before that, the one asked for.
    configuration = sslConfiguration_ ? *sslConfiguration_
                    : tlsRequested_   ? *tlsRequested_
                                      : request_.sslConfiguration();
}

}  // namespace cdrc::net
