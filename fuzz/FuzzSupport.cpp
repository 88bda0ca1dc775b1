/*
 * Gives fuzz targets one Qt application and one temporary folder per process, bounded waiting on
 * the event loop, and ways to cut an input into parts. The application, the folder path and the
 * trace switch are set up on first use and then shared by later inputs. The spin functions rely on
 * EnsureApplication having run first. A folder that cannot be made ends the process through
 * Violation.
 */
#include "FuzzSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace cdrc::fuzz {

namespace {

// Printing is enough for a fatal message, since Qt aborts by itself once the handler returns.
void DropChatter(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
}

}  // namespace

void Violation(const char* property, const std::string& detail) {
    std::fprintf(stderr, "==fuzz== property broken: %s\n==fuzz== %s\n", property, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

void Trace(const std::string& outcome) {
    static const bool enabled = qEnvironmentVariableIsSet("CDRC_FUZZ_TRACE");
    if (enabled) {
        std::fprintf(stderr, "==fuzz== %s\n", outcome.c_str());
    }
}

void EnsureApplication() {
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    // QCoreApplication keeps references to argc and argv, so both must live as long as it does.
    static int argc = 1;
    static char name[] = "cdrc-fuzz";
    static char* argv[] = {name, nullptr};
    qInstallMessageHandler(DropChatter);
    // Never destroyed: the targets keep Qt objects in statics until exit.
    new QCoreApplication(argc, argv);
}

const QString& ScratchFolder() {
    static const std::unique_ptr<QTemporaryDir> dir = [] {
        auto made = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/cdrc-fuzz-XXXXXX"));
        if (!made->isValid()) {
            Violation("scratch folder", "cannot create a temporary folder");
        }
        return made;
    }();
    static const QString path = dir->path();
    return path;
}

QString FreshFolder(const QString& name) {
    QDir folder(QDir(ScratchFolder()).filePath(name));
    folder.removeRecursively();
    if (!QDir().mkpath(folder.path())) {
        Violation("scratch folder", "cannot create " + folder.path().toStdString());
    }
    return folder.path();
}

void SpinOnce() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // processEvents leaves deleteLater objects alone when no outer loop runs, so they would pile
    // up from input to input without this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool SpinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(kSpinLimitSeconds * 1000);
    // Wakes the loop now and then, so that the deadline is seen even when
    // nothing else happens.
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (deadline.hasExpired()) {
            // Asks once more, as the condition may have come true since the loop's test.
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// One part more than there are separators, so an empty input gives one empty part. Matches don't
// share a newline: "a\n%%\n%%\nb" is "a" and "%%\nb".
QList<QByteArray> SplitParts(const QByteArray& input) {
    QList<QByteArray> parts;
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = input.indexOf("\n%%\n", start);
        if (at < 0) {
            parts.append(input.mid(start));
            return parts;
        }
        parts.append(input.mid(start, at - start));
        start = at + 4;
    }
}

QByteArray InputReader::Piece(size_t max) {
    const size_t wanted = std::min<size_t>(Uint16(), max);
    // Clips to what is left: bytes 05 00 61 62 announce five but give the piece "ab".
    const size_t length = std::min(wanted, size_ - std::min(position_, size_));
    QByteArray piece(reinterpret_cast<const char*>(data_ + position_), static_cast<qsizetype>(length));
    position_ += length;
    return piece;
}

QByteArray InputReader::Rest() {
    if (Empty()) {
        return {};
    }
    QByteArray rest(reinterpret_cast<const char*>(data_ + position_), static_cast<qsizetype>(size_ - position_));
    position_ = size_;
    return rest;
}

}  // namespace cdrc::fuzz
