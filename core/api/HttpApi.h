#pragma once

#include "cdrc/ActiveNotify.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>

#include <chrono>

class QNetworkReply;
class UserConfigInterface;

namespace cdrc {

// One end-point of the service's REST server. MakeApiCall posts a JSON body;
// the outcome comes back as ReceiveValidData (the reply's root object, when
// the server accepted the request) or ErrorOccurred, and in both cases
// Finished afterwards, exactly once per call.
//
// The object, its replies and every connection live on one thread; call
// MakeApiCall on the thread the object lives on.
class HttpApi : public ActiveNotify {
    Q_OBJECT

public:
    // A request that makes no progress for this long ends as a network error.
    static constexpr int kDefaultTransferTimeoutMs = 60000;
    // A request that has not ended this long after it was sent, however its
    // reply trickles, ends as the same network error.
    static constexpr std::chrono::milliseconds kDeadline{60000};

    // Stores the three values and sends nothing. `userConfig` is not owned;
    // it is asked for the access token on every call.
    HttpApi(const QString& serverUrl, const QString& endpoint, UserConfigInterface* userConfig,
            QObject* parent = nullptr);
    // Abandons a request still running: no signal follows.
    ~HttpApi() override;

    // Checks the server URL and posts the body as compact JSON.
    virtual void MakeApiCall(const QJsonObject& payload);
    // Evaluates a finished reply; connected to the reply's finished signal.
    virtual void HandleReply(QNetworkReply* reply);

    const QString& ServerUrl() const { return serverUrl_; }
    const QString& Endpoint() const { return endpoint_; }

    // Time without progress after which a request is given up (for requests
    // made afterwards); 0 turns the limit off. kDeadline holds regardless.
    void SetTransferTimeout(int milliseconds) { transferTimeoutMs_ = milliseconds; }
    int TransferTimeout() const { return transferTimeoutMs_; }

signals:
    void ReceiveValidData(const QJsonObject& root);
    void Finished();

protected:
    UserConfigInterface* UserConfig() const { return userConfig_; }

private:
    void EvaluateReply(QNetworkReply* reply);

    QString serverUrl_;
    QString endpoint_;
    UserConfigInterface* userConfig_;
    int transferTimeoutMs_ = kDefaultTransferTimeoutMs;
    QList<QPointer<QNetworkReply>> pending_;  // replies still running, abandoned on destruction
};

}  // namespace cdrc
