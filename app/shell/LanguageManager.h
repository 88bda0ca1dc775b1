#pragma once

// The interface language, English ("en") or simplified Chinese ("zh_cn"):
// loads the matching catalogues, installs the hook through which the core's
// notifications get their localized text, remembers the user's choice under
// "app/language" of the default settings store and tells QML when it changes.
// Beside its own catalogues it loads Qt's for the language (the texts Qt
// draws itself: standard buttons, file chooser), from Qt's translations
// folder, and makes the language's locale the process's default, so that
// dates and numbers take the language's forms (see localeFor). A text the
// program's C++ side handed to the interface in one language can be asked
// for in the language now current (inCurrentLanguage).

#include "shell/TranslationMemory.h"

#include <QLocale>
#include <QObject>
#include <QString>
#include <QTranslator>

#include <optional>

class LanguageManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentLanguage READ currentLanguage NOTIFY languageChanged)
    Q_PROPERTY(bool languageLocked READ languageLocked CONSTANT)

public:
    // Catalogues are read from the program's resources.
    explicit LanguageManager(QObject* parent = nullptr);
    // Catalogues are read from `catalogueFolder` (ending in "/").
    LanguageManager(const QString& catalogueFolder, QObject* parent);
    ~LanguageManager() override;

    QString currentLanguage() const { return currentLanguage_; }
    bool languageLocked() const { return false; }

    Q_INVOKABLE void switchLanguage(const QString& languageCode);

    // A text handed over while another language was current (a notice, a
    // dialog's error kept on screen), as the language now current tells it:
    // a text the catalogues were asked for (in `context`, the class or QML
    // file that told it, or in any when empty) is told again, the values
    // filled into it kept; any other text is returned as it is.
    Q_INVOKABLE QString inCurrentLanguage(const QString& text, const QString& context = QString()) const;

    // The font family name the interface asks for so that `family` draws
    // as in a start in the current language (FontLanguage.h); `family`
    // itself before the first load.
    Q_INVOKABLE QString fontFamily(const QString& family) const;

    // Installs the notification hook and loads the stored language, or the
    // one the system locale suggests when none (or an unknown one) is stored.
    void applyInitialLanguage();
    void applyInitialLanguage(const QLocale& systemLocale);
    void loadLanguage(const QString& languageCode);
    static void installNotificationTranslator();

    // "zh_cn" for any Chinese locale, "en" for every other language.
    static QString languageForLocale(const QLocale& locale);
    // The date and number forms of a language: the system's own when the
    // system's locale is of that language (a British English or a Taiwanese
    // Chinese system keeps its forms), else the language's main ones
    // (en_US, zh_CN). The same at a start and after a switch.
    static QLocale localeFor(const QString& languageCode, const QLocale& systemLocale);

    static constexpr char kSettingKey[] = "app/language";
    // Qt's catalogue loaded beside the program's: the texts of Qt's own
    // dialogs and standard buttons.
    static constexpr char kQtCatalogue[] = "qtbase";

signals:
    void languageChanged(const QString& languageCode);

private:
    QString cataloguePath(const char* kind, const QString& languageCode) const;
    void removeTranslators();
    bool loadQtCatalogue(const QString& languageCode);

    QTranslator notificationTranslator_;
    QTranslator interfaceTranslator_;
    QTranslator qtTranslator_;
    // Installed last, so that Qt asks it first.
    TranslationMemory memory_;
    QString currentLanguage_;
    const QString catalogueFolder_;
    QLocale systemLocale_ = QLocale::system();
    // The default locale before the first load, given back with the object.
    std::optional<QLocale> defaultLocaleBefore_;
};
