/*
 * Makes the process-wide settings a web view in a Qt Quick window depends on, with initialize()
 * last.
 */
#include "WebViewSetup.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QtWebView>

#include <unistd.h>

void prepareWebView() {
    // A value already in the environment is left as it is.
    if (geteuid() == 0 && qgetenv("QTWEBENGINE_DISABLE_SANDBOX").isEmpty()) {
        qWarning("Running as root: the web engine's sandbox is turned off");
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGLRhi);
    QtWebView::initialize();
}
