/*
 * Swaps in one process-wide Qt message handler that appends each message's text to a static list
 * under a static mutex, and puts the former handler back on destruction.
 */
#pragma once

// Collects every Qt message raised while it lives (on any thread), for tests
// that check what reaches the log.

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QtLogCapture {
public:
    QtLogCapture() {
        QMutexLocker lock(&mutex());
        lines().clear();
        previous_ = qInstallMessageHandler(&QtLogCapture::handle);
    }
    ~QtLogCapture() { qInstallMessageHandler(previous_); }
    QtLogCapture(const QtLogCapture&) = delete;
    QtLogCapture& operator=(const QtLogCapture&) = delete;

    QStringList Lines() const {
        QMutexLocker lock(&mutex());
        return lines();
    }
    QString Text() const { return Lines().join(QLatin1Char('\n')); }

private:
    // Does not pass the message on to the former handler, so captured text stays out of the usual
    // output; type and context are dropped.
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        QMutexLocker lock(&mutex());
        lines().append(message);
    }
    static QMutex& mutex() {
        static QMutex m;
        return m;
    }
    static QStringList& lines() {
        static QStringList l;
        return l;
    }

    QtMessageHandler previous_ = nullptr;
};
