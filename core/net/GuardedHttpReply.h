#pragma once

// The reply of cdrc::net::GuardedNetworkAccessManager to an http or https
// request: one HTTP/1.1 exchange, read on the reply's own thread through
// HttpResponseReader, so that every part of the reply is bounded and an
// abort (the caller's, its deadline's, a cap's) closes the connection at
// once. Qt's own HTTP engine reads the header section on its transfer
// thread with no bound and, for a plain connection, without returning to
// that thread's event loop while bytes keep coming: an abort never reaches
// it, the connection is read for as long as the server sends, and every
// later request of the same manager waits behind it.
//
// What callers see is what Qt's reply gives: status and reason attributes,
// headers, the body as it comes (held to the read buffer size when one is
// set), redirects followed by the request's policy, the manager's cookies,
// TLS by the request's configuration (HTTP/1.1 only), the no-progress
// time-out, and Qt's error codes and texts. And what Qt's engine did for its
// callers: connections kept alive and reused through the manager's
// HttpConnectionPool (at most six to a server at once, further requests
// waiting for one), proxies taken per request as the manager and the
// application give them (with their authentication, each proxy's
// credentials kept to that proxy: ProxyChoice), bodies compressed by the
// server decoded, Accept-Language from the system's locale, request bodies
// streamed from their device. Unlike Qt's engine, no header that carries a
// credential follows a redirect to another origin (Redirects).

#include "net/ContentDecoder.h"
#include "net/HttpConnectionPool.h"
#include "net/HttpResponseReader.h"
#include "net/ProxyChoice.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

class QAuthenticator;

namespace cdrc::net {

class GuardedHttpReply final : public QNetworkReply {
public:
    // `verb` is the method; `body` what goes out with it (null for none),
    // read as Qt's engine reads it: a device that can seek is streamed from
    // where it stands, one that cannot is read to its end first. The
    // exchange starts from the event loop, so that a caller connects its
    // signals first.
    GuardedHttpReply(QNetworkAccessManager* manager, HttpConnectionPool* pool,
                     QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QByteArray verb,
                     QIODevice* body);
    ~GuardedHttpReply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;
    void ignoreSslErrors() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    void ignoreSslErrorsImplementation(const QList<QSslError>& errors) override;
    void setSslConfigurationImplementation(const QSslConfiguration& configuration) override;
    void sslConfigurationImplementation(QSslConfiguration& configuration) const override;

private:
    // The request body and how far it has gone out.
    struct Body {
        QByteArray bytes;            // the whole body, when it is held in memory
        QPointer<QIODevice> device;  // else streamed from here
        qint64 start = 0;            // the device's position at the start
        qint64 size = 0;
        qint64 sent = 0;
        bool present = false;
        bool streamed = false;  // from `device`, which its caller may delete
        bool read = false;      // bytes were taken from `device`
    };

    void TakeBody(QIODevice* device);
    void BufferSequentialBody();
    bool RewindBody();
    void Connect();
    void AttachSocket(QAbstractSocket* socket);
    void SendRequest();
    void WriteBody();
    void ReadFromSocket();
    enum class Decoded { kProgress, kNeedInput, kFailed };
    Decoded DecodePending();
    void TakeHead();
    void TakeProxyAuthenticationRequest();
    void OnProxyAuthenticationRequired(const QNetworkProxy& proxy, QAuthenticator* authenticator);
    void TakeEndOfConnection();
    bool RetryOnFreshConnection();
    void OnSocketError(QAbstractSocket::SocketError error);
    void OnSslErrors(const QList<QSslError>& errors);
    bool FollowRedirect(const QByteArray& location);
    void ResumeReading();
    void Complete();
    void ReleaseConnection();
    void Fail(NetworkError code, const QString& text);
    void Finish();
    void DropSocket();
    void RestartNoProgressTimer();

    QPointer<QNetworkAccessManager> manager_;
    QPointer<HttpConnectionPool> pool_;
    QNetworkRequest request_;  // of the current attempt (redirects change it)
    QByteArray verb_;
    Body body_;
    bool bodyBuffering_ = false;
    bool bodyDeviceFinished_ = false;
    int redirectsLeft_;

    // The connection of the current attempt.
    QAbstractSocket* socket_ = nullptr;
    ConnectionKey key_;
    ProxyChoice proxy_;     // what the connection goes through, with its credentials
    bool reused_ = false;   // taken from the pool
    bool retried_ = false;  // a reused connection closed unanswered, once
    bool requestHeadSent_ = false;
    bool responseStarted_ = false;
    bool handshakeClean_ = true;  // no certificate error was met, ignored or not

    std::optional<HttpResponseReader> reader_;
    bool headTaken_ = false;
    bool peerClosed_ = false;
    bool readScheduled_ = false;
    bool awaitingRedirectAllowed_ = false;

    bool offeredEncodings_ = false;  // the request named none itself: the reply's coding is undone here
    std::unique_ptr<ContentDecoder> decoder_;
    QByteArray piece_;     // what was last taken from the socket
    QByteArray incoming_;  // the body bytes of that piece
    QByteArray encoded_;   // coded body bytes not yet decoded
    QByteArray unread_;    // body received and not yet read by the caller
    qint64 received_ = 0;

    QTimer noProgress_;
    // For the connections this reply opens: the request's, or what the caller
    // set on the reply.
    std::optional<QSslConfiguration> tlsRequested_;
    std::optional<QSslConfiguration> sslConfiguration_;  // the session's, once encrypted
    bool ignoreAllSslErrors_ = false;
    QList<QSslError> ignoredSslErrors_;
};

}  // namespace cdrc::net
