/*
 * Turns the current server profile into ready bridge objects that belong to the application
 * object. Which bridges exist is settled at compile time: a bridge header found in the tree
 * defines a macro, and without it the matching function logs a warning and returns null. For the
 * core bridge, the service endpoints and the data folder are prepared first, then the bridge is
 * constructed and initialised, and its encryption signals are connected last. Both functions
 * return a plain QObject pointer, so a caller needs neither bridge class.
 */
#include "startup/BridgeWiring.h"

#include "bridge/BridgeProfile.h"
#include "shell/AppCfg.h"
#include "shell/PathManager.h"
#include "shell/SentryBridge.h"

#include "cdrc/PrivateFolders.h"
#include "cdrc/ServiceEndpoints.h"

#include <QCoreApplication>
#include <QDir>
#include <QVariantMap>

#include <utility>

// The bridges are built beside this program; each is wired as soon as its
// header is part of the tree.
#if __has_include("bridge/CdrcBridge.h")
#include "bridge/CdrcBridge.h"
#include "bridge/CoreUserAssets.h"
#define CINDREL_HAS_CDRC_BRIDGE 1
#endif
#if __has_include("bridge/FileTransferBridge.h")
#include "bridge/FileTransferBridge.h"
#define CINDREL_HAS_FILE_TRANSFER_BRIDGE 1
#endif

namespace BridgeWiring {

namespace {

// Holds no state: each call asks AppCfg afresh, so one shared instance is enough.
class AppCfgProfile : public BridgeProfile {
public:
    QString apiBaseUrl() const override { return QString::fromLatin1(AppCfg::currentProfile().apiBaseUrl); }
    QString dataRootName() const override { return AppCfg::profileDataRootName(); }
};

// Its only caller is compiled out together with the core bridge, hence maybe_unused.
[[maybe_unused]] QVariantMap encryptionData(quint64 operationId, const QString& source, const QString& target) {
    return QVariantMap{{QStringLiteral("operation_id"), operationId},
                       {QStringLiteral("source_file"), source},
                       {QStringLiteral("target_file"), target}};
}

}  // namespace

// The function-local static is made at the first call and lasts until the process exits, so a
// bridge may keep the reference.
const BridgeProfile& serverProfile() {
    static const AppCfgProfile profile;
    return profile;
}

QObject* createCdrcBridge(const PathManager& paths, QCoreApplication& app) {
    const AppCfg::ServerProfile& profile = AppCfg::currentProfile();
    // Stands outside the conditional part, so the core gets its addresses in a build without the
    // bridge too.
    cdrc::SetServiceEndpoints(QString::fromLatin1(profile.casdoorEndpoint), QString::fromLatin1(profile.kmsUrl));
    const QString coreDataRoot = paths.featureDataDir(QStringLiteral("cdrc"));
    cdrc::detail::MakePrivatePath(coreDataRoot);
#ifdef CINDREL_HAS_CDRC_BRIDGE
    auto* bridge = new CdrcBridge(QDir(coreDataRoot).filePath(QStringLiteral("meta.db")), coreDataRoot,
                                  QString::fromLatin1(profile.apiBaseUrl), QString(), &CoreUserAssets::create,
                                  SentryBridge::messageHandlerSink(), serverProfile(), &app);
    bridge->initialize();
    // Breadcrumbs of file encryption; a failure's notification is not recorded.
    const auto crumb = [](const char* level, const char* message) {
        // The trailing pack swallows whatever else a signal carries, so one lambda fits all four
        // signals. Capturing bare pointers is enough because the callers pass string literals.
        return [level, message](auto id, const QString& source, const QString& target, const auto&...) {
            SentryBridge::addBreadcrumb(QStringLiteral("cdrc.crypto"), QString::fromLatin1(level),
                                        QString::fromLatin1(message), encryptionData(id, source, target));
        };
    };
    // With the application as context, the connection ends when either the bridge or the
    // application is destroyed.
    QObject::connect(bridge, &CdrcBridge::encryptFileStarted, &app, crumb("info", "encryptFile started"));
    QObject::connect(bridge, &CdrcBridge::encryptFileSucceeded, &app, crumb("info", "encryptFile succeeded"));
    QObject::connect(bridge, &CdrcBridge::encryptFileFailed, &app, crumb("error", "encryptFile failed"));
    QObject::connect(bridge, &CdrcBridge::encryptFileCanceled, &app, crumb("info", "encryptFile canceled"));
    return bridge;
#else
    Q_UNUSED(app);
    qWarning("[Startup] built without CdrcBridge: the interface has no core session");
    return nullptr;
#endif
}

QObject* createFileTransferBridge(QCoreApplication& app) {
#ifdef CINDREL_HAS_FILE_TRANSFER_BRIDGE
    FileTransferBridge::Environment environment;
    environment.signalUrl = QString::fromLatin1(AppCfg::currentProfile().transferSignalUrl);
    return new FileTransferBridge(std::move(environment), &app);
#else
    Q_UNUSED(app);
    qWarning("[Startup] built without FileTransferBridge: sending files is not available");
    return nullptr;
#endif
}

}  // namespace BridgeWiring
