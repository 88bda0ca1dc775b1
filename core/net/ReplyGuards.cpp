#include "cdrc/ReplyGuards.h"

#include "net/GuardedHttpReply.h"
#include "net/HttpConnectionPool.h"

#include <QEvent>
#include <QIODevice>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QVariant>

namespace cdrc::net {

namespace {

bool ContentLengthAbove(const QNetworkReply* reply, qint64 limit) {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() && length.toLongLong() > limit;
}

// Keeps a reply's read-buffer cap in force on Qt's transfer thread, which
// takes a reply's bytes from the socket on its own, however late the reply's
// thread runs. That side learns of the cap only through a queued call that
// Qt drops unless the transfer has already been handed over; the hand-over
// (and a new one for every redirect Qt follows) happens inside a queued call
// to the reply itself: a request with a body is handed over in the event loop
// after post(). So the cap is given again straight after every queued call
// the reply handles, before the loop goes on: it reaches the transfer thread
// right behind the hand-over, before the first byte of the body is read.
class ReadBufferCapKeeper : public QObject {
public:
    ReadBufferCapKeeper(QNetworkReply* reply, qint64 cap) : QObject(reply), reply_(reply), cap_(cap) {
        reply->setReadBufferSize(cap_);
        reply->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != reply_ || event->type() != QEvent::MetaCall) {
            return false;
        }
        // The call runs here, as the reply would have run it, so that the cap
        // can follow it at once.
        const QPointer<QNetworkReply> reply(reply_);
        watched->event(event);
        if (reply && reply->isRunning()) {
            reply->setReadBufferSize(cap_);
        }
        return true;
    }

private:
    QNetworkReply* reply_;
    qint64 cap_;
};

// Aborts the reply, marking it with kReplyTooLargeProperty, once its announced
// length or its unread bytes pass `limit`.
void GuardReplySize(QNetworkReply* reply, qint64 limit) {
    if (reply->property(kReplyTooLargeProperty).toBool()) {
        return;
    }
    if (ContentLengthAbove(reply, limit) || reply->bytesAvailable() > limit) {
        reply->setProperty(kReplyTooLargeProperty, true);
        reply->abort();
    }
}

// Aborts a reply still running at `deadline`, marked with kReplyDeadlineProperty.
void EndReplyAtDeadline(QNetworkReply* reply, std::chrono::milliseconds deadline) {
    if (deadline.count() <= 0) {
        return;
    }
    // Owned by the reply: it lives on the reply's thread and goes with it.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5% early
    QObject::connect(timer, &QTimer::timeout, reply, [reply, deadline] {
        if (reply->isRunning()) {
            reply->setProperty(kReplyDeadlineProperty, static_cast<qlonglong>(deadline.count()));
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    timer->start(deadline);
}

}  // namespace

void PrepareCappedRequest(QNetworkRequest& request) {
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
}

void WatchReply(QNetworkReply* reply, ReplyLimits limits, QObject* context) {
    const qint64 limit = limits.bytes;
    EndReplyAtDeadline(reply, limits.deadline);
    // Qt's transfer thread hands over at most this much unread data and then
    // stops reading the socket. It may stop up to one piece it took from the
    // socket (128 KiB at most) short of the cap, so the cap sits a few such
    // pieces above the limit: the guard always sees the limit passed.
    constexpr qint64 kCapMargin = 1024 * 1024;
    const qint64 cap = limits.readBufferBytes > 0 ? limits.readBufferBytes : limit + kCapMargin;
    if (dynamic_cast<GuardedHttpReply*>(reply) != nullptr) {
        reply->setReadBufferSize(cap);  // held to it on this thread
    } else {
        new ReadBufferCapKeeper(reply, cap);
    }
    QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [reply, limit] { GuardReplySize(reply, limit); });
    QObject::connect(reply, &QNetworkReply::readyRead, context, [reply, limit] { GuardReplySize(reply, limit); });
    GuardReplySize(reply, limit);
}

bool ReplyDeadlinePassed(const QNetworkReply* reply) { return reply->property(kReplyDeadlineProperty).isValid(); }

bool ReplyTooLarge(const QNetworkReply* reply, qint64 limit) {
    return reply->property(kReplyTooLargeProperty).toBool() || ContentLengthAbove(reply, limit) ||
           reply->bytesAvailable() > limit;
}

QString TransportErrorText(const QNetworkReply* reply) {
    if (reply->error() == QNetworkReply::OperationCanceledError && reply->property(kReplyTooLargeProperty).toBool()) {
        return QStringLiteral("reply larger than its cap, request given up");
    }
    if (reply->error() == QNetworkReply::OperationCanceledError && ReplyDeadlinePassed(reply)) {
        return QStringLiteral("not ended within %1 ms, request given up")
            .arg(reply->property(kReplyDeadlineProperty).toLongLong());
    }
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        return QStringLiteral("no progress for %1 ms, request given up").arg(reply->request().transferTimeout());
    }
    return reply->errorString();
}

GuardedNetworkAccessManager::GuardedNetworkAccessManager(QObject* parent)
    : QNetworkAccessManager(parent), pool_(new HttpConnectionPool(this)) {}

int GuardedNetworkAccessManager::IdleConnectionCount() const { return pool_->IdleCount(); }

QNetworkReply* GuardedNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                          QIODevice* outgoingData) {
    const QString scheme = request.url().scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    }
    QByteArray verb;
    switch (operation) {
    case HeadOperation: verb = "HEAD"; break;
    case GetOperation: verb = "GET"; break;
    case PutOperation: verb = "PUT"; break;
    case PostOperation: verb = "POST"; break;
    case DeleteOperation: verb = "DELETE"; break;
    case CustomOperation: verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray(); break;
    case UnknownOperation: break;
    }
    if (verb.isEmpty()) {
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    }
    // What Qt's own createRequest gives every request of the manager.
    QNetworkRequest prepared(request);
    if (autoDeleteReplies() && prepared.attribute(QNetworkRequest::AutoDeleteReplyOnFinishAttribute).isNull()) {
        prepared.setAttribute(QNetworkRequest::AutoDeleteReplyOnFinishAttribute, true);
    }
    return new GuardedHttpReply(this, pool_, operation, prepared, verb, outgoingData);
}

}  // namespace cdrc::net
