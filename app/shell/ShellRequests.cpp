/*
 * Builds JSON requests that require a verified TLS peer, and turns replies into values a caller
 * can branch on. A failed reply is sorted by its error code first, and codes without a case of
 * their own fall back to the words of the reply's error text. The functions share no state, so
 * they can be called in any order.
 */
#include "shell/ShellRequests.h"

#include <QJsonDocument>
#include <QSslConfiguration>
#include <QSslSocket>

namespace ShellRequests {

QNetworkRequest jsonRequest(const QUrl& url, std::chrono::milliseconds transferTimeout, bool withJsonContentType) {
    QNetworkRequest request(url);
    if (withJsonContentType) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    }
    request.setRawHeader("Accept", "application/json");
    // Zero or a negative count sets no time-out here.
    if (transferTimeout.count() > 0) {
        request.setTransferTimeout(static_cast<int>(transferTimeout.count()));
    }
    // sslConfiguration() returns a copy, so the changed verify mode takes effect only once it is
    // set back on the request.
    QSslConfiguration tls = request.sslConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    return request;
}

QString replyErrorText(const QNetworkReply& reply) {
    if (reply.error() == QNetworkReply::OperationCanceledError) {
        return QStringLiteral("Operation timed out");
    }
    return reply.errorString();
}

NetworkFailure networkFailureOf(const QNetworkReply& reply) {
    switch (reply.error()) {
    case QNetworkReply::ConnectionRefusedError: return NetworkFailure::kConnectionRefused;
    // Qt's English words for it, "Host %1 not found", hold the name between.
    case QNetworkReply::HostNotFoundError: return NetworkFailure::kHostNotFound;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::OperationCanceledError: return NetworkFailure::kTimedOut;  // see replyErrorText
    case QNetworkReply::SslHandshakeFailedError: return NetworkFailure::kTls;
    default: return networkFailureOf(replyErrorText(reply));
    }
}

NetworkFailure networkFailureOf(const QString& errorText) {
    const QString lower = errorText.toLower();
    // The first match wins, so the order decides for texts with several of these words: "SSL
    // handshake timed out" gives kTimedOut, not kTls.
    if (lower.contains(QLatin1String("connection refused"))) {
        return NetworkFailure::kConnectionRefused;
    }
    if (lower.contains(QLatin1String("host not found")) || lower.contains(QLatin1String("unable to resolve"))) {
        return NetworkFailure::kHostNotFound;
    }
    if (lower.contains(QLatin1String("timed out")) || lower.contains(QLatin1String("timeout"))) {
        return NetworkFailure::kTimedOut;
    }
    if (lower.contains(QLatin1String("ssl")) || lower.contains(QLatin1String("certificate"))) {
        return NetworkFailure::kTls;
    }
    return NetworkFailure::kOther;
}

std::optional<QJsonObject> parseObject(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // An array such as "[]" parses without error but is still refused, as is an empty body; "{}"
    // gives an empty object, not nothing.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

// No conversion takes place: the number 5 and a missing key both give an empty text, the same as
// "".
QString stringOrEmpty(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

}  // namespace ShellRequests
