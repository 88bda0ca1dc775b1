// A language switch leaves nothing of the old language behind: after a
// switch in the settings, Qt's own file and folder choosers (their buttons,
// filter, dates and sizes) and the settings page's result line read exactly
// as after a start in the new language, whether or not a chooser had been
// opened before the switch.
//
// Each "start" is made as the program makes it: the same kind of engine
// (QQmlApplicationEngine, which installs Qt's catalogue of the default
// locale by itself), start-up's language wiring, then the settings page
// and the encryption dialog over a real cache folder (the other context
// objects are the interface tests' mocks). The process's default locale is
// put back to the system's before each start, as a new process has it. The
// test runs once with an English and once with a Chinese system locale
// (LANG, set by CMake), and expects the date and number forms of each
// language whatever the system's.
//
// The screens themselves (the settings page, a security domain's page with
// the description's error shown) are compared pixel by pixel with those of
// a start in the new language in a process of its own, started with that
// language's locale: the same texts, and Chinese text drawn with the same
// glyphs (a Chinese font's forms of punctuation and characters, not a
// Japanese one's), also after a switch. So are the texts first shown after
// a switch, in the program's window: a security domain's page opened after
// it, the add-user dialog's error for an unknown user and the error card of
// a failed creation. No run may warn of a glyph it could not draw.

#include "mocks/MockBridges.h"
#include "mocks/MockContext.h"
#include "mocks/MockShell.h"
#include "shell/LanguageManager.h"
#include "shell/PathManager.h"
#include "startup/ContextWiring.h"

#include "cdrc/Notification.h"
#include "cdrc/testsupport/TestRunStatus.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSettings>
#include <QStyleHints>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;
using cdrc::testsupport::WriteFile;

namespace {

// The warnings of this process that speak of a glyph ("Distance-field glyph
// is not available with index ..."): a text drawn blank or with another
// font's glyph.
std::mutex glyphWarningsMutex;
QStringList glyphWarnings;
QtMessageHandler previousMessageHandler = nullptr;

bool speaksOfAGlyph(const QString& message) { return message.contains(QLatin1String("glyph"), Qt::CaseInsensitive); }

void noteGlyphWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && speaksOfAGlyph(message)) {
        const std::lock_guard<std::mutex> lock(glyphWarningsMutex);
        glyphWarnings << message;
    }
    previousMessageHandler(type, context, message);
}

QStringList takeGlyphWarnings() {
    const std::lock_guard<std::mutex> lock(glyphWarningsMutex);
    return std::exchange(glyphWarnings, {});
}

// The program's own window (its sign-in page the interface tests' scripted
// one, CINDREL_QML_IMPORT_OVERRIDES).
constexpr char kMainWindow[] = "qrc:/main.qml";

constexpr char kWindowDocument[] = R"(
import QtQuick
import QtQuick.Controls
import Cindrel.Pages 1.0
import Cindrel.Dialogs 1.0
ApplicationWindow {
    width: 1100
    height: 800
    visible: true
    SettingsPage { objectName: "settingsPage"; anchors.fill: parent }
    EncryptFileDialog { objectName: "encryptFileDialog" }
}
)";

// The screens compared with a start in the new language: the settings page
// beside a security domain's page (a name in Chinese, the description being
// edited past its limit).
constexpr char kScreensDocument[] = R"(
import QtQuick
import QtQuick.Controls
import Cindrel.Pages 1.0
import Cindrel.Theme 1.0 as Theme
ApplicationWindow {
    width: 1282
    height: 800
    visible: true
    font.family: Theme.Typography.fontFamily
    SettingsPage { objectName: "settingsPage"; width: 440; height: parent.height }
    SecurityDomainDetail { objectName: "detailPage"; x: 440; width: 842; height: parent.height }
}
)";

// 43735 bytes in the cache: "42.71 KB" once cleared.
constexpr int kCacheBytes = 43735;

// What a start needs to draw the screens: the stored language, the profile
// root, and where the settings live.
struct ScreensSetting {
    QString language;
    QString rootDir;
    QString settingsDir;
};

QQuickItem* findItem(QQuickItem* item, const QString& objectName) {
    if (item == nullptr) return nullptr;
    if (item->objectName() == objectName) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, objectName)) return found;
    }
    return nullptr;
}

// What a user reads in the visible items below `item`, in drawing order.
void collectTexts(QQuickItem* item, QStringList& texts) {
    if (!item->isVisible()) return;
    for (const char* name : {"text", "displayText"}) {
        const QVariant value = item->property(name);
        if (value.isValid() && !value.toString().isEmpty()) texts << value.toString();
    }
    for (QQuickItem* child : item->childItems()) collectTexts(child, texts);
}

// One start of the interface with the language stored in the settings.
class Start {
public:
    Start(const QString& rootDir, const QString& storedLanguage, const char* document = kWindowDocument) {
        // A new process's default locale is the system's.
        QLocale::setDefault(QLocale::system());
        QSettings().setValue(QLatin1String(LanguageManager::kSettingKey), storedLanguage);
        engine_ = std::make_unique<QQmlApplicationEngine>();
        mocks_ = installMockContext(engine_.get());
        paths_ = new PathManager(rootDir, &objects_);
        engine_->rootContext()->setContextProperty(QStringLiteral("PathManager"), paths_);
        language_ = ContextWiring::wireLanguage(*engine_, &objects_);
        // The onboarding guide's flag stays in the profile.
        engine_->setOfflineStoragePath(rootDir + QStringLiteral("/qml-storage"));
        const QByteArray overrides = qgetenv("CINDREL_QML_IMPORT_OVERRIDES");
        if (!overrides.isEmpty()) engine_->addImportPath(QString::fromLocal8Bit(overrides));
        if (qstrcmp(document, kMainWindow) == 0) {
            engine_->load(QUrl(QLatin1String(kMainWindow)));
        } else {
            engine_->loadData(document, QUrl(QStringLiteral("qrc:/LanguageSwitchWindow.qml")));
        }
        if (!engine_->rootObjects().isEmpty()) window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
        if (window_ != nullptr) exposed_ = QTest::qWaitForWindowExposed(window_);
    }
    ~Start() {
        // As the program ends: the engine first, then the context objects.
        engine_.reset();
    }

    bool ready() const { return window_ != nullptr && exposed_; }
    QString language() const { return language_->currentLanguage(); }

    // The screens document: the creator of a domain with a Chinese name
    // edits its description past the limit. Empty when done, else what failed.
    QString editDescriptionPastItsLimit() {
        const QVariantMap creator{{QStringLiteral("userName"), QStringLiteral("alice")},
                                  {QStringLiteral("authUserId"), QStringLiteral("u-alice")}};
        const QVariantMap summary = domainSummary();
        mocks_.cdrcBridge->setProperty("summaries", QVariantMap{{QStringLiteral("d1"), summary}});
        QQuickItem* page = findItem(window_->contentItem(), QStringLiteral("detailPage"));
        if (page == nullptr) return QStringLiteral("no domain page");
        page->setProperty("currentUser", creator);
        page->setProperty("currentDomainCode", QStringLiteral("d1"));
        if (!QMetaObject::invokeMethod(page, "startDescriptionEdit")) return QStringLiteral("no editing");
        QQuickItem* card = findItem(page, QStringLiteral("basicInfoCard"));
        QObject* input = card != nullptr ? card->property("descriptionInput").value<QObject*>() : nullptr;
        if (input == nullptr) return QStringLiteral("no description field");
        input->setProperty("text", QString(501, QLatin1Char('x')));
        if (page->property("descriptionError").toString().isEmpty()) return QStringLiteral("no description error");
        return {};
    }

    // A domain of alice's with a Chinese name.
    static QVariantMap domainSummary() {
        return {
            {QStringLiteral("domainCode"), QStringLiteral("d1")},
            {QStringLiteral("name"), QStringLiteral("人力资源档案：直角骨刃")},
            {QStringLiteral("pubKey"), QStringLiteral("04ab")},
            {QStringLiteral("description"), QStringLiteral("季度报表，仅供审计组使用。")},
            {QStringLiteral("payer"), QStringLiteral("创建者")},
            {QStringLiteral("status"), QStringLiteral("正常")},
            {QStringLiteral("isInactive"), false},
            {QStringLiteral("isArchived"), false},
            {QStringLiteral("creator"), QStringLiteral("alice")},
            {QStringLiteral("creatorUserId"), QStringLiteral("u-alice")},
            {QStringLiteral("creatorUserName"), QStringLiteral("alice")},
            {QStringLiteral("createdAt"), QStringLiteral("2026-01-02 03:04:05")},
            {QStringLiteral("updatedAt"), QStringLiteral("2026-02-03 04:05:06")},
            {QStringLiteral("visibleUsers"), QVariantList{}},
        };
    }

    // The program's window: the creator of a domain with a Chinese name signs
    // in and opens the domain's page, looks an unknown user up in the add-user
    // dialog, and the creation of another domain fails (the key service
    // answers 503). Empty when done, else what failed.
    QString showErrorsOfADomainPage() {
        if (!WaitUntil([this] { return window_->property("deferredPartsReady").toBool(); })) {
            return QStringLiteral("the window's parts were not made");
        }
        const QVariantMap user{{QStringLiteral("authUserId"), QStringLiteral("u-alice")},
                               {QStringLiteral("userName"), QStringLiteral("alice")},
                               {QStringLiteral("displayName"), QStringLiteral("Alice")},
                               {QStringLiteral("token"), QStringLiteral("token-1")}};
        mocks_.cdrcBridge->setProperty("summaries", QVariantMap{{QStringLiteral("d1"), domainSummary()}});
        QMetaObject::invokeMethod(mocks_.casdoorHelper, "loginSuccess", Q_ARG(QVariantMap, user));
        if (window_->property("authPage").toString() != QLatin1String("main")) return QStringLiteral("not signed in");
        if (QObject* choice = window_->property("serverSelectDialog").value<QObject*>()) {
            QMetaObject::invokeMethod(choice, "close");
        }
        QVariant switched;
        QMetaObject::invokeMethod(window_, "switchToSecurityDomain", Q_RETURN_ARG(QVariant, switched),
                                  Q_ARG(QVariant, QStringLiteral("d1")), Q_ARG(QVariant, QStringLiteral("04ab")),
                                  Q_ARG(QVariant, domainSummary().value(QStringLiteral("name"))));
        QQuickItem* page = findItem(window_->contentItem(), QStringLiteral("securityDomainDetail"));
        if (page == nullptr || !page->isVisible()) return QStringLiteral("no domain page");
        QMetaObject::invokeMethod(page, "openAddUserDialog");
        QObject* dialog = page->property("addUserDialog").value<QObject*>();
        if (dialog == nullptr || !WaitUntil([dialog] { return dialog->property("opened").toBool(); })) {
            return QStringLiteral("the add-user dialog did not open");
        }
        QObject* input = nullptr;
        for (QObject* child : dialog->findChildren<QObject*>()) {
            if (child->objectName() == QLatin1String("accountInput")) input = child;
        }
        if (input == nullptr) return QStringLiteral("no account field");
        input->setProperty("text", QStringLiteral("nobody"));
        QMetaObject::invokeMethod(dialog, "startCheck");
        // As the sign-on helper answers: told when the answer comes.
        QMetaObject::invokeMethod(mocks_.casdoorHelper, "userSearchFailed",
                                  Q_ARG(QString, QCoreApplication::translate("CasdoorHelper", "User not found")),
                                  Q_ARG(QString, QStringLiteral("nobody")));
        if (!dialog->property("hasError").toBool()) return QStringLiteral("no error in the add-user dialog");
        QMetaObject::invokeMethod(
            mocks_.cdrcBridge, "domainCreateFailed", Q_ARG(uint32_t, 7),
            Q_ARG(cdrc::Notification,
                  cdrc::Notification(cdrc::Notification::kOpenBaoHttpError, cdrc::Notification::kError,
                                     {{QStringLiteral("status_code"), 503}})));
        QObject* card = window_->findChild<QObject*>(QStringLiteral("errorCard"));
        if (card == nullptr || !WaitUntil([card] {
                return card->property("opened").toBool() && card->property("opacity").toReal() == 1.0;
            })) {
            return QStringLiteral("no error card");
        }
        // The card closes after a while; it stays for the picture.
        for (QObject* child : card->children()) {
            if (qstrcmp(child->metaObject()->className(), "QQmlTimer") == 0) child->setProperty("running", false);
        }
        QTest::mouseMove(window_, QPoint(2, window_->height() - 2));
        return {};
    }

    void switchLanguage(const QString& code) {
        click(QStringLiteral("language_") + code);
        // Away from the choice, so that it is not drawn hovered.
        QTest::mouseMove(window_, QPoint(2, window_->height() - 2));
    }

    QImage screen() { return window_->grabWindow(); }

    // Through the manager, as the settings page's choice does.
    void switchLanguageTo(const QString& code) { language_->switchLanguage(code); }

    void click(const QString& objectName) {
        QQuickItem* item = findItem(window_->contentItem(), objectName);
        ASSERT_NE(item, nullptr) << objectName.toStdString();
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    QString statusLine() {
        QQuickItem* line = findItem(window_->contentItem(), QStringLiteral("statusLine"));
        return line != nullptr && line->isVisible() ? line->property("text").toString() : QString();
    }

    // Opens Qt's own chooser of the class given that the object `owner`
    // holds on `folder`, returns what it shows once `entry` is listed, and
    // closes it again.
    QStringList chooserTexts(const QString& owner, const char* className, const QString& folder, const QString& entry) {
        QObject* chooser = nullptr;
        for (QObject* top : {static_cast<QObject*>(window_), static_cast<QObject*>(window_->contentItem())}) {
            QObject* holder = top->findChild<QObject*>(owner);
            for (QObject* object : holder != nullptr ? holder->findChildren<QObject*>() : QList<QObject*>()) {
                if (object->inherits(className)) chooser = object;
            }
        }
        if (chooser == nullptr) return {QStringLiteral("no %1 of %2 found").arg(QLatin1String(className), owner)};
        chooser->setProperty("currentFolder", QUrl::fromLocalFile(folder));
        QMetaObject::invokeMethod(chooser, "open");
        QQuickItem* root = window_->contentItem();
        while (root->parentItem() != nullptr) root = root->parentItem();
        QStringList texts;
        const bool listed = WaitUntil([&] {
            texts.clear();
            collectTexts(root, texts);
            return texts.contains(entry);
        });
        // The page below is not the chooser's.
        QStringList shown;
        QQuickItem* overlay = nullptr;
        for (QQuickItem* child : root->childItems()) {
            if (qstrcmp(child->metaObject()->className(), "QQuickOverlay") == 0) overlay = child;
        }
        if (overlay != nullptr) collectTexts(overlay, shown);
        QMetaObject::invokeMethod(chooser, "reject");
        WaitUntil([chooser] { return !chooser->property("visible").toBool(); });
        if (!listed) shown << QStringLiteral("(%1 never listed)").arg(entry);
        return shown;
    }

private:
    QObject objects_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    MockContextObjects mocks_;
    PathManager* paths_ = nullptr;
    LanguageManager* language_ = nullptr;
    QQuickWindow* window_ = nullptr;
    bool exposed_ = false;
};

// What the user sees of the language: the result line, both choosers.
struct Seen {
    QString statusLine;
    QStringList fileChooser;
    QStringList folderChooser;
};

class LanguageSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.filePath(QStringLiteral("settings")));
        // The folder the choosers show: a file and a folder with a known time.
        listed_ = dir_.filePath(QStringLiteral("listed"));
        ASSERT_TRUE(QDir().mkpath(listed_ + QStringLiteral("/sample-folder")));
        WriteFile(listed_ + QStringLiteral("/sample.txt"), "abc");
        const timespec time{QDateTime(QDate(2026, 12, 17), QTime(4, 8)).toSecsSinceEpoch(), 0};
        const timespec times[2] = {time, time};
        for (const char* name : {"sample.txt", "sample-folder"}) {
            const QByteArray path = QFile::encodeName(listed_ + QLatin1Char('/') + QLatin1String(name));
            ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0) << name;
        }
    }

    // No start, here or alone, warned of a glyph it could not draw.
    void TearDown() override {
        const QStringList warnings = takeGlyphWarnings();
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
    }

    // Where the screenshots go: $CINDREL_QML_SHOTS/language-switch when it
    // is set, else beside the test's other files.
    QString shotsFolder() const {
        const QString root = qEnvironmentVariable("CINDREL_QML_SHOTS");
        return root.isEmpty() ? dir_.filePath(QStringLiteral("shots")) : root + QStringLiteral("/language-switch");
    }

    // A new profile root with a cache to clear.
    QString freshRoot() {
        const QString root = dir_.filePath(QStringLiteral("root-%1").arg(++roots_));
        EXPECT_TRUE(QDir().mkpath(root + QStringLiteral("/cache")));
        WriteFile(root + QStringLiteral("/cache/cached.bin"), QByteArray(kCacheBytes, 'x'));
        return root;
    }

    Seen look(Start& start) {
        return {start.statusLine(),
                start.chooserTexts(QStringLiteral("encryptFileDialog"), "QQuickFileDialog", listed_,
                                   QStringLiteral("sample.txt")),
                start.chooserTexts(QStringLiteral("settingsPage"), "QQuickFolderDialog", listed_,
                                   QStringLiteral("sample-folder"))};
    }

    TempDir dir_;
    QString listed_;
    int roots_ = 0;
};

TEST_F(LanguageSwitchTest, QtsOwnDialogsAndTheResultLineReadAsAfterAStartInTheNewLanguage) {
    struct Language {
        const char* code;
        // Texts a start in the language shows (Qt's, the program's) and its
        // date, size and result-line forms.
        QStringList fileChooser;
        QStringList folderChooser;
        QString statusLine;
    };
    const Language languages[] = {
        {"en",
         {"Select File", "Filter", "All Files (*)", "Open", "Cancel", "sample.txt", "3 bytes", "12/17/26 4:08 AM"},
         {"Select Cache Directory", "sample-folder", "12/17/26 4:08 AM"},
         "Cache cleared: 42.71 KB"},
        {"zh_cn",
         {"选择文件", "筛选器", "所有文件 (*)", "打开", "取消", "sample.txt", "3 字节", "2026/12/17 04:08"},
         {"选择缓存目录", "sample-folder", "2026/12/17 04:08"},
         "已清理缓存： 42.71 KB"},
    };
    qInfo("system locale: %s", qPrintable(QLocale::system().name()));

    for (const Language& target : languages) {
        SCOPED_TRACE(target.code);
        Seen reference;
        {
            Start start(freshRoot(), QLatin1String(target.code));
            ASSERT_TRUE(start.ready()) << "the window did not show";
            ASSERT_EQ(start.language(), QLatin1String(target.code));
            start.click(QStringLiteral("clearCacheLink"));
            reference = look(start);
        }
        EXPECT_EQ(reference.statusLine.toStdString(), target.statusLine.toStdString());
        for (const QString& text : target.fileChooser) {
            EXPECT_TRUE(reference.fileChooser.contains(text))
                << "file chooser lacks " << text.toStdString() << ": "
                << reference.fileChooser.join(QStringLiteral(" | ")).toStdString();
        }
        for (const QString& text : target.folderChooser) {
            EXPECT_TRUE(reference.folderChooser.contains(text))
                << "folder chooser lacks " << text.toStdString() << ": "
                << reference.folderChooser.join(QStringLiteral(" | ")).toStdString();
        }

        for (const Language& from : languages) {
            if (qstrcmp(from.code, target.code) == 0) continue;
            for (const bool openedBefore : {false, true}) {
                SCOPED_TRACE(std::string("started in ") + from.code +
                             (openedBefore ? ", choosers opened before the switch" : ""));
                Start start(freshRoot(), QLatin1String(from.code));
                ASSERT_TRUE(start.ready()) << "the window did not show";
                ASSERT_EQ(start.language(), QLatin1String(from.code));
                if (openedBefore) look(start);
                start.click(QStringLiteral("clearCacheLink"));
                start.click(QStringLiteral("language_") + QLatin1String(target.code));
                ASSERT_EQ(start.language(), QLatin1String(target.code));
                const Seen switched = look(start);
                EXPECT_EQ(switched.statusLine.toStdString(), reference.statusLine.toStdString());
                EXPECT_TRUE(switched.fileChooser == reference.fileChooser)
                    << "after the switch: " << switched.fileChooser.join(QStringLiteral(" | ")).toStdString()
                    << "\nafter a start:    " << reference.fileChooser.join(QStringLiteral(" | ")).toStdString();
                EXPECT_TRUE(switched.folderChooser == reference.folderChooser)
                    << "after the switch: " << switched.folderChooser.join(QStringLiteral(" | ")).toStdString()
                    << "\nafter a start:    " << reference.folderChooser.join(QStringLiteral(" | ")).toStdString();
            }
        }
    }
}

// Every font family the interface's documents ask for follows the
// interface language: each goes through the theme (Typography.family),
// never as a name of its own.
TEST_F(LanguageSwitchTest, EveryFontFamilyTheInterfaceAsksForGoesThroughTheTheme) {
    static const QRegularExpression named(QStringLiteral("(?:font\\.family|fontFamily)\\s*:\\s*\"([^\"]*)\""));
    int documents = 0;
    for (QDirIterator it(QStringLiteral(":/"), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        QFile document(it.next());
        ASSERT_TRUE(document.open(QIODevice::ReadOnly)) << it.filePath().toStdString();
        ++documents;
        if (it.fileName() == QLatin1String("Typography.qml")) continue;
        for (auto match = named.globalMatch(QString::fromUtf8(document.readAll())); match.hasNext();) {
            ADD_FAILURE() << it.filePath().toStdString() << " asks for \"" << match.next().captured(1).toStdString()
                          << "\" by name";
        }
    }
    EXPECT_GT(documents, 0) << "no interface document in the resources";
}

// The locale a user of the language starts the program with.
QString localeOf(const QString& language) {
    return language == QLatin1String("zh_cn") ? QStringLiteral("zh_CN.UTF-8") : QStringLiteral("en_US.UTF-8");
}

constexpr char kDrawScreens[] = "--draw-screens";
constexpr char kDrawErrors[] = "--draw-errors";

// The screens (kDrawScreens: the settings and domain pages; kDrawErrors: the
// window with a domain page's errors) of a start in `language`, drawn by
// this program in a process of its own started with that language's locale
// (see main). What it warns of a glyph counts as this process's.
QImage drawnByAStartAlone(const char* scene, const QString& language, const QString& rootDir,
                          const QString& settingsDir, const QString& image) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LANG"), localeOf(language));
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "LANGUAGE", "FC_LANG"}) {
        environment.remove(QLatin1String(variable));
    }
    QProcess start;
    start.setProcessEnvironment(environment);
    start.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    start.start(QCoreApplication::applicationFilePath(), {QLatin1String(scene), language, rootDir, settingsDir, image});
    const bool finished = start.waitForFinished(cdrc::testsupport::kWaitBoundMs);
    const QString messages = QString::fromLocal8Bit(start.readAllStandardError());
    std::fputs(messages.toLocal8Bit().constData(), stderr);
    for (const QString& line : messages.split(QLatin1Char('\n'))) {
        if (speaksOfAGlyph(line)) {
            const std::lock_guard<std::mutex> lock(glyphWarningsMutex);
            glyphWarnings << QStringLiteral("(the start alone in %1) %2").arg(language, line);
        }
    }
    if (!finished || start.exitStatus() != QProcess::NormalExit || start.exitCode() != 0) {
        ADD_FAILURE() << "the start in " << language.toStdString() << " alone failed: " << start.exitCode() << " "
                      << start.errorString().toStdString();
        return {};
    }
    return QImage(image);
}

// How far a colour channel of the same screen may be off between two
// starts. The program's renderer (OpenGL) draws text from distance fields
// through filtered textures, and two starts of one screen differ by up to 3
// of 255 in a few hundred pixels; a glyph of another font, or none, differs
// by far more. The software renderer of the offscreen runs draws exactly.
constexpr int kChannelTolerance = 8;

bool differs(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) > kChannelTolerance || std::abs(qGreen(a) - qGreen(b)) > kChannelTolerance ||
           std::abs(qBlue(a) - qBlue(b)) > kChannelTolerance || std::abs(qAlpha(a) - qAlpha(b)) > kChannelTolerance;
}

// The pixels two screens differ in beyond the tolerance (all of them when
// their sizes differ); the difference is drawn into `diffFile` when there is
// one.
qsizetype differingPixels(const QImage& a, const QImage& b, const QString& diffFile) {
    if (a.size() != b.size()) return qsizetype(std::max(a.width() * a.height(), b.width() * b.height()));
    const QImage left = a.convertToFormat(QImage::Format_ARGB32);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32);
    QImage diff(left.size(), QImage::Format_ARGB32);
    diff.fill(Qt::white);
    qsizetype differing = 0;
    for (int y = 0; y < left.height(); ++y) {
        for (int x = 0; x < left.width(); ++x) {
            if (differs(left.pixel(x, y), right.pixel(x, y))) {
                ++differing;
                diff.setPixel(x, y, qRgb(220, 0, 0));
            }
        }
    }
    if (differing > 0 && !diffFile.isEmpty()) diff.save(diffFile);
    return differing;
}

// A screen seen in a start, saved as `file`, against the screen of a start
// alone in `target`; the pixels they differ in are drawn into a file beside it.
void expectDrawnAsAlone(const QImage& seen, const QImage& alone, const QString& file, const QString& target) {
    ASSERT_TRUE(seen.save(file)) << file.toStdString();
    QString diffFile = file;
    diffFile.replace(QStringLiteral(".png"), QStringLiteral("-diff.png"));
    QFile::remove(diffFile);
    EXPECT_EQ(differingPixels(seen, alone, diffFile), 0)
        << file.toStdString() << " differs from the start alone in " << target.toStdString() << " (differences in "
        << diffFile.toStdString() << ")";
}

// Each screen after a switch to a language, and at a start in it, against a
// start in that language in a process of its own, with its locale. The
// screenshots are kept in $CINDREL_QML_SHOTS/language-switch when it is set.
TEST_F(LanguageSwitchTest, ScreensDrawnAsAfterAStartInTheNewLanguage) {
    const QString system = QLocale::system().name();
    const QString shots = shotsFolder();
    ASSERT_TRUE(QDir().mkpath(shots));
    // One profile for every start: each shows the same cache folder and size.
    const QString root = freshRoot();
    const QString settingsDir = dir_.filePath(QStringLiteral("settings"));
    const QStringList languages{QStringLiteral("en"), QStringLiteral("zh_cn")};
    for (const QString& target : languages) {
        SCOPED_TRACE(target.toStdString());
        const QString name = system + QLatin1Char('-') + target;
        const QImage alone = drawnByAStartAlone(kDrawScreens, target, root, settingsDir,
                                                shots + QLatin1Char('/') + name + QStringLiteral("-started-alone.png"));
        ASSERT_FALSE(alone.isNull()) << "no screens of a start alone";
        for (const QString& from : languages) {
            const bool switched = from != target;
            SCOPED_TRACE(switched ? "switched from " + from.toStdString() : std::string("started in it"));
            Start start(root, from, kScreensDocument);
            ASSERT_TRUE(start.ready()) << "the window did not show";
            ASSERT_EQ(start.editDescriptionPastItsLimit().toStdString(), "");
            if (switched) start.switchLanguage(target);
            ASSERT_EQ(start.language(), target);
            const QString file = shots + QLatin1Char('/') + name +
                                 (switched ? QStringLiteral("-after-switch-from-%1.png").arg(from)
                                           : QStringLiteral("-started-here.png"));
            expectDrawnAsAlone(start.screen(), alone, file, target);
        }
    }
}

// What is first shown after a switch, in the program's window (a domain's
// page opened after it, the add-user dialog's error for an unknown user, a
// failed creation's error card), after one switch and after a switch away
// and back, against a start in that language in a process of its own, with
// its locale. The screenshots are kept beside the others.
TEST_F(LanguageSwitchTest, TextsFirstShownAfterASwitchDrawnAsAfterAStartInTheNewLanguage) {
    const QString system = QLocale::system().name();
    const QString shots = shotsFolder();
    ASSERT_TRUE(QDir().mkpath(shots));
    const QString root = freshRoot();
    const QString settingsDir = dir_.filePath(QStringLiteral("settings"));
    const QString english = QStringLiteral("en");
    const QString chinese = QStringLiteral("zh_cn");
    for (const QString& target : {english, chinese}) {
        SCOPED_TRACE(target.toStdString());
        const QString other = target == english ? chinese : english;
        const QString name = system + QStringLiteral("-errors-") + target;
        const QImage alone = drawnByAStartAlone(kDrawErrors, target, root, settingsDir,
                                                shots + QLatin1Char('/') + name + QStringLiteral("-started-alone.png"));
        ASSERT_FALSE(alone.isNull()) << "no screen of a start alone";
        // The languages each start goes through, the start's first.
        for (const QStringList& path : {QStringList{other, target}, QStringList{target, other, target}}) {
            const std::string way = path.join(QStringLiteral(" to ")).toStdString();
            SCOPED_TRACE("started in " + way);
            Start start(root, path.first(), kMainWindow);
            ASSERT_TRUE(start.ready()) << "the window did not show";
            for (const QString& code : path.mid(1)) start.switchLanguageTo(code);
            ASSERT_EQ(start.language(), target);
            ASSERT_EQ(start.showErrorsOfADomainPage().toStdString(), "");
            const QString file = shots + QLatin1Char('/') + name + QStringLiteral("-after-") +
                                 path.join(QLatin1Char('-')) + QStringLiteral(".png");
            expectDrawnAsAlone(start.screen(), alone, file, target);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // As the program sets it: the web view's engine shares Qt Quick's contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The program's kind of application object (its own is a QApplication).
    QApplication app(argc, argv);
    previousMessageHandler = qInstallMessageHandler(noteGlyphWarnings);
    QCoreApplication::setOrganizationName(QStringLiteral("Torvane"));
    QCoreApplication::setApplicationName(QStringLiteral("cindrel-client"));
    // A text field's cursor that blinks would be caught on or off.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 6 &&
        (arguments.at(1) == QLatin1String(kDrawScreens) || arguments.at(1) == QLatin1String(kDrawErrors))) {
        // A start alone: scene, language, profile root, settings folder, image.
        const bool errors = arguments.at(1) == QLatin1String(kDrawErrors);
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, arguments.at(4));
        Start start(arguments.at(3), arguments.at(2), errors ? kMainWindow : kScreensDocument);
        if (!start.ready()) return 2;
        const QString failed = errors ? start.showErrorsOfADomainPage() : start.editDescriptionPastItsLimit();
        if (!failed.isEmpty()) {
            qCritical("%s", qPrintable(failed));
            return 3;
        }
        return start.screen().save(arguments.at(5)) ? 0 : 4;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return cdrc::testsupport::TestRunStatus(RUN_ALL_TESTS());
}
