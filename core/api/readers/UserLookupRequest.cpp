#include "api/readers/UserLookupRequest.h"

#include "api/HttpApi.h"
#include "api/readers/UserLookup.h"
#include "cdrc/ReplyGuards.h"
#include "net/TransportError.h"
#include "runtime/NetworkManager.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>

#include <memory>
#include <utility>

namespace cdrc {

namespace {

Notification Failure(Notification::NotificationCode code, std::initializer_list<Notification::Param> parameters = {}) {
    return Notification(code, Notification::kError, parameters);
}

// The first failure of a finished reply in the order the REST client checks
// them, or the empty notification with the root object filled.
Notification EvaluateReply(QNetworkReply* reply, QJsonObject* root) {
    constexpr qint64 kLimit = net::kMaxReplyBytes;
    if (net::ReplyTooLarge(reply, kLimit)) {
        return Failure(Notification::kNetworkResponseTooLarge);
    }
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    if (body.size() > kLimit) {
        return Failure(Notification::kNetworkResponseTooLarge);
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 1 && status != 200) {
        return Failure(Notification::kHttpResponseError, {{QStringLiteral("status_code"), status}});
    }
    if (reply->error() != QNetworkReply::NoError) {
        return Failure(Notification::kNetworkError, {{QStringLiteral("error_string"), net::TransportError(reply)}});
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return Failure(Notification::kInvalidJson, {{QStringLiteral("error"), parseError.errorString()},
                                                    {QStringLiteral("offset"), parseError.offset}});
    }
    *root = document.object();
    return Notification();
}

}  // namespace

void StartUserLookup(const QString& ssoServiceUrl, const QString& userId, const QString& accessToken, QObject* context,
                     UserLookupHandler handler, int transferTimeoutMs) {
    QNetworkRequest request = MakeGetUserRequest(ssoServiceUrl, userId, accessToken);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply* reply = net::NetworkManager::Instance().Network()->get(request);

    // Connected before the size watch, so that an abort there is still seen.
    // Only this look-up's own connections are cut: Qt's reply reaches its
    // transfer thread through connections of its own, and an abort without
    // them would leave the connection to the server open.
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, context, handler = std::move(handler)] {
        QJsonObject root;
        const Notification failure = EvaluateReply(reply, &root);
        reply->disconnect(context);
        reply->deleteLater();
        handler(root, failure);
    });
    net::WatchReply(reply, {net::kMaxReplyBytes, std::chrono::milliseconds(transferTimeoutMs)}, context);
    // A context that goes first takes the request with it: no handler runs,
    // and the reply does not wait for the manager's end.
    QObject::connect(context, &QObject::destroyed, reply, [reply, context] {
        reply->disconnect(context);
        reply->abort();
        reply->deleteLater();
    });
}

}  // namespace cdrc
