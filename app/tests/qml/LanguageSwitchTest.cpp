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

#include "mocks/MockContext.h"
#include "shell/LanguageManager.h"
#include "shell/PathManager.h"
#include "startup/ContextWiring.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;
using cdrc::testsupport::WriteFile;

namespace {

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

// 43735 bytes in the cache: "42.71 KB" once cleared.
constexpr int kCacheBytes = 43735;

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
    Start(const QString& rootDir, const QString& storedLanguage) {
        // A new process's default locale is the system's.
        QLocale::setDefault(QLocale::system());
        QSettings().setValue(QLatin1String(LanguageManager::kSettingKey), storedLanguage);
        engine_ = std::make_unique<QQmlApplicationEngine>();
        installMockContext(engine_.get());
        paths_ = new PathManager(rootDir, &objects_);
        engine_->rootContext()->setContextProperty(QStringLiteral("PathManager"), paths_);
        language_ = ContextWiring::wireLanguage(*engine_, &objects_);
        engine_->loadData(kWindowDocument, QUrl(QStringLiteral("qrc:/LanguageSwitchWindow.qml")));
        if (!engine_->rootObjects().isEmpty()) window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
        if (window_ != nullptr) exposed_ = QTest::qWaitForWindowExposed(window_);
    }
    ~Start() {
        // As the program ends: the engine first, then the context objects.
        engine_.reset();
    }

    bool ready() const { return window_ != nullptr && exposed_; }
    QString language() const { return language_->currentLanguage(); }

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

}  // namespace

int main(int argc, char** argv) {
    // As the program sets it: the web view's engine shares Qt Quick's contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The program's kind of application object (its own is a QApplication).
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Torvane"));
    QCoreApplication::setApplicationName(QStringLiteral("cindrel-client"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
