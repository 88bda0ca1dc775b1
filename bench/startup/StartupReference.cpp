// The reference a start-up time is compared with: the least program on the
// same stack, a Qt Quick window holding one web view (QtWebView on the web
// engine) that loads a page. Prints "page-loaded" on standard output when the
// page has loaded.
//
//   StartupReference <url>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QTextStream>
#include <QtWebView/QtWebView>

int main(int argc, char* argv[]) {
    QtWebView::initialize();
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        QTextStream(stderr) << "usage: StartupReference <url>\n";
        return 2;
    }
    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("pageUrl"), QString::fromLocal8Bit(argv[1]));
    engine.loadData(R"(
import QtQuick
import QtQuick.Window
import QtWebView
Window {
    width: 1102; height: 801; visible: true; title: "Startup Reference"
    color: "#f5f8fb"
    WebView {
        anchors.fill: parent
        url: pageUrl
        onLoadingChanged: function(request) {
            if (request.status === WebView.LoadSucceededStatus || request.status === WebView.LoadFailedStatus)
                console.info("page-loaded")
        }
    }
}
)");
    if (engine.rootObjects().isEmpty()) return 1;
    return app.exec();
}
