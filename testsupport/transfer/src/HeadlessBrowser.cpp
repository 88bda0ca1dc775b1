/*
 * Runs a Chromium on one URL for as long as the object lives. The constructor starts it in its own
 * profile folder, and the destructor ends it before the members, profile_ included, are destroyed.
 */
#include "cdrc/testsupport/HeadlessBrowser.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QStandardPaths>

namespace cdrc::testsupport {

HeadlessBrowser::HeadlessBrowser(const QString& url) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (program.isEmpty() || !profile_.isValid()) return;
    process_.setProgram(program);
    // With the mDNS feature disabled, WebRTC candidates carry plain local addresses instead of
    // ".local" names.
    process_.setArguments({"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--user-data-dir=" + profile_.path(), "--allow-loopback-in-peer-connection",
                           "--disable-features=WebRtcHideLocalIpsWithMdns", "--use-fake-ui-for-media-stream",
                           "--use-fake-device-for-media-stream", url});
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start();
    started_ = process_.waitForStarted(kWaitBoundMs);
}

HeadlessBrowser::~HeadlessBrowser() {
    if (process_.state() == QProcess::NotRunning) return;
    // A polite end comes first; after 10 seconds without an exit the process is killed, so the
    // destructor waits about 20 seconds at worst.
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

}  // namespace cdrc::testsupport
