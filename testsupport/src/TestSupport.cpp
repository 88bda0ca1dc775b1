/*
 * Gives tests a scratch folder, bounded waits, file access that throws on failure, source paths
 * and end-of-thread hooks. Both waiting helpers pump the calling thread's Qt events themselves, so
 * queued signals and timers still arrive while a test blocks. The thread hooks run on the thread
 * that is ending.
 */
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>

#ifndef CDRC_SOURCE_DIR_FOR_SUPPORT
#define CDRC_SOURCE_DIR_FOR_SUPPORT ""
#endif

namespace cdrc::testsupport {

TempDir::TempDir() : dir_(QDir::tempPath() + QStringLiteral("/cdrc-test-XXXXXX")) {
    if (!dir_.isValid()) {
        throw std::runtime_error("cannot create a temporary folder");
    }
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout.count());
    while (!done()) {
        // Asking once more after expiry lets work that finished during the last pump or sleep
        // still count as success.
        if (deadline.hasExpired()) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() alone leaves deleteLater() requests pending, so a condition waiting for
        // an object to vanish would time out without this.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

void SpinEventLoop(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot open " + path.toStdString());
    }
    return file.readAll();
}

void WriteFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    // A short write is an error too, not just a failed open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

QString SourcePath(const QString& relative) {
    return QDir(QStringLiteral(CDRC_SOURCE_DIR_FOR_SUPPORT)).filePath(relative);
}

// OPENSSL_thread_stop() frees the calling thread's state, so a queued connection would clean up
// the wrong thread.
void ReleaseOpenSslStateOnFinish(QThread* thread) {
    // Emitted on the ending thread itself, before wait() returns anywhere.
    QObject::connect(
        thread, &QThread::finished, thread, [] { OPENSSL_thread_stop(); }, Qt::DirectConnection);
}

void AtThisThreadsEnd(std::function<void()> call) {
    struct AtEnd {
        std::vector<std::function<void()>> calls;
        ~AtEnd() {
            for (const auto& c : calls) c();
        }
    };
    // Created on a thread's first call here and destroyed when that thread ends, which runs its
    // calls in the order they were added.
    thread_local AtEnd end;
    end.calls.push_back(std::move(call));
}

}  // namespace cdrc::testsupport
