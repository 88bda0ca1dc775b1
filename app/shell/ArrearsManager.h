#pragma once

// The signed-in account's billing status as the service's REST server reports
// it: in arrears, paused, the amount owed. No state between calls; every call
// sends its own request and is answered when its reply arrives.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;

class ArrearsManager : public QObject {
    Q_OBJECT

public:
    // Asks the REST server of the current server profile.
    explicit ArrearsManager(QObject* parent = nullptr);
    // Asks the REST server at `apiBaseUrl`; a reply that has not ended within
    // `transferTimeout` is given up.
    ArrearsManager(const QString& apiBaseUrl, QObject* parent,
                   std::chrono::milliseconds transferTimeout = kTransferTimeout);

    static constexpr std::chrono::milliseconds kTransferTimeout{15000};

    Q_INVOKABLE void getArrearsOverview(const QString& token);

signals:
    void arrearsOverviewFetched(const QVariantMap& result);
    void arrearsOverviewFetchFailed(const QString& error);

private:
    void onReplyFinished(QNetworkReply* reply);

    QString apiBaseUrl_;
    std::chrono::milliseconds transferTimeout_;
    QNetworkAccessManager* network_;
};
