#include "startup/QmlNetwork.h"

#include "cdrc/ReplyGuards.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>

namespace QmlNetwork {

namespace {

class GuardedNetworkAccessManager : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& original,
                                 QIODevice* outgoingData) override {
        QNetworkRequest request(original);
        cdrc::net::PrepareCappedRequest(request);
        QNetworkReply* reply = QNetworkAccessManager::createRequest(operation, request, outgoingData);
        // Before anyone else hears of the reply's end. Qt's HTTP reply tells
        // its network thread to drop the connection (its signal
        // "abortHttpRequest") only after it has reported the error, and a
        // script's request, on hearing of an error, disconnects the reply from
        // everything, that order included. A reply ended here for its size or
        // its deadline gives the order first, so that its connection is
        // closed; a reply of another kind has no such signal and is left as is.
        connect(reply, &QNetworkReply::errorOccurred, this, [reply](QNetworkReply::NetworkError error) {
            if (error == QNetworkReply::OperationCanceledError &&
                (cdrc::net::ReplyDeadlinePassed(reply) ||
                 reply->property(cdrc::net::kReplyTooLargeProperty).toBool())) {
                QMetaObject::invokeMethod(reply, "abortHttpRequest", Qt::DirectConnection);
            }
        });
        // The engine connects to the reply once this returns; nothing here
        // ends it before then (no header has arrived yet).
        cdrc::net::WatchReply(reply, {kMaxLoadBytes, kLoadDeadline}, this);
        // The guard counts what waits unread; a script's request reads the
        // reply as it arrives and keeps it all, so what arrived counts too.
        connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
            if (received > kMaxLoadBytes && reply->isRunning()) {
                reply->setProperty(cdrc::net::kReplyTooLargeProperty, true);
                reply->abort();
            }
        });
        return reply;
    }
};

// Called by the engine on each thread that loads (its own, the picture
// loader's), each time for a manager of that thread.
class GuardedNetworkFactory : public QQmlNetworkAccessManagerFactory {
public:
    QNetworkAccessManager* create(QObject* parent) override { return new GuardedNetworkAccessManager(parent); }
};

}  // namespace

void install(QQmlEngine& engine) {
    static GuardedNetworkFactory factory;
    engine.setNetworkAccessManagerFactory(&factory);
}

}  // namespace QmlNetwork
