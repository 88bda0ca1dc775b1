#pragma once

// The server profile's values and a few interface constants for QML, and the
// switch to another server (which restarts the program).

#include <QObject>
#include <QString>

class AppConfig : public QObject {
    Q_OBJECT

public:
    explicit AppConfig(QObject* parent = nullptr);

signals:
    // The server choice was stored; the program restarts to take it up.
    void restartRequested();

public:
    Q_INVOKABLE QString apiBaseUrl() const;
    Q_INVOKABLE QString soketiWsHost() const;
    Q_INVOKABLE QString soketiAppKey() const;
    Q_INVOKABLE QString casdoorEndpoint() const;
    Q_INVOKABLE QString casdoorClientId() const;
    Q_INVOKABLE QString casdoorRedirectUri() const;
    Q_INVOKABLE QString websiteUrl() const;
    Q_INVOKABLE QString walletUrl() const;
    Q_INVOKABLE QString userCenterUrl() const;
    Q_INVOKABLE QString vendorUrl() const;
    Q_INVOKABLE QString vendorCompanyName() const;
    Q_INVOKABLE QString helpDocsUrl() const;
    Q_INVOKABLE QString customerServiceUrl() const;
    Q_INVOKABLE QString customerServiceToken() const;
    Q_INVOKABLE QString transferSignalUrl() const;
    Q_INVOKABLE bool isTestEnv() const;
    Q_INVOKABLE QString currentServerId() const;
    Q_INVOKABLE QString serverIdForBaseUrl(const QString& url) const;
    Q_INVOKABLE bool startedAfterServerSwitch() const;
    // Stores another server's id and requests the restart; the id in force
    // changes nothing.
    Q_INVOKABLE void selectServer(const QString& serverId);
    Q_INVOKABLE int securityDomainPageSize() const { return 5; }
    Q_INVOKABLE int visibleUsersPageSize() const { return 5; }
    Q_INVOKABLE int messageCenterPageSize() const { return 10; }
    Q_INVOKABLE int detailDialogMaxWidth() const { return 900; }
    Q_INVOKABLE int detailDialogMaxHeight() const { return 700; }
    Q_INVOKABLE int detailCacheMaxSize() const { return 50; }
    Q_INVOKABLE int detailCacheTtlSeconds() const { return 300; }
};
