/*
 * Switches the interface language by exchanging the translators installed in the application,
 * together with the default locale. Both the start and a later switch go through loadLanguage,
 * which takes out the old translators, installs the new ones in a fixed order, sets the locale and
 * only then emits the signal. The start picks the language from the settings or the system locale,
 * while a switch also writes the choice back. The current language stays empty until the first
 * load, and several methods use that as their sign that nothing is loaded yet.
 */
#include "shell/LanguageManager.h"
#include "shell/FontLanguage.h"
#include "shell/PrivateSettings.h"

#include "cdrc/Notification.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QSettings>

namespace {

// These codes serve as the stored setting's value and as the ending of catalogue file names, so
// changing one orphans stored choices and needs renamed catalogues.
const QString kEnglish = QStringLiteral("en");
const QString kChinese = QStringLiteral("zh_cn");

bool isKnownLanguage(const QString& code) { return code == kEnglish || code == kChinese; }

// Texts of Qt Quick's own file chooser (the file and folder dialogs the
// interface opens) under their context there, "FileDialog": Qt's catalogues
// do not carry them, so the interface catalogue does.
[[maybe_unused]] constexpr const char* kQtQuickFileDialogTexts[] = {
    QT_TRANSLATE_NOOP("FileDialog", "File name"),
    QT_TRANSLATE_NOOP("FileDialog", "Filter"),
};

}  // namespace

LanguageManager::LanguageManager(QObject* parent) : LanguageManager(QStringLiteral(":/translations/"), parent) {}

LanguageManager::LanguageManager(const QString& catalogueFolder, QObject* parent)
    : QObject(parent), catalogueFolder_(catalogueFolder) {}

LanguageManager::~LanguageManager() {
    removeTranslators();
    // Empty when no language was ever loaded; the default locale was then never replaced and is
    // left alone.
    if (defaultLocaleBefore_) {
        QLocale::setDefault(*defaultLocaleBefore_);
    }
}

// Removing a translator that is not installed does nothing, so this also works after a load that
// found only some catalogues.
void LanguageManager::removeTranslators() {
    QCoreApplication::removeTranslator(&notificationTranslator_);
    QCoreApplication::removeTranslator(&interfaceTranslator_);
    QCoreApplication::removeTranslator(&qtTranslator_);
    QCoreApplication::removeTranslator(&memory_);
}

// Qt names its catalogues by locale ("qtbase_zh_CN.qm"); a missing one leaves
// Qt's English texts and is only logged.
bool LanguageManager::loadQtCatalogue(const QString& languageCode) {
    QString localeName = languageCode;  // "zh_cn" -> "zh_CN"
    const qsizetype separator = localeName.indexOf(QLatin1Char('_'));
    if (separator >= 0) {
        localeName = localeName.left(separator + 1) + localeName.mid(separator + 1).toUpper();
    }
    const QString path = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QLatin1Char('/') +
                         QLatin1String(kQtCatalogue) + QLatin1Char('_') + localeName + QStringLiteral(".qm");
    // Loading discards what the translator held before, so one object serves one language after
    // another.
    if (qtTranslator_.load(path)) {
        QCoreApplication::installTranslator(&qtTranslator_);
        qInfo() << "[LanguageManager] Loaded Qt translation:" << path;
        return true;
    }
    qWarning() << "[LanguageManager] Qt translation file not found:" << path;
    return false;
}

void LanguageManager::installNotificationTranslator() {
    // The hook captures nothing and looks the text up at each call, so it follows later switches
    // without being set again. A text no translator knows comes back unchanged.
    cdrc::Notification::SetTranslator(
        [](const QString& text) { return QCoreApplication::translate("Notification", text.toUtf8().constData()); });
}

QString LanguageManager::languageForLocale(const QLocale& locale) {
    // Script and territory are not looked at: zh_TW gives "zh_cn" as zh_CN does, and de_DE gives
    // "en".
    return locale.language() == QLocale::Chinese ? kChinese : kEnglish;
}

void LanguageManager::applyInitialLanguage() { applyInitialLanguage(QLocale::system()); }

QLocale LanguageManager::localeFor(const QString& languageCode, const QLocale& systemLocale) {
    // Any code other than "zh_cn" counts as English here. On a de_DE system "en" gives en_US and
    // "zh_cn" gives zh_CN.
    const bool chinese = languageCode == kChinese;
    if (systemLocale.language() == (chinese ? QLocale::Chinese : QLocale::English)) {
        return systemLocale;
    }
    return chinese ? QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China)
                   : QLocale(QLocale::English, QLocale::UnitedStates);
}

void LanguageManager::applyInitialLanguage(const QLocale& systemLocale) {
    // Set before the load below, which derives the default locale from it; fontFamily reads it
    // later too.
    systemLocale_ = systemLocale;
    installNotificationTranslator();
    const QString stored = QSettings().value(QLatin1String(kSettingKey)).toString();
    // The derived default is not stored: only the user's own choice is.
    loadLanguage(isKnownLanguage(stored) ? stored : languageForLocale(systemLocale));
}

// With the resource folder, "qml" and "zh_cn" give ":/translations/qml_zh_cn.qm". No separator is
// added after the folder, hence the "/" it must end in.
QString LanguageManager::cataloguePath(const char* kind, const QString& languageCode) const {
    return catalogueFolder_ + QLatin1String(kind) + QLatin1Char('_') + languageCode + QStringLiteral(".qm");
}

void LanguageManager::loadLanguage(const QString& languageCode) {
    if (!currentLanguage_.isEmpty()) {
        removeTranslators();
    }
    // Qt asks the translator installed last first. Installing Qt's, the notifications' and then
    // the interface's therefore means asking in the reverse order, and the list is built to match:
    // notifications appended, interface prepended, Qt's appended at the end.
    QList<const QTranslator*> catalogues;
    // English loads no catalogue: the source texts show as they are, and the list handed to
    // memory_ stays empty.
    if (languageCode != kEnglish) {
        // First, so that the program's catalogues, installed after them, are
        // asked first.
        const bool qtWords = loadQtCatalogue(languageCode);
        const QString notifications = cataloguePath("notification", languageCode);
        if (notificationTranslator_.load(notifications)) {
            QCoreApplication::installTranslator(&notificationTranslator_);
            catalogues << &notificationTranslator_;
            qInfo() << "[LanguageManager] Loaded translation:" << notifications;
        } else {
            // A missing catalogue does not stop the load: the language still becomes current, and
            // the texts concerned show in their source form.
            qWarning() << "[LanguageManager] Translation file not found:" << notifications
                       << "- falling back to default text";
        }
        const QString interface = cataloguePath("qml", languageCode);
        if (interfaceTranslator_.load(interface)) {
            QCoreApplication::installTranslator(&interfaceTranslator_);
            catalogues.prepend(&interfaceTranslator_);
            qInfo() << "[LanguageManager] Loaded QML translation:" << interface;
        } else {
            qWarning() << "[LanguageManager] QML translation file not found:" << interface;
        }
        // Qt's own words (a network error's) are told again too.
        if (qtWords) {
            catalogues << &qtTranslator_;
        }
    }
    // Last, so that it is asked first, and with the catalogues in the order
    // Qt asks them.
    memory_.setCatalogues(catalogues);
    // Qt does not check for duplicates when installing, so this keeps memory_ from standing in its
    // list twice.
    QCoreApplication::removeTranslator(&memory_);
    QCoreApplication::installTranslator(&memory_);
    // Before the change is announced: what is remade for it reads the new forms.
    if (!defaultLocaleBefore_) {
        // Taken at the first load only, before setDefault below; at a later one it would pick up a
        // locale set here.
        defaultLocaleBefore_ = QLocale();
    }
    QLocale::setDefault(localeFor(languageCode, systemLocale_));
    // Set before the signal, so that a handler reading currentLanguage or fontFamily already gets
    // the new language.
    currentLanguage_ = languageCode;
    emit languageChanged(languageCode);
}

QString LanguageManager::inCurrentLanguage(const QString& text, const QString& context) const {
    return memory_.inCurrentLanguage(text, context);
}

QString LanguageManager::fontFamily(const QString& family) const {
    if (currentLanguage_.isEmpty()) {
        return family;
    }
    // The same locale that loadLanguage made the default, so fonts and number forms follow one
    // choice.
    return FontLanguage::familyFor(family, localeFor(currentLanguage_, systemLocale_));
}

void LanguageManager::switchLanguage(const QString& languageCode) {
    // Either case ends without a load, a signal or a write to the settings. loadLanguage makes no
    // such check, so codes from QML are filtered here.
    if (!isKnownLanguage(languageCode) || languageCode == currentLanguage_) {
        return;
    }
    loadLanguage(languageCode);
    QSettings settings;
    PrivateSettings::prepare(settings.fileName());
    settings.setValue(QLatin1String(kSettingKey), languageCode);
}
