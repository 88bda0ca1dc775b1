#include "MockContext.h"

#include "MockBridges.h"
#include "MockShell.h"

#include <QQmlContext>
#include <QQmlEngine>

MockContextObjects installMockContext(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    MockContextObjects m;
    QQmlContext* ctx = engine->rootContext();
    m.pathManager = new MockPathManager(engine);
    ctx->setContextProperty(QStringLiteral("PathManager"), m.pathManager);
    m.casdoorHelper = new MockCasdoorHelper(engine);
    ctx->setContextProperty(QStringLiteral("CasdoorHelper"), m.casdoorHelper);
    m.updateManager = new MockUpdateManager(engine);
    ctx->setContextProperty(QStringLiteral("UpdateManager"), m.updateManager);
    m.sentryBridge = new MockSentryBridge(engine);
    ctx->setContextProperty(QStringLiteral("SentryBridge"), m.sentryBridge);
    m.appConfig = new MockAppConfig(engine);
    ctx->setContextProperty(QStringLiteral("AppConfig"), m.appConfig);
    m.languageManager = new MockLanguageManager(engine, engine);
    ctx->setContextProperty(QStringLiteral("LanguageManager"), m.languageManager);
    m.cdrcBridge = new MockCdrcBridge(engine);
    ctx->setContextProperty(QStringLiteral("CdrcBridge"), m.cdrcBridge);
    m.fileTransferBridge = new MockFileTransferBridge(engine);
    ctx->setContextProperty(QStringLiteral("FileTransferBridge"), m.fileTransferBridge);
    m.arrearsManager = new MockArrearsManager(engine);
    ctx->setContextProperty(QStringLiteral("ArrearsManager"), m.arrearsManager);
    return m;
}
