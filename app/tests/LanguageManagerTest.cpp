/*
 * Checks that a language choice, taken from the stored setting or from a locale, reaches the
 * texts, notifications, logs and number forms a user sees. A typical test writes the setting,
 * builds a LanguageManager, applies an initial language, switches, and compares the resulting
 * texts with literal English and Chinese ones. The catalogues, the default QLocale and the
 * notification translator belong to the process, not to a test. Order and scope therefore matter:
 * the setting has to be written before the initial language is applied, and several tests end a
 * manager's scope on purpose to see its effects go.
 */
#include "shell/LanguageManager.h"

#include "shell/CasdoorHelper.h"

#include "QtLogCapture.h"

#include "cdrc/Notification.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLibraryInfo>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <optional>

using cdrc::Notification;
using cdrc::testsupport::TempDir;

namespace {

// Asks the translators installed at the moment of the call. With no match Qt returns the source
// text itself, so an English result means that no catalogue supplied this text.
QString Tr(const char* context, const char* source) { return QCoreApplication::translate(context, source); }

// Builds a new notification on each call, so the result shows the language current at that moment.
// In English the three parameters give "API /api/domain/list resultCode is 500, due to busy."
QString FailedResultCodeText() {
    const Notification notification(Notification::kFailedResultCode, Notification::kError,
                                    {{QStringLiteral("api"), QStringLiteral("/api/domain/list")},
                                     {QStringLiteral("result_code"), 500},
                                     {QStringLiteral("reason"), QStringLiteral("busy")}});
    return notification.Localized();
}

// Every case runs against a default settings store of its own.
class LanguageManagerTest : public ::testing::Test {
protected:
    // A default-constructed QSettings finds its file from the format, the path and the two
    // application names. They are set here, before a test creates such an object, because setPath
    // does not affect objects that already exist.
    void SetUp() override {
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir_.path());
        QCoreApplication::setOrganizationName(QStringLiteral("Torvane"));
        QCoreApplication::setApplicationName(QStringLiteral("cindrel-client"));
    }
    // The translator is set on the Notification class rather than on an object, so without this
    // reset it would carry over into the next test.
    void TearDown() override { Notification::SetTranslator({}); }

    // Returns nullopt when the key is absent, which keeps "nothing was stored" apart from a stored
    // empty string.
    static std::optional<QString> StoredLanguage() {
        const QSettings settings;
        if (!settings.contains(QLatin1String(LanguageManager::kSettingKey))) {
            return std::nullopt;
        }
        return settings.value(QLatin1String(LanguageManager::kSettingKey)).toString();
    }
    // Passing nullopt removes the key, so a test can return to the state of a first start.
    // QSettings objects on the same file within one process share their data, so a later reader
    // sees the change at once.
    static void Store(const std::optional<QString>& value) {
        QSettings settings;
        if (value) {
            settings.setValue(QLatin1String(LanguageManager::kSettingKey), *value);
        } else {
            settings.remove(QLatin1String(LanguageManager::kSettingKey));
        }
    }

    // GoogleTest builds a new fixture object for each test, so settings written by one test are
    // not found by the next.
    TempDir settingsDir_;
};

// An accepted stored value decides first, and the locale counts only without one. For example "EN"
// is not an accepted spelling, so with a mainland Chinese locale the result is zh_cn, just as if
// nothing had been stored.
TEST_F(LanguageManagerTest, InitialLanguageFromSettingOrSystemLocale) {
    struct Case {
        const char* name;
        std::optional<QString> stored;
        QLocale locale;
        QString expected;
    };
    const QList<Case> cases = {
        {"no setting, mainland Chinese locale", std::nullopt, QLocale(QLocale::Chinese, QLocale::China), "zh_cn"},
        {"no setting, traditional Chinese locale", std::nullopt,
         QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan), "zh_cn"},
        {"no setting, English locale", std::nullopt, QLocale(QLocale::English, QLocale::UnitedStates), "en"},
        {"no setting, Cantonese is another language", std::nullopt, QLocale(QLocale::Cantonese, QLocale::HongKong),
         "en"},
        {"stored value in capitals is not accepted", QString("EN"), QLocale(QLocale::Chinese, QLocale::China), "zh_cn"},
        {"stored English wins over a Chinese locale", QString("en"), QLocale(QLocale::Chinese, QLocale::China), "en"},
        {"stored Chinese wins over an English locale", QString("zh_cn"), QLocale(QLocale::English), "zh_cn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store(c.stored);
        // A new manager for each row starts with no language. The English rows that follow Chinese
        // ones also rely on the previous manager having taken its catalogues away when it was
        // destroyed.
        LanguageManager manager(nullptr);
        // The spy has to be connected before the initial language is applied, or the one expected
        // signal would be missed.
        QSignalSpy changed(&manager, &LanguageManager::languageChanged);
        EXPECT_TRUE(manager.currentLanguage().isEmpty());
        manager.applyInitialLanguage(c.locale);
        EXPECT_EQ(manager.currentLanguage(), c.expected);
        ASSERT_EQ(changed.size(), 1);
        EXPECT_EQ(changed.at(0).at(0).toString(), c.expected);
        // A rejected value is left alone as well: "EN" is still in the store after zh_cn was
        // chosen.
        EXPECT_EQ(StoredLanguage(), c.stored);  // a derived default is not stored
        EXPECT_EQ(Tr("CasdoorHelper", "Login failed"),
                  c.expected == "zh_cn" ? QStringLiteral("登录失败") : QStringLiteral("Login failed"));
    }
}

TEST_F(LanguageManagerTest, SwitchingTranslatesShellTextsAndNotificationsAndStoresTheChoice) {
    Store(QStringLiteral("en"));
    LanguageManager manager(nullptr);
    manager.applyInitialLanguage(QLocale(QLocale::English));
    EXPECT_FALSE(manager.languageLocked());
    // Created after the initial language was applied, so the counts below cover switches only.
    QSignalSpy changed(&manager, &LanguageManager::languageChanged);
    // The helper is built while English is current and used after the switch, which shows that its
    // message is translated when it is emitted, not when the object is made.
    CasdoorHelper helper(SignOnSettings{}, nullptr);
    QSignalSpy failed(&helper, &CasdoorHelper::loginFailed);
    const QString english = QStringLiteral("API /api/domain/list resultCode is 500, due to busy.");
    EXPECT_EQ(FailedResultCodeText(), english);

    manager.switchLanguage(QStringLiteral("zh_cn"));
    EXPECT_EQ(manager.currentLanguage(), QStringLiteral("zh_cn"));
    EXPECT_EQ(StoredLanguage(), QStringLiteral("zh_cn"));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(FailedResultCodeText(), QStringLiteral("接口 /api/domain/list 的 resultCode 为 500，原因：busy。"));
    // A code of a single space is refused like an empty one, and the reason arrives through
    // loginFailed.
    helper.handleAuthCode(QStringLiteral(" "));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("授权码为空"));
    EXPECT_EQ(CasdoorHelper::networkErrorMessage(QStringLiteral("Connection refused")),
              QStringLiteral("无法连接认证服务器，请检查网络后重试"));
    // No ArrearsManager object is needed, since the lookup depends only on the context and source
    // strings.
    EXPECT_EQ(Tr("ArrearsManager", "Failed to get arrears status"), QStringLiteral("获取欠费状态失败"));

    // Unknown spellings and the current language change nothing and write nothing.
    Store(std::nullopt);
    // The key was removed just above, so even writing the same value back would show. Spelling is
    // matched by case: "zh_CN" is ignored as unknown, while "zh_cn" is ignored because it is
    // already current.
    for (const char* ignored : {"zh_CN", "ZH_CN", "fr", "", "zh_cn"}) {
        manager.switchLanguage(QString::fromLatin1(ignored));
    }
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(StoredLanguage(), std::nullopt);
    EXPECT_EQ(manager.currentLanguage(), QStringLiteral("zh_cn"));

    // Back to English: both catalogues are gone again.
    manager.switchLanguage(QStringLiteral("en"));
    EXPECT_EQ(StoredLanguage(), QStringLiteral("en"));
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed.at(1).at(0).toString(), QStringLiteral("en"));
    EXPECT_EQ(FailedResultCodeText(), english);
    // Getting the source text back shows that the interface catalogue is no longer consulted.
    EXPECT_EQ(Tr("CasdoorHelper", "Authorization code is empty"), QStringLiteral("Authorization code is empty"));
}

// The program's C++ side hands its texts to the interface already told in
// the language of that moment; the interface keeps them on screen across a
// switch and asks for them again: each reads in the language now current,
// values filled into it kept, whether it was told before or after a switch.
TEST_F(LanguageManagerTest, TextsHandedOverReadInTheLanguageNowCurrent) {
    Store(QStringLiteral("en"));
    LanguageManager manager(nullptr);
    manager.applyInitialLanguage(QLocale(QLocale::English));
    // The spaces and parentheses in the path must survive when the value is picked out of a
    // finished text and filled into the other language's pattern.
    const QString file = QStringLiteral("/tmp/a b (1).txt");
    struct Told {
        QString authCode;
        QString missingFile;
        QString notification;
        // A notification holding Qt's words (a refused connection), as Qt's
        // catalogue told them.
        QString refusal;
    };
    // Collects the same four texts in whatever language is current when it is called, once before
    // and once after the switch, to give matching pairs.
    const auto tell = [&file] {
        // Qt's words are translated first and then passed in as a plain parameter. Turning this
        // text into the other language therefore means translating the inserted words as well as
        // the sentence around them.
        const Notification refusal(Notification::kNetworkError, Notification::kError,
                                   {{QStringLiteral("error_string"), Tr("QHttp", "Connection refused")}});
        return Told{Tr("CasdoorHelper", "Authorization code is empty"),
                    Tr("FileTransferBridge", "File not found: %1").arg(file), FailedResultCodeText(),
                    refusal.Localized()};
    };
    const Told english = tell();
    manager.switchLanguage(QStringLiteral("zh_cn"));
    const Told chinese = tell();
    // Stops the test if the catalogue is not in effect, since the table below would then only
    // compare English with English.
    ASSERT_EQ(chinese.authCode, QStringLiteral("授权码为空"));
    ASSERT_EQ(chinese.missingFile, QStringLiteral("文件不存在：") + file);

    struct Case {
        const char* name;
        QString text;
        // Limits the search to one context; the rows that pass none may match a text of any
        // context. The same sentence looked up under UpdateManager, where it is not known, has to
        // come back unchanged.
        QString context;
        QString inChinese;
        QString inEnglish;
    };
    const Case cases[] = {
        {"a text of its context", english.authCode, QStringLiteral("CasdoorHelper"), chinese.authCode,
         english.authCode},
        {"a text of any context", chinese.authCode, QString(), chinese.authCode, english.authCode},
        {"a value filled in", english.missingFile, QStringLiteral("FileTransferBridge"), chinese.missingFile,
         english.missingFile},
        {"a value filled in, told in Chinese", chinese.missingFile, QString(), chinese.missingFile,
         english.missingFile},
        {"a notification's text", english.notification, QString(), chinese.notification, english.notification},
        {"Qt's words in a notification's text, told in Chinese", chinese.refusal, QString(), chinese.refusal,
         english.refusal},
        {"a text of another context stays", english.authCode, QStringLiteral("UpdateManager"), english.authCode,
         english.authCode},
        {"a text no catalogue was asked for stays", QStringLiteral("disk full"), QString(), QStringLiteral("disk full"),
         QStringLiteral("disk full")},
    };
    // Chinese is already current here, so the first round switches nothing. The second goes back
    // to English and the third to Chinese again, each time starting from the texts as first told,
    // not from earlier results.
    for (const char* language : {"zh_cn", "en", "zh_cn"}) {
        manager.switchLanguage(QLatin1String(language));
        const bool inChinese = QLatin1String(language) == QLatin1String("zh_cn");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + language);
            EXPECT_EQ(manager.inCurrentLanguage(c.text, c.context).toStdString(),
                      (inChinese ? c.inChinese : c.inEnglish).toStdString());
        }
    }
    // These three checks show that the pairs really differ, without which the rows using them
    // would prove nothing.
    EXPECT_NE(english.notification, chinese.notification);
    EXPECT_EQ(english.refusal, QStringLiteral("Network error: Connection refused"));
    EXPECT_FALSE(chinese.refusal.contains(QStringLiteral("Connection refused"))) << "Qt told it in Chinese";
}

// Texts Qt draws itself (the file chooser's buttons and filter, standard
// buttons) follow the interface language through Qt's own catalogue.
TEST_F(LanguageManagerTest, QtOwnTextsFollowTheLanguage) {
    struct QtText {
        const char* context;
        const char* source;
        const char* chinese;
    };
    const QtText texts[] = {
        {"QPlatformTheme", "Open", "打开"},
        {"QPlatformTheme", "Cancel", "取消"},
        {"QFileDialog", "All Files (*)", "所有文件 (*)"},
        // Qt Quick's file chooser's own, which the interface catalogue carries.
        {"FileDialog", "Filter", "筛选器"},
    };
    // In English the source text itself is expected, so the same table serves both directions.
    const auto expectTexts = [&texts](const char* language) {
        SCOPED_TRACE(language);
        const bool chinese = qstrcmp(language, "zh_cn") == 0;
        for (const QtText& text : texts) {
            EXPECT_EQ(Tr(text.context, text.source),
                      chinese ? QString::fromUtf8(text.chinese) : QString::fromUtf8(text.source))
                << text.context << " " << text.source;
        }
    };
    const QString catalogue = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm");
    Store(QStringLiteral("en"));
    {
        LanguageManager manager(nullptr);
        manager.applyInitialLanguage(QLocale(QLocale::English));
        expectTexts("en");
        // The second round shows that Qt's catalogue can be loaded again after it was removed. The
        // log capture is new in each round, so the expected line has to come from that round's
        // switch.
        for (int round = 0; round < 2; ++round) {
            QtLogCapture log;
            manager.switchLanguage(QStringLiteral("zh_cn"));
            expectTexts("zh_cn");
            EXPECT_TRUE(
                log.Lines().contains(QStringLiteral("[LanguageManager] Loaded Qt translation: \"%1\"").arg(catalogue)))
                << log.Text().toStdString();
            manager.switchLanguage(QStringLiteral("en"));
            expectTexts("en");
        }
        // Leaves Chinese active as the scope ends, so that the check after it depends on the
        // destructor and not on a switch.
        manager.switchLanguage(QStringLiteral("zh_cn"));
    }
    // The catalogue goes with the object.
    expectTexts("en");
}

// Dates and numbers take the forms of the interface language: the system's
// own when the system is of that language, else the language's main ones;
// after a switch exactly as after a start in that language.
TEST_F(LanguageManagerTest, DateAndNumberFormsFollowTheLanguage) {
    struct Case {
        const char* name;
        QLocale system;
        QString language;
        QString expected;
    };
    const QList<Case> cases = {
        {"English on an American system", QLocale(QLocale::English, QLocale::UnitedStates), "en", "en_US"},
        {"English on a British system keeps its forms", QLocale(QLocale::English, QLocale::UnitedKingdom), "en",
         "en_GB"},
        {"English on a mainland Chinese system", QLocale(QLocale::Chinese, QLocale::China), "en", "en_US"},
        {"English on a German system", QLocale(QLocale::German, QLocale::Germany), "en", "en_US"},
        {"Chinese on an American system", QLocale(QLocale::English, QLocale::UnitedStates), "zh_cn", "zh_CN"},
        {"Chinese on a mainland Chinese system", QLocale(QLocale::Chinese, QLocale::China), "zh_cn", "zh_CN"},
        {"Chinese on a Taiwanese system keeps its forms",
         QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan), "zh_cn", "zh_TW"},
    };
    // Day and month differ, so the month-first American form and the day-first British one give
    // different strings.
    const QDateTime moment(QDate(2026, 12, 17), QTime(4, 8));
    // Keeps the default locale from before the first manager; later changes of the default do not
    // reach this copy.
    const QLocale before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString other = c.language == "en" ? QStringLiteral("zh_cn") : QStringLiteral("en");
        const QString expectedDate = QLocale(c.expected).toString(moment, QLocale::ShortFormat);
        // A size as Qt's file chooser writes it: the unit is a word of the language.
        const QString expectedSize = QLocale(c.expected).formattedDataSize(3);
        // Each row runs twice, once starting in the language and once arriving by a switch, and
        // both must give the same forms.
        for (const bool switched : {false, true}) {
            SCOPED_TRACE(switched ? "switched to" : "started in");
            // The stored value fixes the starting language, so the system locale passed below
            // affects only the forms.
            Store(switched ? other : c.language);
            {
                LanguageManager manager(nullptr);
                manager.applyInitialLanguage(c.system);
                // The switch is given no locale, so the manager has to remember the system's. On a
                // British system it starts in zh_cn, then switches to en and must arrive at en_GB,
                // not en_US.
                if (switched) manager.switchLanguage(c.language);
                ASSERT_EQ(manager.currentLanguage(), c.language);
                EXPECT_EQ(QLocale().name().toStdString(), c.expected.toStdString());
                EXPECT_EQ(QLocale().toString(moment, QLocale::ShortFormat).toStdString(), expectedDate.toStdString());
                EXPECT_EQ(QLocale().formattedDataSize(3).toStdString(), expectedSize.toStdString());
            }
            // The forms go with the object, as its catalogues do.
            EXPECT_EQ(QLocale().name().toStdString(), before.name().toStdString());
        }
    }
}

TEST_F(LanguageManagerTest, MissingCataloguesLeaveEnglishButTheLanguageIsSet) {
    TempDir empty;
    // The directory is passed with its trailing slash, and the names expected in the log below
    // contain just one slash before the file name.
    LanguageManager manager(empty.path() + QLatin1Char('/'), nullptr);
    QtLogCapture log;
    // Switching works without an initial language having been applied, and the language is set
    // although its files are not found.
    manager.switchLanguage(QStringLiteral("zh_cn"));
    EXPECT_EQ(manager.currentLanguage(), QStringLiteral("zh_cn"));
    EXPECT_EQ(Tr("CasdoorHelper", "Login failed"), QStringLiteral("Login failed"));
    const QString notifications = empty.path() + QStringLiteral("/notification_zh_cn.qm");
    const QString interface = empty.path() + QStringLiteral("/qml_zh_cn.qm");
    const QStringList lines = log.Lines();
    // Both files are reported, each with its own wording, so a missing notification catalogue must
    // not keep the interface catalogue from being tried.
    EXPECT_TRUE(lines.contains(QStringLiteral("[LanguageManager] Translation file not found: \"%1\" - falling back to "
                                              "default text")
                                   .arg(notifications)))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(
        lines.contains(QStringLiteral("[LanguageManager] QML translation file not found: \"%1\"").arg(interface)))
        << lines.join('\n').toStdString();
}

}  // namespace
