/*
 * Chooses the server addresses the process works with. chosenProfile() runs once: it reads the
 * test overrides from the environment and the profile id from server.ini, copies the matching
 * built-in profile and points single fields of that copy at the override texts. currentProfile(),
 * activeTestOverrides() and updateSourceUrl() all answer from that one result, so a later
 * writeServerProfile() shows only in the next process. profileForBaseUrl() goes the other way,
 * from an address to a built-in profile.
 */
#include "shell/AppCfg.h"
#include "shell/PrivateSettings.h"

#include "cdrc/LoopbackAddress.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

namespace AppCfg {

const ServerProfile PROD_PROFILE = {
    "prod",
    false,
    "https://api.cindrel.torvane.com",
    "wss://api.cindrel.torvane.com",
    "https://sso.torvane.com",
    "eebdce5898c74548060d",
    "https://account.torvane.com/callback/",
    "https://cindrel.torvane.com",
    "https://cindrel.torvane.com/wallet",
    "https://www.torvane.com/userCenter/userInfo",
    "https://kms.cindrel.torvane.com",
    "https://signal.cindrel.torvane.com",
};

const ServerProfile TEST_PROFILE = {
    "test",
    true,
    "https://test-api.cindrel.torvane.com",
    "ws://203.0.113.10:6001",
    "https://test-sso.torvane.com",
    "8ed4f27f34105a5ec145",
    "https://test-account.torvane.com/callback/",
    "https://test-api.cindrel.torvane.com",
    "https://test-api.cindrel.torvane.com/wallet",
    "https://test-www.torvane.com/userCenter/userInfo",
    "https://test-kms.cindrel.torvane.com",
    "https://signal.cindrel.torvane.com",
};

namespace {

// The profile of the process and the override texts its fields may point to.
struct ChosenProfile {
    // The profile's pointers may lead into these byte arrays, so they must not be changed or freed
    // once the profile is set up.
    TestOverrides overrides;
    ServerProfile profile;
};

// Takes one variable into `target` when it holds a loopback address. An unset or blank variable
// leaves no trace; a refused one is noted by name only, without its value, and the built-in
// address stays in force.
void takeOverride(const char* variable, QByteArray& target, TestOverrides& overrides) {
    if (!qEnvironmentVariableIsSet(variable)) {
        return;
    }
    const QString value = qEnvironmentVariable(variable).trimmed();
    if (value.isEmpty()) {
        return;
    }
    if (!cdrc::IsLoopbackServiceAddress(value)) {
        overrides.rejected << QString::fromLatin1(variable);
        return;
    }
    target = value.toLatin1();
    // A DSN's user part is its key: it never reaches the log.
    QUrl shown(value);
    shown.setUserInfo(QString());
    overrides.applied << QStringLiteral("%1=%2").arg(QString::fromLatin1(variable), shown.toString());
}

// The result points into `value` or at the built-in constant, so `value` has to outlive every use
// of it.
const char* overridden(const QByteArray& value, const char* builtIn) {
    return value.isEmpty() ? builtIn : value.constData();
}

const ChosenProfile& chosenProfile() {
    // Built once, never freed: fields of the profile point into the overrides.
    static const ChosenProfile* const chosen = [] {
        // The profile is copied here, so the assignments below leave PROD_PROFILE and TEST_PROFILE
        // as they are. updateSourceUrl and reportDsn have no field in the profile and are read
        // from the overrides instead.
        auto* made = new ChosenProfile{readTestOverrides(), profileFromServerIni(serverIniPath())};
        const TestOverrides& o = made->overrides;
        ServerProfile& p = made->profile;
        p.apiBaseUrl = overridden(o.apiBaseUrl, p.apiBaseUrl);
        p.soketiWsHost = overridden(o.soketiWsHost, p.soketiWsHost);
        p.casdoorEndpoint = overridden(o.casdoorEndpoint, p.casdoorEndpoint);
        p.casdoorRedirectUri = overridden(o.casdoorRedirectUri, p.casdoorRedirectUri);
        p.kmsUrl = overridden(o.kmsUrl, p.kmsUrl);
        p.transferSignalUrl = overridden(o.transferSignalUrl, p.transferSignalUrl);
        return made;
    }();
    return *chosen;
}

}  // namespace

const ServerProfile& currentProfile() { return chosenProfile().profile; }

QString serverIniPath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QStringLiteral("server.ini"));
}

const ServerProfile& profileFromServerIni(const QString& iniPath) {
    const QSettings settings(iniPath, QSettings::IniFormat);
    const QString id = settings.value(QStringLiteral("server/profile")).toString().trimmed();
    return id == QLatin1String(TEST_PROFILE.id) ? TEST_PROFILE : PROD_PROFILE;
}

// The three texts are hashed one after the other without a separator, and the 32-byte digest gives
// 64 hex digits. Changing one of these addresses, in a constant or by an override, changes the
// name and so leads to another data root; the other fields, kmsUrl for example, have no influence.
QString profileDataRootName(const ServerProfile& profile) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(profile.apiBaseUrl));
    hash.addData(QByteArrayView(profile.soketiWsHost));
    hash.addData(QByteArrayView(profile.casdoorEndpoint));
    return QString::fromLatin1(hash.result().toHex());
}

QString profileDataRootName() { return profileDataRootName(currentProfile()); }

void writeServerProfile(const QString& serverId) {
    PrivateSettings::prepare(serverIniPath());
    // The value is written to the file at the latest when this local object is destroyed, so
    // before the function returns to its caller.
    QSettings settings(serverIniPath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("server/profile"), serverId);
}

namespace {

QString normalisedBaseUrl(const QString& url) {
    QString text = url.trimmed();
    while (text.endsWith(QLatin1Char('/'))) {
        text.chop(1);
    }
    if (!text.isEmpty() && !text.contains(QLatin1String("://"))) {
        text.prepend(QLatin1String("https://"));
    }
    return text;
}

}  // namespace

const ServerProfile* profileForBaseUrl(const QString& url) {
    const QString text = normalisedBaseUrl(url);
    if (text.isEmpty()) {
        return nullptr;
    }
    for (const ServerProfile* profile : {&PROD_PROFILE, &TEST_PROFILE}) {
        if (text.compare(QLatin1String(profile->apiBaseUrl), Qt::CaseInsensitive) == 0) {
            return profile;
        }
    }
    // With a test override the chosen profile's REST address is the local
    // one, which the window offers in its address dialog.
    const ChosenProfile& chosen = chosenProfile();
    if (!chosen.overrides.apiBaseUrl.isEmpty() &&
        text.compare(normalisedBaseUrl(QString::fromLatin1(chosen.overrides.apiBaseUrl)), Qt::CaseInsensitive) == 0) {
        // Returns the built-in profile, not the copy with overrides: the id fits, but its
        // apiBaseUrl differs from the address asked for.
        return chosen.profile.isTest ? &TEST_PROFILE : &PROD_PROFILE;
    }
    return nullptr;
}

QString updateSourceUrl() {
    const ChosenProfile& chosen = chosenProfile();
    // The fallback is the profile's address after overrides, so CINDREL_TEST_API_URL moves the
    // update source too unless CINDREL_TEST_UPDATE_URL is taken.
    return QString::fromLatin1(overridden(chosen.overrides.updateSourceUrl, chosen.profile.apiBaseUrl));
}

TestOverrides readTestOverrides() {
    TestOverrides overrides;
    // The switch must be exactly "1"; otherwise the other variables are not even looked at and
    // both lists stay empty.
    if (qEnvironmentVariable("CINDREL_TEST_SERVICES") != QLatin1String("1")) {
        return overrides;
    }
    takeOverride("CINDREL_TEST_API_URL", overrides.apiBaseUrl, overrides);
    takeOverride("CINDREL_TEST_WS_URL", overrides.soketiWsHost, overrides);
    takeOverride("CINDREL_TEST_SSO_URL", overrides.casdoorEndpoint, overrides);
    takeOverride("CINDREL_TEST_SSO_REDIRECT_URI", overrides.casdoorRedirectUri, overrides);
    takeOverride("CINDREL_TEST_KMS_URL", overrides.kmsUrl, overrides);
    takeOverride("CINDREL_TEST_TRANSFER_SIGNAL_URL", overrides.transferSignalUrl, overrides);
    takeOverride("CINDREL_TEST_UPDATE_URL", overrides.updateSourceUrl, overrides);
    takeOverride("CINDREL_TEST_REPORT_DSN", overrides.reportDsn, overrides);
    return overrides;
}

const TestOverrides& activeTestOverrides() { return chosenProfile().overrides; }

}  // namespace AppCfg
