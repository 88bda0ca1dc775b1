#include "shell/LanguageManager.h"
#include "shell/PrivateSettings.h"

#include "cdrc/Notification.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSettings>

namespace {

const QString kEnglish = QStringLiteral("en");
const QString kChinese = QStringLiteral("zh_cn");

bool isKnownLanguage(const QString& code) { return code == kEnglish || code == kChinese; }

}  // namespace

LanguageManager::LanguageManager(QObject* parent) : LanguageManager(QStringLiteral(":/translations/"), parent) {}

LanguageManager::LanguageManager(const QString& catalogueFolder, QObject* parent)
    : QObject(parent), catalogueFolder_(catalogueFolder) {}

LanguageManager::~LanguageManager() {
    QCoreApplication::removeTranslator(&notificationTranslator_);
    QCoreApplication::removeTranslator(&interfaceTranslator_);
}

void LanguageManager::installNotificationTranslator() {
    cdrc::Notification::SetTranslator(
        [](const QString& text) { return QCoreApplication::translate("Notification", text.toUtf8().constData()); });
}

QString LanguageManager::languageForLocale(const QLocale& locale) {
    return locale.language() == QLocale::Chinese ? kChinese : kEnglish;
}

void LanguageManager::applyInitialLanguage() { applyInitialLanguage(QLocale::system()); }

void LanguageManager::applyInitialLanguage(const QLocale& systemLocale) {
    installNotificationTranslator();
    const QString stored = QSettings().value(QLatin1String(kSettingKey)).toString();
    // The derived default is not stored: only the user's own choice is.
    loadLanguage(isKnownLanguage(stored) ? stored : languageForLocale(systemLocale));
}

QString LanguageManager::cataloguePath(const char* kind, const QString& languageCode) const {
    return catalogueFolder_ + QLatin1String(kind) + QLatin1Char('_') + languageCode + QStringLiteral(".qm");
}

void LanguageManager::loadLanguage(const QString& languageCode) {
    if (!currentLanguage_.isEmpty()) {
        QCoreApplication::removeTranslator(&notificationTranslator_);
        QCoreApplication::removeTranslator(&interfaceTranslator_);
    }
    if (languageCode != kEnglish) {
        const QString notifications = cataloguePath("notification", languageCode);
        if (notificationTranslator_.load(notifications)) {
            QCoreApplication::installTranslator(&notificationTranslator_);
            qInfo() << "[LanguageManager] Loaded translation:" << notifications;
        } else {
            qWarning() << "[LanguageManager] Translation file not found:" << notifications
                       << "- falling back to default text";
        }
        const QString interface = cataloguePath("qml", languageCode);
        if (interfaceTranslator_.load(interface)) {
            QCoreApplication::installTranslator(&interfaceTranslator_);
            qInfo() << "[LanguageManager] Loaded QML translation:" << interface;
        } else {
            qWarning() << "[LanguageManager] QML translation file not found:" << interface;
        }
    }
    currentLanguage_ = languageCode;
    emit languageChanged(languageCode);
}

void LanguageManager::switchLanguage(const QString& languageCode) {
    if (!isKnownLanguage(languageCode) || languageCode == currentLanguage_) {
        return;
    }
    loadLanguage(languageCode);
    QSettings settings;
    PrivateSettings::prepare(settings.fileName());
    settings.setValue(QLatin1String(kSettingKey), languageCode);
}
