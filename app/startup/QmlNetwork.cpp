#include "startup/QmlNetwork.h"

#include "cdrc/ReplyGuards.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QSslConfiguration>

namespace QmlNetwork {

namespace {

// What the engine gets in place of the guarded reply: the same reply, passed
// on as it comes, except for the text of a load stopped at its cap. The
// guarded reply ends that load as cancelled, and the engine logs a failed
// load with the reply's text: "Operation canceled" would name no cause.
class LoadReply : public QNetworkReply {
public:
    explicit LoadReply(QNetworkReply* inner, QObject* parent) : QNetworkReply(parent), inner_(inner) {
        inner_->setParent(this);
        setRequest(inner_->request());
        setUrl(inner_->url());
        setOperation(inner_->operation());
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        connect(inner_, &QNetworkReply::metaDataChanged, this, [this] {
            TakeMetaData();
            emit metaDataChanged();
        });
        connect(inner_, &QNetworkReply::readyRead, this, [this] {
            TakeMetaData();
            emit readyRead();
        });
        connect(inner_, &QNetworkReply::redirected, this, [this](const QUrl& target) {
            setUrl(target);
            emit redirected(target);
        });
        connect(inner_, &QNetworkReply::errorOccurred, this, [this](NetworkError code) {
            TakeMetaData();
            setError(code, ErrorText());
            emit errorOccurred(code);
        });
        connect(inner_, &QNetworkReply::finished, this, [this] {
            TakeMetaData();
            if (inner_->error() != NoError && error() == NoError) {
                setError(inner_->error(), ErrorText());
            }
            setFinished(true);
            emit finished();
        });
        connect(inner_, &QNetworkReply::downloadProgress, this, &QNetworkReply::downloadProgress);
        connect(inner_, &QNetworkReply::uploadProgress, this, &QNetworkReply::uploadProgress);
        connect(inner_, &QNetworkReply::sslErrors, this, &QNetworkReply::sslErrors);
        connect(inner_, &QNetworkReply::encrypted, this, &QNetworkReply::encrypted);
        connect(inner_, &QNetworkReply::preSharedKeyAuthenticationRequired, this,
                &QNetworkReply::preSharedKeyAuthenticationRequired);
        connect(this, &QNetworkReply::redirectAllowed, inner_, &QNetworkReply::redirectAllowed);
    }

    void abort() override {
        if (inner_) {
            inner_->abort();
        }
    }

    void close() override {
        QNetworkReply::close();
        abort();
    }

    qint64 bytesAvailable() const override {
        return QNetworkReply::bytesAvailable() + (inner_ ? inner_->bytesAvailable() : 0);
    }

    void setReadBufferSize(qint64 size) override {
        QNetworkReply::setReadBufferSize(size);
        if (inner_) {
            inner_->setReadBufferSize(size);
        }
    }

    void ignoreSslErrors() override {
        if (inner_) {
            inner_->ignoreSslErrors();
        }
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (!inner_) {
            return -1;
        }
        const qint64 count = inner_->read(data, maxSize);
        return count == 0 && isFinished() ? -1 : count;
    }

    void ignoreSslErrorsImplementation(const QList<QSslError>& errors) override {
        if (inner_) {
            inner_->ignoreSslErrors(errors);
        }
    }

    void sslConfigurationImplementation(QSslConfiguration& configuration) const override {
        if (inner_) {
            configuration = inner_->sslConfiguration();
        }
    }

    void setSslConfigurationImplementation(const QSslConfiguration& configuration) override {
        if (inner_) {
            inner_->setSslConfiguration(configuration);
        }
    }

private:
    // The inner reply's status, headers and address, as they are now.
    void TakeMetaData() {
        setUrl(inner_->url());
        for (int code = 0; code < QNetworkRequest::User; ++code) {
            const auto attribute = static_cast<QNetworkRequest::Attribute>(code);
            setAttribute(attribute, inner_->attribute(attribute));
        }
        for (const QByteArray& name : rawHeaderList()) {
            if (!inner_->hasRawHeader(name)) {
                setRawHeader(name, QByteArray());
            }
        }
        for (const RawHeaderPair& header : inner_->rawHeaderPairs()) {
            setRawHeader(header.first, header.second);
        }
    }

    QString ErrorText() const {
        if (inner_->property(cdrc::net::kReplyTooLargeProperty).toBool()) {
            return QCoreApplication::translate("QmlNetwork", "Load stopped: the reply is larger than %1 bytes")
                .arg(kMaxLoadBytes);
        }
        return inner_->errorString();
    }

    QPointer<QNetworkReply> inner_;
};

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
        // Connected first, so that whatever ends the reply is passed on.
        auto* load = new LoadReply(reply, this);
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
        return load;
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
