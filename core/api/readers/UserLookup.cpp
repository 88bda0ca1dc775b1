/*
 * Fetches one user's record from the sign-on server while the caller waits. LookupUserSync sends
 * the request made by MakeGetUserRequest, runs a nested event loop until the reply ends or its
 * time is up, and gives a finished reply to EvaluateFinishedReply, which parses the body and
 * leaves the choice of a usable record to ParseUserLookupInfo. The caller gets an empty optional
 * for each kind of failure; only the log tells them apart.
 */
#include "api/readers/UserLookup.h"

#include "api/HttpApi.h"
#include "cdrc/HeaderToken.h"
#include "cdrc/ReplyGuards.h"
#include "cdrc/ServiceEndpoints.h"
#include "runtime/Log.h"
#include "runtime/NetworkManager.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QUrl>
#include <QUrlQuery>

namespace cdrc {

namespace {

const QString kGetUserPath = QStringLiteral("/api/get-user");

std::optional<UserLookupInfo> EvaluateFinishedReply(QNetworkReply* reply, const QString& userId) {
    // A reply marked as too large skips the network-error branch whatever error it carries; its
    // body is not read, and it is logged as an invalid response.
    const bool tooLarge = reply->property(net::kReplyTooLargeProperty).toBool();
    if (!tooLarge && reply->error() != QNetworkReply::NoError) {
        LogWarning(QStringLiteral("get-user network error"),
                   {{QStringLiteral("user_id"), userId}, {QStringLiteral("error"), reply->errorString()}});
        return std::nullopt;
    }
    std::optional<UserLookupInfo> result;
    if (!tooLarge) {
        const QByteArray body = reply->readAll();
        // The size is checked again on the bytes read, for a reply that ended without the mark; a
        // body of exactly kMaxReplyBytes is still parsed.
        if (body.size() <= net::kMaxReplyBytes) {
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
            if (parseError.error == QJsonParseError::NoError && document.isObject()) {
                result = ParseUserLookupInfo(document.object());
            }
        }
    }
    if (!result) {
        LogWarning(QStringLiteral("get-user invalid response"), {{QStringLiteral("user_id"), userId}});
    }
    return result;
}

}  // namespace

QNetworkRequest MakeGetUserRequest(const QString& serverUrl, const QString& userId, const QString& accessToken) {
    QUrl url(serverUrl.trimmed(), QUrl::TolerantMode);
    // setPath and setQuery replace what the configured URL carries, so a server URL ending in
    // "/base" is still asked at "/api/get-user".
    url.setPath(kGetUserPath);
    QUrlQuery query;
    // Encoded in full, so that "+", "&", "=" or "%" in an id reach the server unchanged.
    query.addQueryItem(QStringLiteral("userId"), QString::fromLatin1(QUrl::toPercentEncoding(userId)));
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setRawHeader(QByteArrayLiteral("accept"), QByteArrayLiteral("application/json"));
    // A token that could end the header and start another goes out as a
    // missing one does: empty.
    request.setRawHeader(QByteArrayLiteral("token"), HeaderToken(accessToken));
    // Its reply is capped, which holds over HTTP/1.1 only.
    net::PrepareCappedRequest(request);
    return request;
}

std::optional<UserLookupInfo> ParseUserLookupInfo(const QJsonObject& root) {
    // Trimmed but case-sensitive: " ok " passes and "OK" does not. A status that is no string
    // reads as empty and is refused.
    if (root.value(QLatin1String("status")).toString().trimmed() != QLatin1String("ok")) {
        return std::nullopt;
    }
    const QJsonValue data = root.value(QLatin1String("data"));
    if (!data.isObject()) {
        return std::nullopt;
    }
    const QJsonObject fields = data.toObject();
    const QJsonValue id = fields.value(QLatin1String("id"));
    const QJsonValue name = fields.value(QLatin1String("name"));
    const QJsonValue displayName = fields.value(QLatin1String("displayName"));
    // No field is converted: an id sent as the number 42 instead of the text "42" refuses the
    // whole record.
    if (!id.isString() || !name.isString() || !displayName.isString()) {
        return std::nullopt;
    }
    UserLookupInfo info{id.toString().trimmed(), name.toString().trimmed(), displayName.toString().trimmed()};
    if (info.authUserId.isEmpty() || info.authUserName.isEmpty() || info.account.isEmpty()) {
        return std::nullopt;
    }
    return info;
}

std::optional<UserLookupInfo> LookupUserSync(const QString& userId, const QString& accessToken, int timeoutMs,
                                             const LookupWait& wait) {
    const QString serverUrl = ResolveSsoServiceUrl();
    LogInfo(QStringLiteral("get-user request"), {{QStringLiteral("endpoint"), kGetUserPath},
                                                 {QStringLiteral("server_url"), serverUrl},
                                                 {QStringLiteral("method"), QStringLiteral("GET")},
                                                 {QStringLiteral("user_id"), userId}});

    QNetworkRequest request = MakeGetUserRequest(serverUrl, userId, accessToken);
    // The token header must never reach another origin through a redirect.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply = net::NetworkManager::Instance().Network()->get(request);
    // Code run by the nested loop may release this thread's manager, which
    // deletes the reply; the guard notices that.
    QPointer<QNetworkReply> guarded(reply);

    QEventLoop loop;
    // Connected before the watch, so that an abort there still ends the wait.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QObject::destroyed, &loop, &QEventLoop::quit);
    net::WatchReply(reply, {net::kMaxReplyBytes, std::chrono::milliseconds(timeoutMs)}, &loop);
    // A reply that has already ended here sent its finished signal before the loop ran, and a quit
    // to a loop that is not running is lost. Waiting now could block for good, so the wait is
    // skipped.
    if (!reply->isFinished()) {
        if (wait) {
            wait(loop);
        } else {
            loop.exec();
        }
    }

    std::optional<UserLookupInfo> result;
    // An empty guard means the reply has been deleted, so this path returns before the clean-up
    // below, which would use a dangling pointer.
    if (!guarded) {
        LogWarning(
            QStringLiteral("get-user network error"),
            {{QStringLiteral("user_id"), userId}, {QStringLiteral("error"), QStringLiteral("request abandoned")}});
        return std::nullopt;
    }
    // The wait can also end with the reply still running, when the loop is quit early, and a reply
    // can be finished past its deadline; both are logged as a time-out and not evaluated.
    if (reply->isFinished() && !net::ReplyDeadlinePassed(reply)) {
        result = EvaluateFinishedReply(reply, userId);
    } else {
        LogWarning(QStringLiteral("get-user timeout"),
                   {{QStringLiteral("user_id"), userId}, {QStringLiteral("timeout_ms"), timeoutMs}});
    }
    if (result) {
        LogInfo(QStringLiteral("get-user response"), {{QStringLiteral("user_id"), userId},
                                                      {QStringLiteral("auth_user_id"), result->authUserId},
                                                      {QStringLiteral("auth_user_name"), result->authUserName},
                                                      {QStringLiteral("account"), result->account}});
    }
    // The loop is a local that ends with this call, so its connections are cut before the reply,
    // possibly still unfinished, is left to deferred deletion.
    reply->disconnect(&loop);
    reply->deleteLater();
    return result;
}

}  // namespace cdrc
