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
    // Asks the REST server at `apiBaseUrl`.
    ArrearsManager(const QString& apiBaseUrl, QObject* parent);

    Q_INVOKABLE void getArrearsOverview(const QString& token);

    static constexpr std::chrono::milliseconds kTransferTimeout{15000};

signals:
    void arrearsOverviewFetched(const QVariantMap& result);
    void arrearsOverviewFetchFailed(const QString& error);

private:
    void onReplyFinished(QNetworkReply* reply);

    QString apiBaseUrl_;
    QNetworkAccessManager* network_;
};
