// Qt Quick Test runner of the interface: every engine gets the program's
// network access for what it loads by address, the mock context objects and
// "TestSupport"; CINDREL_QML_IMPORT_OVERRIDES puts a folder of
// stand-in modules in front of the program's own (the window tests replace
// the sign-in page's web view with a scripted one); CINDREL_QML_WEBVIEW=1
// prepares Qt WebView's web-engine back end for the sign-in page tests.

#include "QmlTestSupport.h"
#include "WebViewSetup.h"
#include "mocks/MockContext.h"
#include "startup/QmlNetwork.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

class QmlTestSetup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        // What the engine loads by address goes through the program's guard.
        QmlNetwork::install(*engine);
        installMockContext(engine);
        // Local storage (the onboarding guide's choice) stays inside this run;
        // every engine of the run shares it, as successive program starts do.
        engine->setOfflineStoragePath(storage_.path());
        const QByteArray overrides = qgetenv("CINDREL_QML_IMPORT_OVERRIDES");
        if (!overrides.isEmpty()) engine->addImportPath(QString::fromLocal8Bit(overrides));
        auto* support = new QmlTestSupport(engine);
        QObject::connect(engine, &QQmlEngine::quit, support, &QmlTestSupport::countQuitRequest);
        support->captureOpenedUrls();
        engine->rootContext()->setContextProperty(QStringLiteral("TestSupport"), support);
    }

private:
    QTemporaryDir storage_;
};

int main(int argc, char** argv) {
    if (qgetenv("CINDREL_QML_WEBVIEW") == "1") prepareWebView();
    QmlTestSetup setup;
    return quick_test_main_with_setup(argc, argv, "cindrel_qml", nullptr, &setup);
}

#include "QmlTestMain.moc"
