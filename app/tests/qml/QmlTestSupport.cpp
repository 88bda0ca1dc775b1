/*
 * Gives QML tests a helper for what QML cannot do itself: reading the log, scripting a local HTTP
 * server, catching opened addresses, measuring heap growth and evaluating QML in a second engine.
 * A test sets up its routes, lets the interface load them and then asks what was requested and
 * sent. The captured log is shared by the whole process and guarded by a mutex, while the server
 * and the heap watch belong to one object and are made on demand.
 */
#include "QmlTestSupport.h"

#include "startup/QmlNetwork.h"

#include <QBuffer>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QImage>
#include <QMutex>
#include <QMutexLocker>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QUrlQuery>

namespace {

// Guards capturedLog: Qt calls the message handler on whichever thread logs.
QMutex logMutex;
QString capturedLog;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        // Held for the append alone, so a slow next handler does not block other threads that log.
        QMutexLocker lock(&logMutex);
        capturedLog += message;
        capturedLog += QLatin1Char('\n');
    }
    if (previousHandler) previousHandler(type, context, message);
}

}  // namespace

// Qt keeps these handlers for the whole process, so they are taken back here. The schemes must
// match those in captureOpenedUrls.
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
    // If the capture is already in front, the call returns captureMessage itself. Storing that
    // would make the handler call itself without end.
    if (previous != captureMessage) previousHandler = previous;
}

QString QmlTestSupport::logText() const {
    QMutexLocker lock(&logMutex);
    return capturedLog;
}

void QmlTestSupport::clearLog() {
    // Installed again because the framework may have put its own handler in front since the last
    // call.
    installMessageCapture();
    QMutexLocker lock(&logMutex);
    capturedLog.clear();
}

cdrc::testsupport::FakeHttpServer& QmlTestSupport::server() {
    if (!server_) server_ = std::make_unique<cdrc::testsupport::FakeHttpServer>();
    return *server_;
}

QString QmlTestSupport::signOnBaseUrl() { return server().BaseUrl(); }

// The reply is made per request: "{state}" in the body becomes the request's state parameter, so
// ?state=a1 puts a1 there. It is escaped because it lands in HTML.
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
        // Not HTML-escaped as in routePage, since the value goes into an address.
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

void QmlTestSupport::routeScript(const QString& path, const QString& script, int delayMs) {
    auto reply = cdrc::testsupport::FakeReply::Raw(script.toUtf8(), 200, "text/javascript; charset=utf-8");
    reply.delay = std::chrono::milliseconds(delayMs);
    server().Route("GET", path, reply);
}

void QmlTestSupport::routePicture(const QString& path) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        qFatal("routePicture: the picture could not be made");
    }
    server().Route("GET", path, cdrc::testsupport::FakeReply::Raw(png, 200, "image/png"));
}

// QML numbers are doubles, hence the type of bytes. The body goes out in pieces of 256 KiB, so 1
// MiB takes four; it is generated filler under a picture's content type.
void QmlTestSupport::routeGenerated(const QString& path, double bytes, bool announceLength, bool closeDelimited) {
    auto reply = cdrc::testsupport::FakeReply::Generated(static_cast<qint64>(bytes), announceLength);
    reply.headers = {{"Content-Type", "image/png"}};
    reply.closeDelimited = closeDelimited;
    reply.pieceBytes = 256 * 1024;
    server().Route("GET", path, reply);
}

void QmlTestSupport::routeEndlessHeaders(const QString& path) {
    server().Route("GET", path, cdrc::testsupport::FakeReply::EndlessHeaders());
}

void QmlTestSupport::routeTrickle(const QString& path) {
    server().Route("GET", path, cdrc::testsupport::FakeReply::Trickle());
}

// Without a request the result is a default record, so the callers below need no check of their
// own.
cdrc::testsupport::HttpRequestRecord QmlTestSupport::lastRequestTo(const QString& path) {
    const QList<cdrc::testsupport::HttpRequestRecord> requests = server().RequestsTo(path);
    return requests.isEmpty() ? cdrc::testsupport::HttpRequestRecord() : requests.last();
}

double QmlTestSupport::bytesSent(const QString& path) {
    return static_cast<double>(lastRequestTo(path).replyBodyBytesSent);
}

double QmlTestSupport::headerBytesSent(const QString& path) {
    return static_cast<double>(lastRequestTo(path).replyHeaderBytesSent);
}

// True when the reply went out whole or the client hung up first; clientClosedEarly tells the two
// apart.
bool QmlTestSupport::replyEnded(const QString& path) {
    const cdrc::testsupport::HttpRequestRecord request = lastRequestTo(path);
    return request.replyComplete || request.clientClosedEarly;
}

bool QmlTestSupport::clientClosedEarly(const QString& path) { return lastRequestTo(path).clientClosedEarly; }

void QmlTestSupport::startHeapWatch() { heapWatch_ = std::make_unique<cdrc::testsupport::HeapPeakSampler>(); }

// Needs a running watch and ends the run without one. The peak is read before the reset destroys
// the sampler.
double QmlTestSupport::stopHeapWatch() {
    if (!heapWatch_) {
        qFatal("stopHeapWatch: no watch was started");
    }
    const qint64 peak = heapWatch_->PeakGrowth();
    heapWatch_.reset();
    return static_cast<double>(peak);
}

int QmlTestSupport::peakLimitsAtMost() { return static_cast<int>(cdrc::testsupport::kPeakLimitsAtMost); }

double QmlTestSupport::engineLoadCapBytes() { return static_cast<double>(QmlNetwork::kMaxLoadBytes); }

int QmlTestSupport::engineLoadDeadlineMs() { return static_cast<int>(QmlNetwork::kLoadDeadline.count()); }

void QmlTestSupport::captureOpenedUrls() {
    capturingUrls_ = true;
    for (const char* scheme : {"file", "http", "https"}) {
        // The slot is found by its name at run time, so renaming it compiles but breaks the
        // capture.
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "recordOpenedUrl");
    }
}

// Uses the current engine's import paths and storage folder, so it sees what that engine stored,
// as a later program start would. The mock context objects are not installed in it. The value must
// be plain data, since the object and engine are gone on return.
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

// Empty when the variable is not set, and then no folder is made.
QString QmlTestSupport::screenshotFolder() const {
    const QString folder = qEnvironmentVariable("CINDREL_QML_SHOTS");
    if (!folder.isEmpty()) QDir().mkpath(folder);
    return folder;
}
