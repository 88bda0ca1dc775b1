#pragma once

// "TestSupport" in the QML tests: the program's log as the tests' messages
// produced it, and a fake sign-on server on 127.0.0.1 for the sign-in page.

#include <cdrc/testsupport/FakeHttpServer.h>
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

    std::unique_ptr<cdrc::testsupport::FakeHttpServer> server_;
};
