#pragma once

// The reply of cdrc::net::GuardedNetworkAccessManager to an http or https
// request: one HTTP/1.1 exchange per connection, read on the reply's own
// thread through HttpResponseReader, so that every part of the reply is
// bounded and an abort (the caller's, its deadline's, a cap's) closes the
// connection at once. Qt's own HTTP engine reads the header section on its
// transfer thread with no bound and, for a plain connection, without
// returning to that thread's event loop while bytes keep coming: an abort
// never reaches it, the connection is read for as long as the server sends,
// and every later request of the same manager waits behind it.
//
// What callers see is what Qt's reply gives: status and reason attributes,
// headers, the body as it comes (held to the read buffer size when one is
// set), redirects followed by the request's policy, the manager's cookies,
// TLS by the request's configuration (HTTP/1.1 only), the no-progress
// time-out, and Qt's error codes and texts.

#include "runtime/HttpResponseReader.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <optional>

namespace cdrc::net {

class GuardedHttpReply final : public QNetworkReply {
public:
    // `verb` is the method; `body` what goes out with it (empty for none).
    // The exchange starts from the event loop, so that a caller connects
    // its signals first.
    GuardedHttpReply(QNetworkAccessManager* manager, QNetworkAccessManager::Operation operation,
                     const QNetworkRequest& request, QByteArray verb, QByteArray body);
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
    void Connect();
    void SendRequest();
    void ReadFromSocket();
    void TakeHead();
    void TakeEndOfConnection();
    void OnSocketError(QAbstractSocket::SocketError error);
    void OnSslErrors(const QList<QSslError>& errors);
    bool FollowRedirect(const QByteArray& location);
    void ResumeReading();
    void Complete();
    void Fail(NetworkError code, const QString& text);
    void Finish();
    void DropSocket();
    void RestartNoProgressTimer();
    QNetworkRequest::RedirectPolicy RedirectPolicy() const;

    QPointer<QNetworkAccessManager> manager_;
    QNetworkRequest request_;  // of the current attempt (redirects change it)
    QByteArray verb_;
    QByteArray requestBody_;
    int redirectsLeft_;

    QAbstractSocket* socket_ = nullptr;
    std::optional<HttpResponseReader> reader_;
    bool headTaken_ = false;
    bool peerClosed_ = false;
    bool readScheduled_ = false;
    bool awaitingRedirectAllowed_ = false;
    QUrl pendingRedirect_;

    QByteArray piece_;  // what was last taken from the socket
    QByteArray body_;   // received and not yet read by the caller
    qint64 received_ = 0;

    QTimer noProgress_;
    QSslConfiguration sslConfiguration_;
    bool ignoreAllSslErrors_ = false;
    QList<QSslError> ignoredSslErrors_;
};

}  // namespace cdrc::net
