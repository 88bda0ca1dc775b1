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
    if (transferTimeout.count() > 0) {
        request.setTransferTimeout(static_cast<int>(transferTimeout.count()));
    }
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

std::optional<QJsonObject> parseObject(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

QString stringOrEmpty(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

}  // namespace ShellRequests
