/*
 * Posts a JSON body to one fixed end-point and turns the answer into signals. MakeApiCall checks
 * the server URL, builds the request and sends it over the shared network manager; the reply's
 * finished signal then leads to HandleReply, which lets EvaluateReply pick one result signal and
 * emits Finished after it. EvaluateReply tests from the outside in: size, HTTP status, transport,
 * JSON form and last the result code in the body. Running replies are listed in pending_, so that
 * the destructor can abandon them.
 */
#include "api/HttpApi.h"

#include "cdrc/HeaderToken.h"
#include "cdrc/JsonFieldReaders.h"
#include "cdrc/ReplyGuards.h"
#include "cdrc/SecretRedaction.h"
#include "db/UserConfigInterface.h"
#include "net/TransportError.h"
#include "runtime/Log.h"
#include "runtime/NetworkManager.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QVariant>

#include <optional>

namespace cdrc {

namespace {

// The first failure of the server URL checks, or nothing for a usable URL.
std::optional<Notification> CheckServerUrl(const QString& serverUrl) {
    const QString trimmed = serverUrl.trimmed();
    if (trimmed.isEmpty()) {
        return Notification(Notification::kNetworkServerUrlEmpty, Notification::kError);
    }
    // Tolerant parsing repairs small slips such as a raw space in the path. RequestUrl must parse
    // in the same mode, or the URL checked here would not be the one used.
    const QUrl url(trimmed, QUrl::TolerantMode);
    if (!url.isValid()) {
        const QString reason = url.errorString().trimmed();
        if (reason.isEmpty()) {
            return Notification(Notification::kNetworkInvalidServerUrl, Notification::kError);
        }
        return Notification(Notification::kNetworkInvalidServerUrlWithReason, Notification::kError,
                            {{QStringLiteral("reason"), reason}});
    }
    // "example.com/api" has no scheme and stops at the next check. "localhost:8080" parses with
    // "localhost" as its scheme, so it is refused as an unsupported scheme and not as a missing
    // one.
    const QString scheme = url.scheme().toLower();
    if (scheme.isEmpty()) {
        return Notification(Notification::kNetworkServerUrlMissingScheme, Notification::kError);
    }
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return Notification(Notification::kNetworkServerUrlUnsupportedScheme, Notification::kError,
                            {{QStringLiteral("scheme"), scheme}});
    }
    // A URL such as "http:/api" is valid and has a good scheme, but names no host to connect to.
    if (url.host(QUrl::FullyDecoded).isEmpty()) {
        return Notification(Notification::kNetworkServerUrlMissingHost, Notification::kError);
    }
    return std::nullopt;
}

// Scheme, host and port of the server URL with the end-point as the whole path.
QUrl RequestUrl(const QString& serverUrl, const QString& endpoint) {
    QUrl url(serverUrl.trimmed(), QUrl::TolerantMode);
    url.setPath(endpoint, QUrl::DecodedMode);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

}  // namespace

HttpApi::HttpApi(const QString& serverUrl, const QString& endpoint, UserConfigInterface* userConfig, QObject* parent)
    : ActiveNotify(parent), serverUrl_(serverUrl), endpoint_(endpoint), userConfig_(userConfig) {}

HttpApi::~HttpApi() {
    for (const QPointer<QNetworkReply>& pending : std::as_const(pending_)) {
        if (QNetworkReply* reply = pending.data()) {
            // Disconnected before the abort, because abort emits finished at once and HandleReply
            // would then run on an object that is being destroyed.
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
    }
}

void HttpApi::MakeApiCall(const QJsonObject& payload) {
    // This path emits its signals before MakeApiCall returns, so callers must have connected to
    // them before the call.
    if (const std::optional<Notification> failure = CheckServerUrl(serverUrl_)) {
        Emit(*failure);
        emit Finished();
        return;
    }

    QNetworkRequest request(RequestUrl(serverUrl_, endpoint_));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
    const QString token = userConfig_ != nullptr ? userConfig_->GetUserAccessToken() : QString();
    // A token that could end the header and start another goes out as a
    // missing one does: empty.
    request.setRawHeader(QByteArrayLiteral("token"), HeaderToken(token));
    // The token header must never reach another origin through a redirect.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // Without a limit one stalled reply would keep its caller waiting for good.
    request.setTransferTimeout(transferTimeoutMs_);
    net::PrepareCappedRequest(request);

    LogInfo(QStringLiteral("http request"), {{QStringLiteral("endpoint"), endpoint_},
                                             {QStringLiteral("server_url"), serverUrl_},
                                             {QStringLiteral("payload"), RedactedCompactJson(payload)}});

    QNetworkAccessManager* network = net::NetworkManager::Instance().Network();
    QNetworkReply* reply = network->post(request, QJsonDocument(payload).toJson(QJsonDocument::Compact));
    pending_.append(reply);
    // Connected before the size watch, so an abort there is still evaluated.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { HandleReply(reply); });
    net::WatchReply(reply, {net::kMaxReplyBytes, kDeadline}, this);
}

void HttpApi::HandleReply(QNetworkReply* reply) {
    // Taken off the list before any signal goes out; entries whose reply has already been deleted
    // are dropped along the way.
    pending_.removeIf([reply](const QPointer<QNetworkReply>& p) { return p.isNull() || p == reply; });
    EvaluateReply(reply);
    emit Finished();
    // Deleted later, since this runs inside the reply's own finished signal.
    reply->deleteLater();
}

void HttpApi::EvaluateReply(QNetworkReply* reply) {
    // Comes before the error check: a reply aborted for its size also carries a transport error
    // and would otherwise be reported as a network failure.
    if (net::ReplyTooLarge(reply, net::kMaxReplyBytes)) {
        EmitError(Notification::kNetworkResponseTooLarge);
        return;
    }
    // An aborted reply may already be closed, and a closed device cannot be read.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    if (body.size() > net::kMaxReplyBytes) {
        EmitError(Notification::kNetworkResponseTooLarge);
        return;
    }

    // The HTTP status wins over the transport error: an error status is
    // reported as such even though Qt also flags it as an error.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without an HTTP answer the attribute is empty and status is 0, which falls through to the
    // transport error below. Any real status but 200 ends here, so a 204 counts as a failure just
    // as a 500 does.
    if (status >= 1 && status != 200) {
        EmitError(Notification::kHttpResponseError, {{QStringLiteral("status_code"), status}});
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // This object cancels nothing itself except for size, handled above.
        EmitError(Notification::kNetworkError, {{QStringLiteral("error_string"), net::TransportError(reply)}});
        return;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Well-formed JSON that is not an object, such as [1], is refused too, because the result code
    // is looked up as a member of the root.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        EmitError(Notification::kInvalidJson,
                  {{QStringLiteral("error"), parseError.errorString()}, {QStringLiteral("offset"), parseError.offset}});
        return;
    }
    const QJsonObject root = document.object();

    const std::optional<int> resultCode = ParseIntValue(root.value(QLatin1String("resultCode")));
    if (!resultCode) {
        EmitError(Notification::kMissingResultCode, {{QStringLiteral("api"), endpoint_}});
        return;
    }
    // This code is the service's own verdict and is separate from the HTTP status: an HTTP 200
    // whose body holds resultCode 403 ends as kFailedResultCode, or as the unknown-reason variant
    // when resultDesc is absent or empty.
    if (*resultCode == 200) {
        LogInfo(QStringLiteral("http response success"),
                {{QStringLiteral("endpoint"), endpoint_}, {QStringLiteral("body"), RedactedJsonText(body, root)}});
        emit ReceiveValidData(root);
        return;
    }
    const std::optional<QString> reason = ParseStringValue(root.value(QLatin1String("resultDesc")));
    if (reason && !reason->isEmpty()) {
        EmitError(Notification::kFailedResultCode, {{QStringLiteral("api"), endpoint_},
                                                    {QStringLiteral("result_code"), *resultCode},
                                                    {QStringLiteral("reason"), *reason}});
    } else {
        EmitError(Notification::kFailedResultCodeUnknownReason,
                  {{QStringLiteral("api"), endpoint_}, {QStringLiteral("result_code"), *resultCode}});
    }
}

}  // namespace cdrc
