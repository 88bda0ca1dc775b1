/*
 * Asks the REST server for the account's billing status and reports the outcome by signal.
 * getArrearsOverview() checks the token, posts the request and ties the reply to
 * onReplyFinished(), which sorts the result in a fixed order: size, timeout, other network error,
 * JSON form, result code. A call ends in one of the two signals, and calls may overlap, since
 * nothing but the reply itself carries their state.
 */
#include "shell/ArrearsManager.h"

#include "shell/AppCfg.h"
#include "shell/ShellRequests.h"

#include "cdrc/HeaderToken.h"
#include "cdrc/ReplyGuards.h"

#include <QDebug>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

ArrearsManager::ArrearsManager(QObject* parent)
    : ArrearsManager(QString::fromLatin1(AppCfg::currentProfile().apiBaseUrl), parent) {}

ArrearsManager::ArrearsManager(const QString& apiBaseUrl, QObject* parent, std::chrono::milliseconds transferTimeout)
    : QObject(parent),
      apiBaseUrl_(apiBaseUrl),
      transferTimeout_(transferTimeout),
      network_(new cdrc::net::GuardedNetworkAccessManager(this)) {}

void ArrearsManager::getArrearsOverview(const QString& token) {
    // A token that could end the "token" header and start another is no token.
    const QByteArray header = cdrc::HeaderToken(token);
    // This failure is emitted before the call returns, so receivers must be connected beforehand.
    if (header.isEmpty()) {
        emit arrearsOverviewFetchFailed(QStringLiteral("Token is required"));
        return;
    }
    QNetworkRequest request =
        ShellRequests::jsonRequest(QUrl(apiBaseUrl_ + QStringLiteral("/api/user/arrears/overview")), transferTimeout_);
    // The token goes in a header of its own, and the POST body is empty.
    request.setRawHeader("token", header);
    cdrc::net::PrepareCappedRequest(request);
    QNetworkReply* reply = network_->post(request, QByteArray());
    // Connected before the size watch, so that an abort there is still seen.
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // The deletion waits for the event loop, so the reply can still be read in
        // onReplyFinished(), and its early returns need no clean-up.
        reply->deleteLater();
        onReplyFinished(reply);
    });
    cdrc::net::WatchReply(reply, {cdrc::net::kMaxReplyBytes, transferTimeout_}, this);
}

void ArrearsManager::onReplyFinished(QNetworkReply* reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Must come before the error checks: the size watch aborts the reply, which would otherwise be
    // reported as a timeout.
    if (cdrc::net::ReplyTooLarge(reply, cdrc::net::kMaxReplyBytes)) {
        qWarning(
            "[ArrearsManager] reply larger than %lld bytes (or its header section than %lld): refused, "
            "httpStatus=%d",
            static_cast<long long>(cdrc::net::kMaxReplyBytes), static_cast<long long>(cdrc::net::kMaxReplyHeaderBytes),
            status);
        emit arrearsOverviewFetchFailed(tr("The billing status reply is too large"));
        return;
    }
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        // Nothing else cancels it: the request ran out of time, at its
        // deadline or for want of progress.
        qWarning("[ArrearsManager] request timed out: %s", qPrintable(cdrc::net::TransportErrorText(reply)));
        emit arrearsOverviewFetchFailed(tr("Connection timed out, please check your network and try again"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qWarning("[ArrearsManager] request failed: httpStatus=%d networkError=%d", status,
                 static_cast<int>(reply->error()));
        // An HTTP status such as 404 or 500 also counts as a network error in Qt, so a JSON body
        // sent with it is not read.
        emit arrearsOverviewFetchFailed(reply->errorString());
        return;
    }
    const std::optional<QJsonObject> root = ShellRequests::parseObject(reply->readAll());
    if (!root) {
        qWarning("[ArrearsManager] reply is not a JSON object: httpStatus=%d", status);
        emit arrearsOverviewFetchFailed(tr("Failed to parse arrears status"));
        return;
    }
    const QJsonValue code = root->value(QLatin1String("resultCode"));
    // A missing or non-numeric code becomes 0 and is treated as a refusal; the text "200" is not
    // accepted here.
    const int resultCode = code.isDouble() ? code.toInt() : 0;
    if (resultCode == 200) {
        // If "data" is missing or no object, an empty map is delivered as a success.
        emit arrearsOverviewFetched(root->value(QLatin1String("data")).toObject().toVariantMap());
        return;
    }
    qWarning("[ArrearsManager] status refused: resultCode=%d", resultCode);
    QString message = tr("Failed to get arrears status");
    // The first of the two that is a string wins, even an empty one; with neither, the general
    // message stays.
    for (const char* key : {"resultDesc", "msg"}) {
        const QJsonValue value = root->value(QLatin1String(key));
        if (value.isString()) {
            message = value.toString();
            break;
        }
    }
    emit arrearsOverviewFetchFailed(message);
}
