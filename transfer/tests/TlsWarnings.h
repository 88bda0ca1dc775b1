/*
 * While an instance lives, it replaces Qt's process-wide message handler, keeps the warnings of
 * one category, drops other messages, and puts the previous handler back at its end.
 */
#pragma once

// Captures the warnings of the transfer library's TLS policy while a test runs.

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

namespace cdrc::transfer::testing {

class TlsWarnings {
public:
    TlsWarnings() {
        Lines().clear();
        // Qt takes a plain function pointer, so the lambda cannot capture; that is why the list
        // and mutex are static and shared by all instances.
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (type == QtWarningMsg && QByteArray(context.category) == "cdrc.transfer.tls") {
                QMutexLocker lock(&Mutex());
                Lines().append(text);
            }
        });
    }
    ~TlsWarnings() { qInstallMessageHandler(previous_); }
    QStringList Taken() const {
        QMutexLocker lock(&Mutex());
        return Lines();
    }

private:
    static QMutex& Mutex() {
        static QMutex mutex;
        return mutex;
    }
    static QStringList& Lines() {
        static QStringList lines;
        return lines;
    }
    QtMessageHandler previous_ = nullptr;
};

}  // namespace cdrc::transfer::testing
