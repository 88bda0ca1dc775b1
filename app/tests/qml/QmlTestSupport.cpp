#include "QmlTestSupport.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QUrlQuery>

namespace {

QMutex logMutex;
QString capturedLog;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        QMutexLocker lock(&logMutex);
        capturedLog += message;
        capturedLog += QLatin1Char('\n');
    }
    if (previousHandler) previousHandler(type, context, message);
}

}  // namespace

QmlTestSupport::~QmlTestSupport() {
    if (capturingUrls_) {
        for (const char* scheme : {"file", "http", "https"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
}

void QmlTestSupport::installMessageCapture() {
    // The test framework installs its own handler when the tests start; ours
    // goes in front of it and passes every message on.
    QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    if (previous != captureMessage) previousHandler = previous;
}

QString QmlTestSupport::logText() const {
    QMutexLocker lock(&logMutex);
    return capturedLog;
}

void QmlTestSupport::clearLog() {
    installMessageCapture();
    QMutexLocker lock(&logMutex);
    capturedLog.clear();
}

cdrc::testsupport::FakeHttpServer& QmlTestSupport::server() {
    if (!server_) server_ = std::make_unique<cdrc::testsupport::FakeHttpServer>();
    return *server_;
}

QString QmlTestSupport::signOnBaseUrl() { return server().BaseUrl(); }

void QmlTestSupport::routePage(const QString& path, int status, const QString& body, int delayMs) {
    server().Route("GET", path, [status, body, delayMs](const cdrc::testsupport::HttpRequestRecord& request) {
        QString page = body;
        page.replace(QStringLiteral("{state}"), request.query.queryItemValue(QStringLiteral("state")).toHtmlEscaped());
        auto reply = cdrc::testsupport::FakeReply::Raw(page.toUtf8(), status, "text/html; charset=utf-8");
        reply.delay = std::chrono::milliseconds(delayMs);
        return reply;
    });
}

void QmlTestSupport::routeRedirect(const QString& path, const QString& location) {
    server().Route("GET", path, [location](const cdrc::testsupport::HttpRequestRecord& request) {
        QString target = location;
        target.replace(QStringLiteral("{state}"), request.query.queryItemValue(QStringLiteral("state")));
        return cdrc::testsupport::FakeReply::Redirect(QUrl(target), 302);
    });
}

void QmlTestSupport::routeSilent(const QString& path) {
    server().Route("GET", path, cdrc::testsupport::FakeReply::Silent());
}

int QmlTestSupport::requestCount(const QString& path) { return int(server().RequestsTo(path).size()); }

void QmlTestSupport::clearRequests() { server().ClearRequests(); }

QString QmlTestSupport::refusingUrl() const { return cdrc::testsupport::FakeHttpServer::RefusingUrl(); }

void QmlTestSupport::captureOpenedUrls() {
    capturingUrls_ = true;
    for (const char* scheme : {"file", "http", "https"}) {
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "recordOpenedUrl");
    }
}

QVariant QmlTestSupport::propertyInNewEngine(const QString& qml, const QString& property) {
    auto* current = qobject_cast<QQmlEngine*>(parent());
    if (current == nullptr) return {};
    QQmlEngine engine;
    engine.setImportPathList(current->importPathList());
    engine.setOfflineStoragePath(current->offlineStoragePath());
    QQmlComponent component(&engine);
    component.setData(qml.toUtf8(), QUrl());
    std::unique_ptr<QObject> object(component.create());
    if (!object) {
        qWarning() << "propertyInNewEngine:" << component.errorString();
        return {};
    }
    return object->property(property.toUtf8().constData());
}

QString QmlTestSupport::screenshotFolder() const {
    const QString folder = qEnvironmentVariable("CINDREL_QML_SHOTS");
    if (!folder.isEmpty()) QDir().mkpath(folder);
    return folder;
}
