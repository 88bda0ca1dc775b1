/*
 * Hands the process's server profile, some fixed constants and two build settings to QML as
 * strings. The object keeps no values of its own: the profile getters ask AppCfg::currentProfile()
 * on each call, which does not change while the process runs. selectServer() therefore only stores
 * the new choice and asks for a restart, and the getters go on giving the old server's values
 * until then.
 */
#include "shell/AppConfig.h"

#include "shell/AppCfg.h"
#include "shell/AppConstants.h"

#include <QCoreApplication>

namespace {

QString latin1(const char* text) { return QString::fromLatin1(text); }

}  // namespace

AppConfig::AppConfig(QObject* parent) : QObject(parent) {}

QString AppConfig::apiBaseUrl() const { return latin1(AppCfg::currentProfile().apiBaseUrl); }

QString AppConfig::soketiWsHost() const { return latin1(AppCfg::currentProfile().soketiWsHost); }

// The macro has to expand to a plain string literal, as QStringLiteral takes nothing else.
QString AppConfig::soketiAppKey() const { return QStringLiteral(CINDREL_SOKETI_APP_KEY); }

QString AppConfig::casdoorEndpoint() const { return latin1(AppCfg::currentProfile().casdoorEndpoint); }

QString AppConfig::casdoorClientId() const { return latin1(AppCfg::currentProfile().casdoorClientId); }

QString AppConfig::casdoorRedirectUri() const { return latin1(AppCfg::currentProfile().casdoorRedirectUri); }

QString AppConfig::websiteUrl() const { return latin1(AppCfg::currentProfile().websiteUrl); }

QString AppConfig::walletUrl() const { return latin1(AppCfg::currentProfile().walletUrl); }

QString AppConfig::userCenterUrl() const { return latin1(AppCfg::currentProfile().userCenterUrl); }

QString AppConfig::vendorUrl() const { return QString::fromLatin1(AppConstants::kVendorUrl); }

// Read as UTF-8, unlike the addresses, because the name has characters outside Latin-1.
QString AppConfig::vendorCompanyName() const { return QString::fromUtf8(AppConstants::kVendorCompanyName); }

QString AppConfig::helpDocsUrl() const { return QString::fromLatin1(AppConstants::kHelpDocsUrl); }

QString AppConfig::customerServiceUrl() const { return QString::fromLatin1(AppConstants::kCustomerServiceUrl); }

QString AppConfig::customerServiceToken() const { return QStringLiteral(CINDREL_CUSTOMER_SERVICE_TOKEN); }

QString AppConfig::transferSignalUrl() const { return latin1(AppCfg::currentProfile().transferSignalUrl); }

bool AppConfig::isTestEnv() const { return AppCfg::currentProfile().isTest; }

QString AppConfig::currentServerId() const { return latin1(AppCfg::currentProfile().id); }

// An empty string tells QML that the address belongs to no known server.
QString AppConfig::serverIdForBaseUrl(const QString& url) const {
    const AppCfg::ServerProfile* profile = AppCfg::profileForBaseUrl(url);
    return profile == nullptr ? QString() : latin1(profile->id);
}

bool AppConfig::startedAfterServerSwitch() const {
    return QCoreApplication::arguments().contains(QLatin1String(AppConstants::kServerSwitchedArgument));
}

void AppConfig::selectServer(const QString& serverId) {
    if (serverId == currentServerId()) {
        return;
    }
    // Stored before the signal, so that a restart triggered directly by a connected slot already
    // finds the new id in server.ini.
    AppCfg::writeServerProfile(serverId);
    emit restartRequested();
}
