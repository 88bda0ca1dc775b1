#pragma once

// "TestSupport" in the QML tests: the program's log as the tests' messages
// produced it, a fake server on 127.0.0.1 (the sign-on server of the sign-in
// page, the support service of the support chat, the far ends of what the
// engine loads by address), and the process's heap while a test runs.

#include <cdrc/testsupport/FakeHttpServer.h>
#include <cdrc/testsupport/HeldLoopFlood.h>
#include <cdrc/testsupport/TestSupport.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <memory>

class QmlTestSupport : public QObject {
    Q_OBJECT
    // Times the interface asked the application to quit (Qt.quit()).
    Q_PROPERTY(int quitRequests MEMBER quitRequests_ NOTIFY quitRequestsChanged)
    // Addresses the interface opened with the desktop (Qt.openUrlExternally),
    // in order, as text; nothing is really opened.
    Q_PROPERTY(QStringList openedUrls MEMBER openedUrls_ NOTIFY openedUrlsChanged)
    // The limit, in milliseconds, of a test's wait for something bound to
    // happen (tryVerify, tryCompare): the C++ tests' limit, and only a failing
    // test ever waits for it.
    Q_PROPERTY(int waitBound READ waitBound CONSTANT)
    // What a capped reply may take at its peak, in caps (kPeakLimitsAtMost).
    Q_PROPERTY(int peakLimitsAtMost READ peakLimitsAtMost CONSTANT)
    // The cap and the deadline of every load the QML engine makes.
    Q_PROPERTY(double engineLoadCapBytes READ engineLoadCapBytes CONSTANT)
    Q_PROPERTY(int engineLoadDeadlineMs READ engineLoadDeadlineMs CONSTANT)

public:
    using QObject::QObject;
    ~QmlTestSupport() override;

    static int waitBound() { return cdrc::testsupport::kWaitBoundMs; }

    // Every Qt message (QML console output included) since the last clearLog(),
    // which also starts the capture.
    Q_INVOKABLE QString logText() const;
    Q_INVOKABLE void clearLog();
    static void installMessageCapture();

    // The fake sign-on server, started on first use; "http://127.0.0.1:<port>".
    Q_INVOKABLE QString signOnBaseUrl();
    // A page at `path` with the status and HTML body, sent after `delayMs`;
    // "{state}" in the body becomes the request's "state" query item, escaped
    // for HTML (a consent page carries the state on to its form).
    Q_INVOKABLE void routePage(const QString& path, int status, const QString& body, int delayMs = 0);
    // A 302 at `path` to `location`, where "{state}" becomes the request's
    // "state" query item (the sign-on server sends back the state it got).
    Q_INVOKABLE void routeRedirect(const QString& path, const QString& location);
    // Takes every request to `path` and never answers it.
    Q_INVOKABLE void routeSilent(const QString& path);
    // Requests that reached `path` since the last clearRequests().
    Q_INVOKABLE int requestCount(const QString& path);
    Q_INVOKABLE void clearRequests();
    // An address on 127.0.0.1 where nothing listens.
    Q_INVOKABLE QString refusingUrl() const;
    // A script at `path` (JavaScript, sent after `delayMs`).
    Q_INVOKABLE void routeScript(const QString& path, const QString& script, int delayMs = 0);
    // A small PNG picture at `path`.
    Q_INVOKABLE void routePicture(const QString& path);
    // `bytes` of filler at `path` as fast as the client takes them: with a
    // length announced, chunked, or (`closeDelimited`) ended by closing.
    Q_INVOKABLE void routeGenerated(const QString& path, double bytes, bool announceLength, bool closeDelimited);
    // "200 OK" at `path` and then header lines without end.
    Q_INVOKABLE void routeEndlessHeaders(const QString& path);
    // A body at `path` of 32 bytes every 2 s, without end (FakeReply::Trickle).
    Q_INVOKABLE void routeTrickle(const QString& path);
    // Bytes of the reply to the last request to `path` that the server handed
    // to its socket: of its body, and of the header lines of an endless
    // header section.
    Q_INVOKABLE double bytesSent(const QString& path);
    Q_INVOKABLE double headerBytesSent(const QString& path);
    // The reply to the last request to `path` is over: all sent, or the
    // client closed the connection first (clientClosedEarly tells which).
    Q_INVOKABLE bool replyEnded(const QString& path);
    Q_INVOKABLE bool clientClosedEarly(const QString& path);

    // The process's heap (HeapBytesInUse of the test support): the highest
    // growth between startHeapWatch() and stopHeapWatch(), which returns it.
    Q_INVOKABLE void startHeapWatch();
    Q_INVOKABLE double stopHeapWatch();
    static int peakLimitsAtMost();
    static double engineLoadCapBytes();
    static int engineLoadDeadlineMs();

    // Routes file, http and https addresses to recordOpenedUrl.
    void captureOpenedUrls();
    Q_INVOKABLE void clearOpenedUrls() {
        openedUrls_.clear();
        emit openedUrlsChanged();
    }
    // Builds `qml` in a new engine that shares this engine's import paths and
    // local storage, as the next program start would, and returns the built
    // object's `property`; an invalid value when the document fails.
    Q_INVOKABLE QVariant propertyInNewEngine(const QString& qml, const QString& property);
    // Folder for screenshots of the interface (environment variable
    // CINDREL_QML_SHOTS), created on demand; empty when unset, so screenshot
    // tests skip themselves in ordinary runs.
    Q_INVOKABLE QString screenshotFolder() const;

    void countQuitRequest() {
        ++quitRequests_;
        emit quitRequestsChanged();
    }

signals:
    void quitRequestsChanged();
    void openedUrlsChanged();

private slots:
    void recordOpenedUrl(const QUrl& url) {
        openedUrls_ << url.toString(QUrl::FullyEncoded);
        emit openedUrlsChanged();
    }

private:
    int quitRequests_ = 0;
    QStringList openedUrls_;
    bool capturingUrls_ = false;
    cdrc::testsupport::FakeHttpServer& server();

    // The last request to `path`; a record with an empty path when none came.
    cdrc::testsupport::HttpRequestRecord lastRequestTo(const QString& path);

    std::unique_ptr<cdrc::testsupport::FakeHttpServer> server_;
    std::unique_ptr<cdrc::testsupport::HeapPeakSampler> heapWatch_;
};
