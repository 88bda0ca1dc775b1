/*
 * Builds the mocks on one engine and hands back typed pointers to them. The engine owns the
 * objects, so the pointers are valid only as long as it lives. Call it before loading QML that
 * uses these names.
 */
#include "MockContext.h"

#include "MockBridges.h"
#include "MockShell.h"

#include <QQmlContext>
#include <QQmlEngine>

MockContextObjects installMockContext(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    MockContextObjects m;
    QQmlContext* ctx = engine->rootContext();
    // Returns the object under its concrete type, so one statement both publishes it and fills its
    // struct member.
    const auto publish = [ctx](const char* name, auto* object) {
        ctx->setContextProperty(QString::fromLatin1(name), object);
        return object;
    };
    m.pathManager = publish("PathManager", new MockPathManager(engine));
    m.casdoorHelper = publish("CasdoorHelper", new MockCasdoorHelper(engine));
    m.updateManager = publish("UpdateManager", new MockUpdateManager(engine));
    m.sentryBridge = publish("SentryBridge", new MockSentryBridge(engine));
    m.appConfig = publish("AppConfig", new MockAppConfig(engine));
    // The engine is passed twice: once to be retranslated, once as the parent.
    m.languageManager = publish("LanguageManager", new MockLanguageManager(engine, engine));
    m.cdrcBridge = publish("CdrcBridge", new MockCdrcBridge(engine));
    m.fileTransferBridge = publish("FileTransferBridge", new MockFileTransferBridge(engine));
    m.arrearsManager = publish("ArrearsManager", new MockArrearsManager(engine));
    return m;
}
