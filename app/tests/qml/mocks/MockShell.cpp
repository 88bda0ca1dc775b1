/*
 * Holds the mock behaviour that needs more than a recorded call: issuing sign-in states, falling
 * back to default settings and switching the language.
 */
#include "MockShell.h"

#include <QCoreApplication>
#include <QUrl>
#include <QUrlQuery>

namespace {

const QVariantMap& appConfigDefaults() {
    static const QVariantMap defaults{
        {QStringLiteral("apiBaseUrl"), QStringLiteral("http://127.0.0.1:9/api")},
        {QStringLiteral("walletUrl"), QStringLiteral("http://127.0.0.1:9/wallet")},
        {QStringLiteral("userCenterUrl"), QStringLiteral("http://127.0.0.1:9/account")},
        {QStringLiteral("vendorUrl"), QStringLiteral("http://127.0.0.1:9/")},
        {QStringLiteral("helpDocsUrl"), QStringLiteral("http://127.0.0.1:9/docs")},
    };
    return defaults;
}

}  // namespace

QString MockCasdoorHelper::getSigninUrl() {
    record(QStringLiteral("getSigninUrl"));
    stateValue_ = QStringLiteral("state-%1").arg(++issuedStates_);
    QUrl url(signinUrl_);
    QUrlQuery query(url);
    // A state already in `signinUrl` is dropped, so "?a=1&state=x" becomes "?a=1&state=state-1" on
    // the first call.
    query.removeAllQueryItems(QStringLiteral("state"));
    query.addQueryItem(QStringLiteral("state"), stateValue_);
    url.setQuery(query);
    return url.toString();
}

QString MockAppConfig::text(const QString& key) const {
    // Presence decides, so a value set to "" hides the default; a key in neither map gives an
    // empty string.
    return values_.contains(key) ? values_.value(key).toString() : appConfigDefaults().value(key).toString();
}

MockLanguageManager::MockLanguageManager(QQmlEngine* engine, QObject* parent) : CallRecorder(parent), engine_(engine) {}

MockLanguageManager::~MockLanguageManager() = default;

void MockLanguageManager::switchLanguage(const QString& languageCode) {
    record(QStringLiteral("switchLanguage"), {languageCode});
    // Codes other than "zh_cn" fall back: "fr" becomes "en".
    currentLanguage_ = languageCode == QLatin1String("zh_cn") ? languageCode : QStringLiteral("en");
    loader_.loadLanguage(currentLanguage_);
    // After loading and before the signal, so handlers already see the new texts.
    if (engine_) engine_->retranslate();
    emit languageChanged(currentLanguage_);
}
