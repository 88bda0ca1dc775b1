/*
 * Receives Qt's messages, drops known floods, masks secrets, and sends the result to the log file,
 * to crash reporting and to the handler installed before. messageHandler leads to
 * ProgramLog::handle, which may run on several threads at once: a mutex guards the file and its
 * stream, while the sink, the former handler and the flood counter are atomics. A per-thread flag
 * keeps messages raised during handling from starting the same work again. Until open() succeeds,
 * lines skip the file but still take the other routes.
 */
#include "shell/ProgramLog.h"

#include "reporting/CrashReportSink.h"
#include "shell/AppConstants.h"
#include "shell/LogRedaction.h"

#include "cdrc/PrivateFolders.h"

#include <QDateTime>
#include <QDir>
#include <QMutexLocker>
#include <QVariantMap>

#include <cstdio>

namespace {

// True while this thread is inside ProgramLog::handle.
thread_local bool t_handling = false;

constexpr int kShownPipelineWarnings = 10;
constexpr std::chrono::milliseconds kFatalFlushTimeout{5000};

const QLatin1String kClipboardRetry("Retrying to obtain clipboard");
const QLatin1String kPipelineFailure("Failed to build graphics pipeline state");
const QLatin1String kShaderFailure("MSL function for entry point");
const QLatin1String kWebViewMissing("No WebView plug-in found!");

QString timestamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")); }

QLatin1String levelWord(QtMsgType type) {
    switch (type) {
    case QtDebugMsg: return QLatin1String("DEBUG");
    case QtInfoMsg: return QLatin1String("INFO");
    case QtWarningMsg: return QLatin1String("WARN");
    case QtCriticalMsg: return QLatin1String("ERROR");
    case QtFatalMsg: return QLatin1String("FATAL");
    }
    // Reached just for a value outside the enumeration; without a default case the compiler can
    // warn when an enumerator is not handled.
    return QLatin1String("LOG");
}

QString breadcrumbLevel(QtMsgType type) {
    switch (type) {
    case QtFatalMsg: return QStringLiteral("fatal");
    case QtCriticalMsg: return QStringLiteral("error");
    case QtWarningMsg: return QStringLiteral("warning");
    case QtDebugMsg: return QStringLiteral("debug");
    default: return QStringLiteral("info");
    }
}

bool isPipelineText(const QString& message) {
    return message.contains(kPipelineFailure) || message.contains(kShaderFailure);
}

// Sets the thread's in-handler flag for one scope.
class HandlingScope {
public:
    HandlingScope() { t_handling = true; }
    // Clearing in the destructor covers the early returns in handle() too; a flag left set would
    // keep this thread's later messages out of the log.
    ~HandlingScope() { t_handling = false; }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;
};

}  // namespace

QString messageLocation(const QMessageLogContext& context) {
    QString location;
    if (context.file != nullptr && *context.file != '\0') {
        location = QString::fromUtf8(context.file);
        if (context.line > 0) {
            location += QLatin1Char(':') + QString::number(context.line);
        }
    }
    if (context.function != nullptr && *context.function != '\0') {
        if (!location.isEmpty()) {
            location += QLatin1Char(' ');
        }
        location += QString::fromUtf8(context.function);
    }
    if (location.isEmpty() && context.category != nullptr) {
        location = QString::fromUtf8(context.category);
    }
    return location;
}

ProgramLog::ProgramLog() = default;
ProgramLog::~ProgramLog() = default;

ProgramLog& ProgramLog::instance() {
    // Never destroyed: threads may still log while the process ends.
    static ProgramLog* const log = new ProgramLog;
    return *log;
}

bool ProgramLog::open(const QString& cacheDir) {
    // The log tells what the user did: owner-only, folder and file; a log
    // an earlier version left readable is narrowed too.
    const QString logsDir = QDir(cacheDir).filePath(QStringLiteral("logs"));
    cdrc::detail::MakePrivatePath(logsDir);
    cdrc::detail::RestrictToOwner(logsDir);
    auto file = std::make_unique<QFile>(
        QDir(logsDir).filePath(QString::fromLatin1(AppConstants::kApplicationName) + QStringLiteral(".log")));
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, ownerOnly)) {
        return false;
    }
    // The rights given to open() apply just to a file it creates, so an existing log is narrowed
    // here.
    file->setPermissions(ownerOnly);
    auto stream = std::make_unique<QTextStream>(file.get());
    stream->setEncoding(QStringConverter::Utf8);
    QMutexLocker lock(&mutex_);
    // The old stream writes to the old file and may flush on destruction, so it must go before
    // file_ is replaced. A failed open has returned earlier, leaving a log already in use
    // untouched.
    stream_.reset();
    file_ = std::move(file);
    stream_ = std::move(stream);
    *stream_ << QString(30, QLatin1Char('=')) << '\n' << timestamp() << " [INFO] Application started\n";
    stream_->flush();
    return true;
}

QString ProgramLog::filePath() const { return file_ ? file_->fileName() : QString(); }

void ProgramLog::setCrashReportSink(CrashReportSink* sink) { sink_.store(sink); }

void ProgramLog::setPreviousHandler(QtMessageHandler handler) { previous_.store(handler); }

// Flushed after every line, so that a crash soon afterwards does not take the last messages with
// it.
void ProgramLog::writeLine(const QString& line) {
    QMutexLocker lock(&mutex_);
    if (stream_ && file_ && file_->isOpen()) {
        *stream_ << line << '\n';
        stream_->flush();
    }
}

void ProgramLog::passOn(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (QtMessageHandler previous = previous_.load()) {
        previous(type, context, message);
    } else {
        const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
        std::fprintf(stderr, "%s\n", line.constData());
        std::fflush(stderr);
    }
}

void ProgramLog::handle(QtMsgType type, const QMessageLogContext& context, const QString& received) {
    if (t_handling) {
        passOn(type, context, received);
        return;
    }
    HandlingScope scope;

    // A warning dropped here goes nowhere: not to the file, not to the sink and not to the former
    // handler.
    if (type == QtWarningMsg) {
        if (received.contains(kClipboardRetry)) {
            return;
        }
        if (isPipelineText(received)) {
            // fetch_add returns the count before adding, so each warning gets its own number even
            // across threads. Numbers 0 to 9 go through, number 10 writes the notice once, and 11
            // onwards vanish.
            const int seen = pipelineWarnings_.fetch_add(1);
            if (seen == kShownPipelineWarnings) {
                writeLine(timestamp() +
                          QStringLiteral(" [WARN] default further graphics pipeline warnings suppressed"));
                return;
            }
            if (seen > kShownPipelineWarnings) {
                return;
            }
        }
    }

    // From here on the masked text is used for the file, the sink and the former handler alike.
    const QString message = redactSecretsInText(received);
    const QString location = messageLocation(context);
    QString line = timestamp() + QStringLiteral(" [") + levelWord(type) + QStringLiteral("] ");
    if (!location.isEmpty()) {
        line += location + QLatin1Char(' ');
    }
    writeLine(line + message);

    CrashReportSink* sink = sink_.load();
    // Messages of category "cdrc" reach the file and the former handler, but the sink just when
    // they are fatal.
    const bool bridgeCategory = context.category != nullptr && qstrcmp(context.category, "cdrc") == 0;
    if (sink != nullptr && (type == QtFatalMsg || !bridgeCategory)) {
        QVariantMap data;
        if (!location.isEmpty()) {
            data.insert(QStringLiteral("location"), location);
        }
        sink->addBreadcrumb(QStringLiteral("qt"), breadcrumbLevel(type), message, data);
        if (type != QtFatalMsg) {
            // Added after the breadcrumb, which carries the message as an argument of its own; the
            // critical events have no other place for it.
            data.insert(QStringLiteral("message"), message);
            if (message.contains(kWebViewMissing)) {
                sink->captureCritical(QStringLiteral("startup.webview_unavailable"), QStringLiteral("plugin_missing"),
                                      data);
            } else if (isPipelineText(message)) {
                sink->captureCritical(QStringLiteral("render.pipeline_failed"), QStringLiteral("graphics_pipeline"),
                                      data);
            }
        } else {
            // Qt ends the process once a fatal message has been handled, so this is the last
            // chance to send; the timeout keeps a dead connection from holding up the exit for
            // long.
            sink->flush(kFatalFlushTimeout);
        }
    }

    // Comes last, so the log line and the report are done even if the former handler does not
    // return.
    passOn(type, context, message);
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    ProgramLog::instance().handle(type, context, message);
}

void installMessageHandler() {
    const QtMessageHandler previous = qInstallMessageHandler(messageHandler);
    // On a second installation the former handler is messageHandler itself; storing it would make
    // passOn call back into handle() without end.
    if (previous != messageHandler) {
        ProgramLog::instance().setPreviousHandler(previous);
    }
}
