#include "startup/ContextWiring.h"

#include "startup/BridgeWiring.h"
#include "startup/QmlNetwork.h"

#include "shell/AppConfig.h"
#include "shell/AppConstants.h"
#include "shell/ArrearsManager.h"
#include "shell/CasdoorHelper.h"
#include "shell/DetachedProgram.h"
#include "shell/LanguageManager.h"
#include "shell/PathManager.h"
#include "shell/SentryBridge.h"
#include "shell/SignInLink.h"
#include "shell/SingleApplication.h"
#include "shell/UpdateManager.h"

#include <QDir>
#include <QLocale>
#include <QMetaProperty>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QTimer>
#include <QTranslator>

namespace ContextWiring {

void applyCacheDirEnvironment(const PathManager& paths, UpdateManager& updates) {
    const QString cacheDir = paths.cacheDir();
    // Read by QML engines made from now on; the running one keeps its folder.
    qputenv("QML_DISK_CACHE_PATH", QDir(cacheDir).filePath(QStringLiteral("qml/disk-cache")).toUtf8());
    updates.setCacheDirectory(cacheDir);
}

void followCacheDirectory(PathManager& paths, UpdateManager& updates, QObject* context) {
    applyCacheDirEnvironment(paths, updates);
    QObject::connect(&paths, &PathManager::cacheDirChanged, context,
                     [&paths, &updates] { applyCacheDirEnvironment(paths, updates); });
}

void destroyContextObjects(ContextObjects& objects) {
    delete objects.arrearsManager;
    delete objects.fileTransferBridge;
    delete objects.cdrcBridge;
    delete objects.languageManager;
    delete objects.appConfig;
    delete objects.sentryBridge;
    delete objects.updateManager;
    objects = ContextObjects{};
}

bool handOverSignInLink(const QString& message, CasdoorHelper& helper) {
    const std::optional<SignInLink::Callback> callback = SignInLink::parse(message);
    if (!callback) {
        return false;
    }
    helper.handleAuthCode(callback->code, callback->state);
    return true;
}

void connectCrashReportHooks(CasdoorHelper& helper, UpdateManager& updates) {
    const QString auth = QStringLiteral("auth");
    const QString update = QStringLiteral("update");
    QObject::connect(&helper, &CasdoorHelper::loginSuccess, &helper, [auth](const QVariantMap& user) {
        SentryBridge::setUser(user.value(QStringLiteral("authUserId")).toString(),
                              user.value(QStringLiteral("userName")).toString(),
                              user.value(QStringLiteral("email")).toString());
        SentryBridge::addBreadcrumb(auth, QStringLiteral("info"), QStringLiteral("login succeeded"));
    });
    QObject::connect(&helper, &CasdoorHelper::loginFailed, &helper, [auth](const QString& message) {
        SentryBridge::addBreadcrumb(auth, QStringLiteral("error"), QStringLiteral("login failed: %1").arg(message));
    });
    QObject::connect(&helper, &CasdoorHelper::logoutCompleted, &helper, [auth] {
        SentryBridge::addBreadcrumb(auth, QStringLiteral("info"), QStringLiteral("logout completed"));
        SentryBridge::clearUser();
    });
    QObject::connect(&helper, &CasdoorHelper::logoutFailed, &helper, [auth](const QString& message) {
        SentryBridge::addBreadcrumb(auth, QStringLiteral("warning"), QStringLiteral("logout failed: %1").arg(message));
    });
    QObject::connect(&updates, &UpdateManager::updateAvailable, &updates,
                     [update](const QString& version, const QString&, bool force) {
                         SentryBridge::addBreadcrumb(
                             update, QStringLiteral("info"), QStringLiteral("update available"),
                             QVariantMap{{QStringLiteral("version"), version}, {QStringLiteral("force"), force}});
                     });
    QObject::connect(&updates, &UpdateManager::checkUpdateFailed, &updates, [update](const QString& message) {
        SentryBridge::addBreadcrumb(update, QStringLiteral("warning"),
                                    QStringLiteral("check update failed: %1").arg(message));
    });
    QObject::connect(&updates, &UpdateManager::downloadFinished, &updates, [update] {
        SentryBridge::addBreadcrumb(update, QStringLiteral("info"), QStringLiteral("update download finished"));
    });
    QObject::connect(&updates, &UpdateManager::downloadFailed, &updates, [update](const QString& message) {
        SentryBridge::addBreadcrumb(update, QStringLiteral("warning"),
                                    QStringLiteral("update download failed: %1").arg(message));
    });
}

namespace {

// At its first load the engine installs, as a child of its own, Qt's
// catalogue for the default locale of that moment; asked before the language
// manager's, it would keep Qt's own texts (standard buttons, the file
// chooser's) in that language whatever the interface's, and after any switch.
// The language manager loads Qt's catalogue of the interface language.
void dropEngineCatalogues(QQmlApplicationEngine& engine) {
    const QList<QTranslator*> own = engine.findChildren<QTranslator*>(Qt::FindDirectChildrenOnly);
    for (QTranslator* catalogue : own) {
        QCoreApplication::removeTranslator(catalogue);
        delete catalogue;
    }
    if (!own.isEmpty()) {
        engine.retranslate();
    }
}

}  // namespace

LanguageManager* wireLanguage(QQmlApplicationEngine& engine, QObject* parent) {
    dropEngineCatalogues(engine);
    auto* manager = new LanguageManager(parent);
    manager->applyInitialLanguage();
    engine.rootContext()->setContextProperty(QStringLiteral("LanguageManager"), manager);
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, manager,
                     [&engine] { dropEngineCatalogues(engine); });
    // The window passes its locale, the date and number forms of Qt's
    // controls and dialogs, down to everything in it; it took the default
    // one when it was made, and follows the language's from then on.
    QObject::connect(manager, &LanguageManager::languageChanged, &engine, [&engine] {
        for (QObject* root : engine.rootObjects()) {
            const QMetaObject* type = root->metaObject();
            const int locale = type->indexOfProperty("locale");
            if (locale >= 0 && type->property(locale).isWritable()) {
                root->setProperty("locale", QLocale());
            }
        }
    });
    QObject::connect(manager, &LanguageManager::languageChanged, &engine, &QQmlApplicationEngine::retranslate);
    return manager;
}

void restartAfterServerSwitch(SingleApplication& app) {
    SentryBridge::addBreadcrumb(QStringLiteral("app"), QStringLiteral("info"),
                                QStringLiteral("environment switch requested"));
    app.releaseSingleInstance();
    const QString program = QCoreApplication::applicationFilePath();
    // The new program holds none of this one's descriptors: nothing of this
    // run (its databases, the web engine's helpers waiting on their sockets)
    // is kept open by it. It gets the environment this one was started with
    // and needs nothing more: it sets its own variables again as it starts,
    // reads the new profile from server.ini, and learns from its argument
    // that the server choice was just made.
    QString error;
    if (!DetachedProgram::start(program, {QString::fromLatin1(AppConstants::kServerSwitchedArgument)}, &error)) {
        // The new profile is stored; the next manual start uses it.
        qWarning().noquote() << "[Startup] restart after the server switch failed:" << program << "-" << error;
    }
    QCoreApplication::quit();
}

ContextObjects createContextObjects(QQmlApplicationEngine& engine, SingleApplication& app, PathManager* paths) {
    // Before the engine loads anything: all it loads by address is guarded.
    QmlNetwork::install(engine);
    ContextObjects objects;
    QQmlContext* context = engine.rootContext();

    objects.pathManager = paths;
    context->setContextProperty(QStringLiteral("PathManager"), paths);

    objects.casdoorHelper = CasdoorHelper::instance();
    context->setContextProperty(QStringLiteral("CasdoorHelper"), objects.casdoorHelper);

    UpdateSettings updateSettings = UpdateSettings::fromCurrentProfile();
    updateSettings.cacheDir = paths->cacheDir();
    objects.updateManager = new UpdateManager(updateSettings, &app);
    UpdateManager* updates = objects.updateManager;
    followCacheDirectory(*paths, *updates, &app);
    context->setContextProperty(QStringLiteral("UpdateManager"), updates);

    objects.sentryBridge = new SentryBridge(&app);
    context->setContextProperty(QStringLiteral("SentryBridge"), objects.sentryBridge);

    objects.appConfig = new AppConfig(&app);
    QObject::connect(
        objects.appConfig, &AppConfig::restartRequested, &app, [&app] { restartAfterServerSwitch(app); },
        Qt::QueuedConnection);
    context->setContextProperty(QStringLiteral("AppConfig"), objects.appConfig);

    objects.languageManager = wireLanguage(engine, &app);
    SentryBridge::setTag(QStringLiteral("language"), objects.languageManager->currentLanguage());
    QObject::connect(objects.languageManager, &LanguageManager::languageChanged, &app,
                     [](const QString& code) { SentryBridge::setTag(QStringLiteral("language"), code); });

    objects.cdrcBridge = BridgeWiring::createCdrcBridge(*paths, app);
    context->setContextProperty(QStringLiteral("CdrcBridge"), objects.cdrcBridge);

    objects.fileTransferBridge = BridgeWiring::createFileTransferBridge(app);
    context->setContextProperty(QStringLiteral("FileTransferBridge"), objects.fileTransferBridge);

    objects.arrearsManager = new ArrearsManager(&app);
    context->setContextProperty(QStringLiteral("ArrearsManager"), objects.arrearsManager);

    connectCrashReportHooks(*objects.casdoorHelper, *updates);
    CasdoorHelper* helper = objects.casdoorHelper;
    QObject::connect(&app, &SingleApplication::messageReceived, &app, [helper](const QString& message) {
        // The link carries an authorisation code: only its kind reaches the log.
        if (handOverSignInLink(message, *helper)) {
            qInfo("[SingleInstance] sign-in link handed over by a second start");
        } else {
            qInfo("[SingleInstance] message from a second start ignored");
        }
    });
    // Runs once the event loop has started, after the window exists.
    QTimer::singleShot(0, &app, [helper] {
        const QString link = SignInLink::firstLinkArgument(QCoreApplication::arguments());
        if (!link.isEmpty()) {
            handOverSignInLink(link, *helper);
        }
    });
    return objects;
}

}  // namespace ContextWiring
