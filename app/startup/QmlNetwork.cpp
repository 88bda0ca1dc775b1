#include "startup/QmlNetwork.h"

#include "cdrc/ReplyGuards.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>

namespace QmlNetwork {

namespace {

// The program's own manager (header sections capped, a given-up reply's
// connection closed), with every reply watched as the engine's load bounds say.
class EngineNetworkAccessManager : public cdrc::net::GuardedNetworkAccessManager {
public:
    using cdrc::net::GuardedNetworkAccessManager::GuardedNetworkAccessManager;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& original,
                                 QIODevice* outgoingData) override {
        QNetworkRequest request(original);
        cdrc::net::PrepareCappedRequest(request);
        QNetworkReply* reply = cdrc::net::GuardedNetworkAccessManager::createRequest(operation, request, outgoingData);
        // The engine logs a failed load with the reply's text: one stopped at
        // its cap says so, not "Operation canceled".
        reply->setProperty(cdrc::net::kReplyTooLargeTextProperty,
                           QCoreApplication::translate("QmlNetwork", "Load stopped: the reply is larger than %1 bytes")
                               .arg(kMaxLoadBytes));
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
    QNetworkAccessManager* create(QObject* parent) override { return new EngineNetworkAccessManager(parent); }
};

}  // namespace

void install(QQmlEngine& engine) {
    static GuardedNetworkFactory factory;
    engine.setNetworkAccessManagerFactory(&factory);
}

}  // namespace QmlNetwork
