/*
 * Carries out an HTTP or HTTPS request as a QNetworkReply over a socket it owns. Connect opens the
 * socket, SendRequest writes to it once it is connected or encrypted, and ReadFromSocket feeds
 * what arrives to the parser and body_. TakeHead then either publishes the headers or, for a
 * redirect, leads back to Connect. readData drains body_ and restarts a paused read. An exchange
 * ends through Complete or Fail, which drop the socket before Finish. A slot may abort or delete
 * the reply, so code that goes on after an emit first checks a QPointer to itself.
 */
#include "runtime/GuardedHttpReply.h"

#include "cdrc/ReplyGuards.h"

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
// ahead of it: the connection's part of what a reply may hold.
constexpr qint64 kSocketPiece = 1024 * 1024;

// Looks the text up under Qt's own translation contexts, so that messages match those of Qt's
// replies in the user's language.
QString QtText(const char* context, const char* text) { return QCoreApplication::translate(context, text); }

// A header name or value that cannot end the header and start another.
bool IsOneHeaderLine(const QByteArray& text) {
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

bool IsRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The error Qt's HTTP engine gives a reply with this status (400 and above).
QNetworkReply::NetworkError StatusError(int status) {
    // Statuses not listed fall to the default by range: 502 gives UnknownServerError, 429 gives
    // UnknownContentError.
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
    default: return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

// Scheme and host compare without regard to case. A missing port counts as the scheme's default,
// so https with no port and https with port 443 are the same origin, while http and https on one
// host are not.
bool SameOrigin(const QUrl& a, const QUrl& b) {
    const auto defaultPort = [](const QUrl& url) {
        return url.scheme().toLower() == QLatin1String("https") ? 443 : 80;
    };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

}  // namespace

GuardedHttpReply::GuardedHttpReply(QNetworkAccessManager* manager, QNetworkAccessManager::Operation operation,
                                   const QNetworkRequest& request, QByteArray verb, QByteArray body)
    : QNetworkReply(manager),
      manager_(manager),
      request_(request),
      verb_(std::move(verb)),
      requestBody_(std::move(body)),
      redirectsLeft_(request.maximumRedirectsAllowed()),
      sslConfiguration_(request.sslConfiguration()) {
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    QIODevice::open(QIODevice::ReadOnly);
    noProgress_.setSingleShot(true);
    connect(&noProgress_, &QTimer::timeout, this, [this] { abort(); });
    // Only the UserVerifiedRedirectPolicy branch of FollowRedirect sets the flag. Clearing it
    // before Connect makes a second redirectAllowed for the same redirect do nothing.
    connect(this, &QNetworkReply::redirectAllowed, this, [this] {
        if (awaitingRedirectAllowed_ && !isFinished()) {
            awaitingRedirectAllowed_ = false;
            Connect();
        }
    });
    // The call is bound to this object, so it is dropped if the reply is deleted before the event
    // loop runs.
    QMetaObject::invokeMethod(
        this, [this] { Connect(); }, Qt::QueuedConnection);
}

GuardedHttpReply::~GuardedHttpReply() {
    if (socket_ != nullptr) {
        // Disconnect first: abort() can emit disconnected, which would otherwise start a read from
        // inside the destructor.
        socket_->disconnect(this);
        socket_->abort();
    }
}

// Starts one attempt, the first or the one after a redirect. Parser and per-connection flags are
// reset here, since the previous attempt may have left them set. The signals are wired before
// connecting, so no early error is missed.
void GuardedHttpReply::Connect() {
    if (isFinished()) {
        return;
    }
    const QUrl target = request_.url();
    const QString scheme = target.scheme().toLower();
    const bool tls = scheme == QLatin1String("https");
    if ((!tls && scheme != QLatin1String("http")) || target.host().isEmpty()) {
        Fail(ProtocolUnknownError, QtText("QHttp", "Unknown protocol specified"));
        return;
    }
    reader_.emplace(operation() == QNetworkAccessManager::HeadOperation);
    headTaken_ = false;
    peerClosed_ = false;

    if (tls) {
        auto* socket = new QSslSocket(this);
        QSslConfiguration configuration = sslConfiguration_;
        // Replies are read as HTTP/1.1 only.
        configuration.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
        socket->setSslConfiguration(configuration);
        // Repeated for each new socket, so a caller's choice made before the connection or during
        // an earlier attempt also holds after a redirect.
        if (ignoreAllSslErrors_) {
            socket->ignoreSslErrors();
        } else if (!ignoredSslErrors_.isEmpty()) {
            socket->ignoreSslErrors(ignoredSslErrors_);
        }
        connect(socket, &QSslSocket::encrypted, this, [this, socket] {
            // Taken from the socket after the handshake so that the caller's sslConfiguration()
            // shows the negotiated session, such as the peer's certificates.
            sslConfiguration_ = socket->sslConfiguration();
            setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, true);
            const QPointer<GuardedHttpReply> self(this);
            emit encrypted();
            // A slot of encrypted() may have aborted the reply, which leaves socket_ null; the
            // request must not be written then.
            if (self && !isFinished() && socket_ == socket) {
                SendRequest();
            }
        });
        connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) { OnSslErrors(errors); });
        socket_ = socket;
    } else {
        socket_ = new QTcpSocket(this);
        connect(socket_, &QAbstractSocket::connected, this, [this] { SendRequest(); });
    }
    // With the socket's buffer capped, Qt stops taking bytes from the system once it is full. A
    // caller that does not read thus slows the server down instead of filling memory.
    socket_->setReadBufferSize(kSocketPiece);
    connect(socket_, &QIODevice::readyRead, this, [this] { ReadFromSocket(); });
    // Bytes may still wait in the socket's buffer when it disconnects, so the close is only noted
    // here and ReadFromSocket decides when the end is reached.
    connect(socket_, &QAbstractSocket::disconnected, this, [this] {
        peerClosed_ = true;
        ReadFromSocket();
    });
    connect(socket_, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) { OnSocketError(error); });
    // Bytes going out count as progress too, so a long upload does not run into the time-out while
    // it is moving.
    connect(socket_, &QIODevice::bytesWritten, this, [this](qint64) { RestartNoProgressTimer(); });

    // Started before the host lookup, so the time-out also covers looking up the name, connecting
    // and the TLS handshake.
    RestartNoProgressTimer();
    const QPointer<GuardedHttpReply> self(this);
    emit socketStartedConnecting();
    if (!self || isFinished()) {
        return;
    }
    const QString host = target.host();
    const auto port = static_cast<quint16>(target.port(tls ? 443 : 80));
    if (tls) {
        // The name the certificate is checked against can be set apart from the host that is
        // connected to.
        const QString peerName = request_.peerVerifyName().isEmpty() ? host : request_.peerVerifyName();
        static_cast<QSslSocket*>(socket_)->connectToHostEncrypted(host, port, peerName);
    } else {
        socket_->connectToHost(host, port);
    }
}

// Builds the whole head in memory and writes it in one go, followed by the body. A bad header
// therefore fails the request before a single byte has been sent.
void GuardedHttpReply::SendRequest() {
    if (isFinished() || socket_ == nullptr) {
        return;
    }
    const QUrl target = request_.url();
    QByteArray path = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    // A URL with no path still needs one on the request line: a bare query "?a=1" becomes "/?a=1",
    // and nothing at all becomes "/".
    if (!path.startsWith('/')) {
        path.prepend('/');
    }
    QByteArray host = target.host(QUrl::FullyEncoded).toUtf8();
    // Only an IPv6 host contains colons. It needs brackets so that the port added below can be
    // told apart from it.
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    const bool tls = target.scheme().toLower() == QLatin1String("https");
    // The port is named only when it differs from the scheme's default: 8080 adds ":8080", while
    // 443 on https adds nothing.
    if (target.port() != -1 && target.port() != (tls ? 443 : 80)) {
        host += ':' + QByteArray::number(target.port());
    }

    QByteArray head = verb_ + ' ' + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool hasContentType = false;
    bool hasUserAgent = false;
    bool hasCookie = false;
    for (const QByteArray& name : request_.rawHeaderList()) {
        const QByteArray lower = name.toLower();
        // These names frame the message or the connection. A caller's value could contradict the
        // length and the "Connection: close" written below, so they are skipped rather than
        // refused.
        if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "proxy-connection" ||
            lower == "transfer-encoding") {
            continue;  // this client's own
        }
        const QByteArray value = request_.rawHeader(name);
        if (name.isEmpty() || !IsOneHeaderLine(name) || !IsOneHeaderLine(value)) {
            Fail(ProtocolInvalidOperationError, QStringLiteral("Invalid request header"));
            return;
        }
        hasContentType = hasContentType || lower == "content-type";
        hasUserAgent = hasUserAgent || lower == "user-agent";
        hasCookie = hasCookie || lower == "cookie";
        head += name + ": " + value + "\r\n";
    }
    const bool loadCookies =
        request_.attribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Automatic).toInt() ==
        QNetworkRequest::Automatic;
    // A Cookie header set by the caller replaces the jar's cookies; the two are never merged.
    if (!hasCookie && loadCookies && manager_ != nullptr && manager_->cookieJar() != nullptr) {
        const QList<QNetworkCookie> cookies = manager_->cookieJar()->cookiesForUrl(target);
        QByteArray line;
        for (const QNetworkCookie& cookie : cookies) {
            line += (line.isEmpty() ? "" : "; ") + cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        }
        // Unlike a bad caller's header, a cookie line with a break in it does not fail the
        // request; the cookies are just left out.
        if (!line.isEmpty() && IsOneHeaderLine(line)) {
            head += "Cookie: " + line + "\r\n";
        }
    }
    if (!hasUserAgent) {
        head += "User-Agent: Mozilla/5.0\r\n";  // Qt's own default
    }
    const QNetworkAccessManager::Operation op = operation();
    // POST and PUT state their length even when the body is empty, as "Content-Length: 0", so the
    // server does not wait for one.
    if (!requestBody_.isEmpty() || op == QNetworkAccessManager::PostOperation ||
        op == QNetworkAccessManager::PutOperation) {
        if (!hasContentType && op == QNetworkAccessManager::PostOperation) {
            head += "Content-Type: application/x-www-form-urlencoded\r\n";  // what Qt assumes
        }
        head += "Content-Length: " + QByteArray::number(requestBody_.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    socket_->write(head);
    if (!requestBody_.isEmpty()) {
        socket_->write(requestBody_);
    }
    const QPointer<GuardedHttpReply> self(this);
    emit requestSent();
    if (self && !isFinished() && !requestBody_.isEmpty()) {
        // Reported once and in full when the body has been handed to the socket, which is before
        // the server has it.
        emit uploadProgress(requestBody_.size(), requestBody_.size());
    }
}

// Moves bytes from the socket to body_ in pieces until the socket is empty, the caller's buffer is
// full or the reply is done. It runs from readyRead, from a close and from ResumeReading, so it
// has to cope with being called when there is nothing to read.
void GuardedHttpReply::ReadFromSocket() {
    readScheduled_ = false;
    const QPointer<GuardedHttpReply> self(this);
    // Kept to notice a redirect: a slot or TakeHead may replace socket_ during the loop. The old
    // socket is deleted later, so its address cannot be reused by the new one meanwhile.
    QAbstractSocket* const socket = socket_;
    while (!isFinished() && socket_ != nullptr && socket_ == socket && reader_) {
        const qint64 bufferCap = readBufferSize();
        if (headTaken_ && bufferCap > 0 && body_.size() >= bufferCap) {
            return;  // the caller reads first; readData resumes
        }
        qint64 want = kSocketPiece;
        // With a cap of 65536 and 60000 bytes waiting, at most 5536 are asked for. Before the head
        // is taken no cap applies, because the head does not go into body_; body bytes that come
        // in the same piece can exceed the cap.
        if (headTaken_ && bufferCap > 0) {
            want = std::min(want, bufferCap - body_.size());
        }
        // The buffer only grows and is reused, so each pass avoids a new allocation; got, not its
        // size, says how much of it is valid.
        if (piece_.size() < want) {
            piece_.resize(static_cast<qsizetype>(want));
        }
        const qint64 got = socket->read(piece_.data(), want);
        if (got <= 0) {
            break;
        }
        RestartNoProgressTimer();
        const qint64 before = body_.size();
        reader_->Read(piece_.constData(), got, &body_);
        switch (reader_->failure()) {
        case HttpResponseReader::Failure::kNone: break;
        case HttpResponseReader::Failure::kHeadTooLarge:
            // Refused for its size, as a body past its cap is.
            setProperty(kReplyTooLargeProperty, true);
            abort();
            return;
        case HttpResponseReader::Failure::kMalformed: Fail(ProtocolFailure, QtText("QHttp", "Data corrupted")); return;
        }
        // The head is published before the first readyRead, so a slot that reads the body can rely
        // on status and headers. On a redirect TakeHead has replaced or dropped the socket, and
        // this loop must stop.
        if (!headTaken_ && reader_->HeadComplete()) {
            TakeHead();
            if (!self || isFinished() || socket_ != socket) {
                return;
            }
        }
        // A piece that held only head or framing bytes adds nothing to body_ and emits no
        // readyRead.
        if (body_.size() > before) {
            received_ += body_.size() - before;
            emit readyRead();
            if (!self || isFinished() || socket_ != socket) {
                return;
            }
            emit downloadProgress(received_, reader_->BodyLength());
            if (!self || isFinished() || socket_ != socket) {
                return;
            }
        }
        if (reader_->Complete()) {
            Complete();
            return;
        }
    }
    // The end counts only when the peer has closed and the socket is drained. If the loop returned
    // early on a full buffer, a later resumed read gets here instead.
    if (!isFinished() && peerClosed_ && socket_ != nullptr && socket_ == socket && socket->bytesAvailable() == 0) {
        TakeEndOfConnection();
    }
}

void GuardedHttpReply::TakeHead() {
    headTaken_ = true;
    const HttpResponseReader::Head& head = reader_->head();
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, head.status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(head.reason));
    for (const auto& [name, value] : head.headers) {
        QByteArray combined = rawHeader(name);
        // Repeated headers are joined as Qt does it: values a and b become "a, b". Set-Cookie uses
        // a newline, since a cookie's expiry date contains a comma itself.
        if (!combined.isEmpty()) {
            combined += name.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ";
        }
        setRawHeader(name, combined + value);
    }
    const bool saveCookies =
        request_.attribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic).toInt() ==
        QNetworkRequest::Automatic;
    // Done before the redirect below, so cookies set by a redirecting reply are already in the jar
    // when the next request is built.
    if (saveCookies && manager_ != nullptr && manager_->cookieJar() != nullptr) {
        const auto cookies = header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
        if (!cookies.isEmpty()) {
            manager_->cookieJar()->setCookiesFromUrl(cookies, url());
        }
    }
    // A copy, not a reference, because FollowRedirect resets the reader that owns the head. A
    // redirect status with no Location is treated as an ordinary reply.
    const QByteArray location = head.Values("location").value(0);
    if (IsRedirectStatus(head.status) && !location.isEmpty()) {
        if (RedirectPolicy() != QNetworkRequest::ManualRedirectPolicy) {
            FollowRedirect(location);
            // Nothing of this object may be touched after FollowRedirect, whose signals may have
            // deleted it.
            return;
        }
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));
    }
    emit metaDataChanged();
}

// Checks the target first, then clears all state of the old reply, and only then announces the
// redirect and connects. Each refusal goes through Fail, so false means that the reply has ended.
bool GuardedHttpReply::FollowRedirect(const QByteArray& location) {
    // A relative Location is resolved against the current URL, so "/b" keeps scheme, host and
    // port.
    const QUrl target = url().resolved(QUrl::fromEncoded(location));
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        Fail(ProtocolUnknownError, QtText("QHttp", "Unknown protocol specified"));
        return false;
    }
    // With a maximum of 2, the first redirect leaves 1, the second leaves 0 and the third is
    // refused.
    if (redirectsLeft_ <= 0) {
        Fail(TooManyRedirectsError, QtText("QHttp", "Too many redirects"));
        return false;
    }
    const QNetworkRequest::RedirectPolicy policy = RedirectPolicy();
    const bool lessSafe = url().scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http");
    if ((policy == QNetworkRequest::NoLessSafeRedirectPolicy && lessSafe) ||
        (policy == QNetworkRequest::SameOriginRedirectPolicy && !SameOrigin(url(), target))) {
        Fail(InsecureRedirectError, QtText("QHttp", "Insecure redirect"));
        return false;
    }

    DropSocket();
    reader_.reset();
    body_.clear();
    received_ = 0;
    for (const QByteArray& name : rawHeaderList()) {
        // A null value removes the header. Otherwise TakeHead would join the next reply's headers
        // to the ones from this redirect.
        setRawHeader(name, QByteArray());
    }
    --redirectsLeft_;
    const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // 307 and 308 require the same method and body again. The others turn into a GET without a
    // body, so the headers that describe the body go too; HEAD stays HEAD.
    if (status != 307 && status != 308 && operation() != QNetworkAccessManager::HeadOperation) {
        setOperation(QNetworkAccessManager::GetOperation);
        verb_ = "GET";
        requestBody_.clear();
        request_.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
        request_.setHeader(QNetworkRequest::ContentLengthHeader, QVariant());
    }
    request_.setUrl(target);
    request_.setMaximumRedirectsAllowed(redirectsLeft_);
    setUrl(target);

    const QPointer<GuardedHttpReply> self(this);
    // Connect waits for the caller's redirectAllowed. The flag is set before the emit, because the
    // slot may answer right inside it.
    if (policy == QNetworkRequest::UserVerifiedRedirectPolicy) {
        awaitingRedirectAllowed_ = true;
        emit redirected(target);
        return true;
    }
    emit redirected(target);
    if (self && !isFinished()) {
        Connect();
    }
    return true;
}

// A body with neither length nor chunks ends with the connection, so the reader is told of the end
// before it is asked whether the reply is complete. If it is still not, the reply was cut short
// and fails.
void GuardedHttpReply::TakeEndOfConnection() {
    if (isFinished() || !reader_) {
        return;
    }
    reader_->ReadEnd();
    if (reader_->Complete() && headTaken_) {
        Complete();
        return;
    }
    Fail(RemoteHostClosedError, QtText("QHttp", "Connection closed"));
}

void GuardedHttpReply::OnSocketError(QAbstractSocket::SocketError error) {
    if (isFinished() || socket_ == nullptr) {
        return;
    }
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
        peerClosed_ = true;
        ReadFromSocket();  // what came before the close is still read
        return;
    case QAbstractSocket::ConnectionRefusedError:
        Fail(ConnectionRefusedError, QtText("QHttp", "Connection refused"));
        return;
    case QAbstractSocket::HostNotFoundError:
        Fail(HostNotFoundError, QtText("QHttp", "Host %1 not found").arg(request_.url().host()));
        return;
    case QAbstractSocket::SocketTimeoutError:
        Fail(TimeoutError, QtText("QAbstractSocket", "Socket operation timed out"));
        return;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        // errorString() is read while building the argument, before Fail drops the socket.
        Fail(SslHandshakeFailedError,
             QtText("QHttp", "SSL handshake failed") + QStringLiteral(": ") + socket_->errorString());
        return;
    default: Fail(UnknownNetworkError, socket_->errorString()); return;
    }
}

void GuardedHttpReply::OnSslErrors(const QList<QSslError>& errors) {
    // QSslSocket accepts ignoreSslErrors only while its own sslErrors signal is being handled, so
    // the caller's answer must be given by the time the emit returns. If nothing is ignored, the
    // handshake fails and OnSocketError ends the reply.
    const QPointer<GuardedHttpReply> self(this);
    emit sslErrors(errors);
    if (!self || isFinished()) {
        return;
    }
    auto* socket = qobject_cast<QSslSocket*>(socket_);
    if (socket == nullptr) {
        return;
    }
    if (ignoreAllSslErrors_) {
        socket->ignoreSslErrors();
    } else if (!ignoredSslErrors_.isEmpty()) {
        socket->ignoreSslErrors(ignoredSslErrors_);
    }
}

void GuardedHttpReply::Complete() {
    DropSocket();  // "Connection: close" was asked: nothing more comes on it
    const QPointer<GuardedHttpReply> guard(this);
    emit downloadProgress(received_, received_);
    if (!guard || isFinished()) {
        return;
    }
    const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An error status still delivers its body first; the error is set only once everything has
    // arrived, and Finish follows it.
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

void GuardedHttpReply::Fail(NetworkError code, const QString& text) {
    if (isFinished()) {
        return;
    }
    // Dropped before any signal goes out, so no socket event can come in while the slots run.
    DropSocket();
    setError(code, text);
    const QPointer<GuardedHttpReply> self(this);
    emit errorOccurred(code);
    if (self && !isFinished()) {
        Finish();
    }
}

// The finished flag is set before the emits, so a slot that calls abort() or close() finds the
// reply done and does not end it twice.
void GuardedHttpReply::Finish() {
    noProgress_.stop();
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
    // Cleared before abort(), so that anything run from there already sees the reply without a
    // socket.
    socket_ = nullptr;
    socket->disconnect(this);
    socket->abort();
    // Later: this may run inside one of the socket's own signals.
    socket->deleteLater();
}

void GuardedHttpReply::RestartNoProgressTimer() {
    // The request's own time-out wins over the manager's. If both are 0 the timer never starts and
    // a silent connection may wait without limit.
    int timeout = request_.transferTimeout();
    if (timeout <= 0 && manager_ != nullptr) {
        timeout = manager_->transferTimeout();
    }
    if (timeout > 0 && !isFinished()) {
        noProgress_.start(timeout);
    }
}

QNetworkRequest::RedirectPolicy GuardedHttpReply::RedirectPolicy() const {
    const QVariant policy = request_.attribute(QNetworkRequest::RedirectPolicyAttribute);
    if (policy.isValid()) {
        return static_cast<QNetworkRequest::RedirectPolicy>(policy.toInt());
    }
    return manager_ != nullptr ? manager_->redirectPolicy() : QNetworkRequest::NoLessSafeRedirectPolicy;
}

// Queued rather than called directly, because readData often runs inside a readyRead slot and
// would re-enter ReadFromSocket. The flag folds many small reads into one pending call.
void GuardedHttpReply::ResumeReading() {
    if (readScheduled_ || socket_ == nullptr || isFinished()) {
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
    // Closes the device first, so slots of the signals from Fail can no longer read from it.
    QNetworkReply::close();
    Fail(OperationCanceledError, QtText("QNetworkReply", "Operation canceled"));
}

void GuardedHttpReply::close() { abort(); }

// The base class counts what QIODevice has buffered itself; body_ holds the rest.
qint64 GuardedHttpReply::bytesAvailable() const { return QNetworkReply::bytesAvailable() + body_.size(); }

qint64 GuardedHttpReply::readData(char* data, qint64 maxSize) {
    const qint64 count = std::min<qint64>(maxSize, body_.size());
    if (count == 0) {
        // -1 tells QIODevice that no more will come, 0 that nothing is here yet.
        return isFinished() ? -1 : 0;
    }
    std::memcpy(data, body_.constData(), static_cast<size_t>(count));
    body_.remove(0, static_cast<qsizetype>(count));
    ResumeReading();
    return count;
}

void GuardedHttpReply::setReadBufferSize(qint64 size) {
    const qint64 before = readBufferSize();
    QNetworkReply::setReadBufferSize(size);
    // A size of 0 means no limit. If there was none before, reading was never paused and needs no
    // restart; a smaller size drops nothing already held.
    if (before > 0 && (size == 0 || size > before)) {
        ResumeReading();  // room for more than before
    }
}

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
    // Used by the next Connect; a socket that already exists keeps the configuration it was given.
    sslConfiguration_ = configuration;
}

void GuardedHttpReply::sslConfigurationImplementation(QSslConfiguration& configuration) const {
    configuration = sslConfiguration_;
}

}  // namespace cdrc::net
