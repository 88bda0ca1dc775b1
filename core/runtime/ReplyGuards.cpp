#include "runtime/ReplyGuards.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>

namespace cdrc::net {

namespace {

bool ContentLengthAbove(const QNetworkReply* reply, qint64 limit) {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() && length.toLongLong() > limit;
}

}  // namespace

void GuardReplySize(QNetworkReply* reply, qint64 limit) {
    if (reply->property(kReplyTooLargeProperty).toBool()) {
        return;
    }
    if (ContentLengthAbove(reply, limit) || reply->bytesAvailable() > limit) {
        reply->setProperty(kReplyTooLargeProperty, true);
        reply->abort();
    }
}

void WatchReplySize(QNetworkReply* reply, qint64 limit, QObject* context) {
    // Qt stops fetching once about this much waits unread, so a slow reader
    // never buffers much more; where exactly it stops depends on how the data
    // arrived, so the bound sits well above the limit for the guard to see
    // the limit passed and abort, however the pieces fell.
    reply->setReadBufferSize(2 * limit);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [reply, limit] { GuardReplySize(reply, limit); });
    QObject::connect(reply, &QNetworkReply::readyRead, context, [reply, limit] { GuardReplySize(reply, limit); });
    GuardReplySize(reply, limit);
}

bool ReplyTooLarge(const QNetworkReply* reply, qint64 limit) {
    return reply->property(kReplyTooLargeProperty).toBool() || ContentLengthAbove(reply, limit) ||
           reply->bytesAvailable() > limit;
}

QString TransportErrorText(const QNetworkReply* reply) {
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        return QStringLiteral("no progress for %1 ms, request given up").arg(reply->request().transferTimeout());
    }
    return reply->errorString();
}

}  // namespace cdrc::net
