// Entry point of the desktop program: names the application, chooses the
// server profile and its folders, hands over to a running instance or becomes
// the first one, opens the program log, starts crash reporting, creates the
// objects QML reaches by name, loads the window and runs the event loop.

#include "shell/AppCfg.h"
#include "shell/AppConstants.h"
#include "shell/DesktopOpener.h"
#include "shell/PathManager.h"
#include "shell/ProcessSetup.h"
#include "shell/ProgramLog.h"
#include "shell/SentryBridge.h"
#include "shell/SignInLink.h"
#include "shell/SingleApplication.h"
#include "startup/ContextWiring.h"
#include "startup/LeftoverFiles.h"
#include "startup/RenderSettings.h"

#include "reporting/Dsn.h"
#include "reporting/ReportClient.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QtWebView/QtWebView>

#include <chrono>
#include <memory>

#include <unistd.h>

namespace {

// The window's document, loaded from the program's resources.
constexpr char kRootDocument[] = "qrc:/main.qml";
constexpr char kQmlImportPath[] = "qrc:/";

// QtWebEngine's sandbox cannot run for root; every other user keeps it.
bool webEngineSandboxOff() { return ::geteuid() == 0; }

// Steps that run before the application object exists: the profile root and
// the cache folder with the compiled-QML cache, and the Qt run time's variables.
void prepareEnvironment() {
    const QString localData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (!localData.isEmpty()) {
        const QString root = QDir(localData).filePath(AppCfg::profileDataRootName());
        QString cacheDir = PathManager::storedCacheDir(root);
        if (cacheDir.isEmpty()) {
            cacheDir = QDir(root).filePath(QStringLiteral("cache"));
        }
        const QString qmlCache = QDir(cacheDir).filePath(QStringLiteral("qml/disk-cache"));
        // The program's folders are its user's alone.
        PathManager::makePrivateDir(root);
        PathManager::makePrivateDir(qmlCache);
        qputenv("QML_DISK_CACHE_PATH", qmlCache.toUtf8());
    }
    RenderSettings::applyDefaults();
    // The web view of this platform is QtWebEngine's (Debian's qt6-webview-plugins).
    qputenv("QT_WEBVIEW_PLUGIN", "webengine");
    if (webEngineSandboxOff()) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
}

int handOver(SingleApplication& app) {
    const QString link = SignInLink::firstLinkArgument(QCoreApplication::arguments());
    if (!app.sendMessage(link.isEmpty() ? QString::fromLatin1(AppConstants::kWakeupMessage) : link)) {
        qWarning("[SingleInstance] could not hand over to the running instance; this start ends without running");
    }
    return 0;
}

// Web-engine data of earlier versions lies in the application data location
// when that is not the profile root. The QML offline storage is not touched
// there: it lives under the profile root and keeps the onboarding choice.
void removeStaleWebEngineData(const QString& rootDir) {
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (appData.isEmpty() || QDir::cleanPath(appData) == QDir::cleanPath(rootDir)) {
        return;
    }
    QDir webEngine(QDir(appData).filePath(QStringLiteral("QtWebEngine")));
    if (webEngine.exists()) {
        webEngine.removeRecursively();
    }
}

void prepareSignInFolder(const QString& rootDir) {
    const QDir casdoor(QDir(rootDir).filePath(QStringLiteral("casdoor")));
    PathManager::makePrivateDir(casdoor.path());
    for (const char* sub : {"storage", "http-cache"}) {
        QDir folder(casdoor.filePath(QLatin1String(sub)));
        if (folder.exists()) {
            folder.removeRecursively();
        }
    }
}

constexpr std::chrono::milliseconds kFinalReportFlush{5000};
constexpr int kRuntimeContextPeriodMs = 30000;

// Crash reporting: on when a DSN is configured and the library starts. Its
// messages go to Qt's default output (the program's handler is not installed yet).
void startCrashReporting(const PathManager& paths) {
    const AppCfg::TestOverrides& overrides = AppCfg::activeTestOverrides();
    const QString dsn =
        overrides.reportDsn.isEmpty() ? QStringLiteral(CINDREL_REPORT_DSN) : QString::fromLatin1(overrides.reportDsn);
    if (dsn.trimmed().isEmpty()) {
        qWarning("[Config] Sentry DSN not configured - Sentry crash reporting disabled");
        return;
    }
    qInfo().noquote() << "[Config] Sentry DSN:" << crashreport::dsnWithoutKey(dsn);
    crashreport::Options options;
    options.dsn = dsn;
    options.release = QStringLiteral("cindrel-client@") + QString::fromLatin1(AppConstants::kVersion);
    options.environment = AppCfg::currentProfile().isTest ? QStringLiteral("test") : QStringLiteral("production");
    options.enableLogs = true;
    options.databasePath = QDir(paths.featureCacheDir(QStringLiteral("sentry"))).filePath(QStringLiteral("db"));
    PathManager::makePrivateDir(options.databasePath);
    const int result = crashreport::init(options);
    if (result != crashreport::kInitialized) {
        qWarning() << "[Config] Sentry initialization failed, code:" << result;
        return;
    }
    qInfo("[Config] Sentry initialized successfully");
    SentryBridge::installStartupContexts(QString::fromLatin1(AppConstants::kVersion));
}

void logStartup() {
    qInfo() << "[Startup] cindrel-qt-client starting, version:" << AppConstants::kVersion << "build:" << __DATE__
            << __TIME__;
    qInfo() << "[Startup] Qt runtime:" << qVersion() << "QSG_RHI_BACKEND:" << qgetenv("QSG_RHI_BACKEND")
            << "QT_QUICK_BACKEND:" << qgetenv("QT_QUICK_BACKEND") << "QMLSCENE_DEVICE:" << qgetenv("QMLSCENE_DEVICE");
    const AppCfg::TestOverrides& overrides = AppCfg::activeTestOverrides();
    if (overrides.any()) {
        qWarning().noquote() << "[Config] test service addresses in use:" << overrides.applied.join(QLatin1Char(' '));
    }
    if (!overrides.rejected.isEmpty()) {
        qWarning().noquote() << "[Config] test service addresses ignored (not on a loopback host):"
                             << overrides.rejected.join(QLatin1Char(' '));
    }
    if (webEngineSandboxOff()) {
        qWarning("[Startup] running as root: the web view's sandbox is turned off");
    }
}

// A window document that yields no root object ends the program with -1.
void checkRootObject(QObject* object, const QUrl& url) {
    if (object == nullptr && url == QUrl(QString::fromLatin1(kRootDocument))) {
        SentryBridge::captureCritical(QStringLiteral("startup.qml_load_failed"), QStringLiteral("root_object_missing"),
                                      QVariantMap{{QStringLiteral("url"), url.toString()}});
        QCoreApplication::exit(-1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is created or any thread started.
    ProcessSetup::apply();
    QCoreApplication::setApplicationName(QString::fromLatin1(AppConstants::kApplicationName));
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppConstants::kOrganizationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(AppConstants::kOrganizationDomain));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(AppConstants::kVersion));

    prepareEnvironment();
    // The web view is QtWebEngine, which shares OpenGL contexts with Qt Quick;
    // a back end the user chose is left as it is.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (qgetenv("QSG_RHI_BACKEND") == "opengl") {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGLRhi);
    }
    QtWebView::initialize();
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    SingleApplication app(argc, argv, QString::fromLatin1(AppConstants::kSingleInstanceKey));
    if (app.isRunning()) {
        return handOver(app);
    }

    // Web pages and folders the interface opens go to the desktop's opener
    // without any descriptor of this process.
    DesktopOpener::install(&app);
    auto* paths = new PathManager(&app);
    const QString rootDir = paths->rootDir();
    removeStaleWebEngineData(rootDir);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, rootDir);
    prepareSignInFolder(rootDir);
    // Before any job of this run: what killed runs left behind goes.
    const auto leftovers = LeftoverFiles::settle(LeftoverFiles::recordFolder(rootDir));

    ProgramLog::instance().open(paths->cacheDir());
    startCrashReporting(*paths);
    ProgramLog::instance().setCrashReportSink(&SentryBridge::messageHandlerSink());
    installMessageHandler();
    logStartup();
    LeftoverFiles::log(leftovers);

    auto* runtimeContextTimer = new QTimer(&app);
    QObject::connect(runtimeContextTimer, &QTimer::timeout, &app, &SentryBridge::refreshRuntimeContext);
    runtimeContextTimer->start(kRuntimeContextPeriodMs);

    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->setOfflineStoragePath(QDir(rootDir).filePath(QStringLiteral("qml-storage")));
    ContextWiring::ContextObjects objects = ContextWiring::createContextObjects(*engine, app, paths);

    engine->addImportPath(QString::fromLatin1(kQmlImportPath));
    QObject::connect(engine.get(), &QQmlApplicationEngine::objectCreated, &app, &checkRootObject, Qt::QueuedConnection);
    engine->load(QUrl(QString::fromLatin1(kRootDocument)));

    const int result = app.exec();
    crashreport::flush(kFinalReportFlush);
    crashreport::close();
    engine.reset();
    // Their destructors still need the application (the language's translators).
    ContextWiring::destroyContextObjects(objects);
    return result;
}
