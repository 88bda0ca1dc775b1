/*
 * Turns each log call into a record of severity, message and fields, hands it to the installed
 * sink and then appends it as one line of text to the log file. The public functions choose the
 * severity and build the field list; LogImpl filters, replaces secret values once and gives both
 * outputs the same fields. Sink and file run on the thread that logs, the sink first. The
 * threshold is an atomic shared by all threads, the sink is guarded by a mutex, and a per-thread
 * flag tells whether the sink is running.
 */
#include "runtime/Log.h"

#include "cdrc/SecretRedaction.h"
#include "runtime/LogFile.h"

#include <QDateTime>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <mutex>

namespace cdrc {
namespace detail {
namespace {

// Initialised when the library loads, so the filter never needs a lock.
std::atomic<int> g_minSeverity{static_cast<int>(LogSeverity::kInfo)};

// Set while this thread runs the sink: a record the sink logs itself goes to
// the file only.
thread_local bool t_inSink = false;

// The mutex covers only copying or swapping the sink; it is not held while the sink runs.
struct SinkState {
    std::mutex mutex;
    LoggerSink sink;
};

// Built on first use, so a record logged while other static objects are still being initialised
// finds a ready mutex.
SinkState& Sink() {
    static SinkState state;
    return state;
}

const char* SeverityWord(LogSeverity severity) {
    switch (severity) {
    case LogSeverity::kDebug: return "DEBUG";
    case LogSeverity::kInfo: return "INFO";
    case LogSeverity::kWarn: return "WARN";
    case LogSeverity::kError: return "ERROR";
    }
    return "INFO";
}

}  // namespace

// Warnings and errors pass whatever the minimum is, so SetLoggerMinSeverity cannot silence them;
// the comparison decides for the other severities.
static bool Passes(LogSeverity severity) {
    const int value = static_cast<int>(severity);
    if (value == static_cast<int>(LogSeverity::kWarn) || value == static_cast<int>(LogSeverity::kError)) {
        return true;
    }
    return value >= g_minSeverity.load();
}

namespace {

// Appends the text between escapes in one piece: a field may hold a whole
// server reply.
void AppendEscaped(QString& line, const QString& value) {
    // For "a", line feed, "b" the loop stops at index 1, appends "a" and the two characters of the
    // escape, and sets plainFrom to 2; the append after the loop then adds "b".
    const QChar* const text = value.constData();
    const qsizetype size = value.size();
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < size; ++i) {
        QLatin1String escape;
        switch (text[i].unicode()) {
        case u'\t': escape = QLatin1String("\\t"); break;
        case u'\r': escape = QLatin1String("\\r"); break;
        case u'\n': escape = QLatin1String("\\n"); break;
        // Continues the for loop, not just the switch: a plain character is left for the next
        // append to pick up.
        default: continue;
        }
        line.append(text + plainFrom, i - plainFrom);
        line += escape;
        plainFrom = i + 1;
    }
    // The rest after the last escape, which is the whole value when nothing was escaped and
    // nothing when the value ends in an escaped character.
    line.append(text + plainFrom, size - plainFrom);
}

// Secrets are kept out of every record whatever the caller passes, by the
// rule every JSON redaction uses too.
LogFields Redacted(const LogFields& fields) {
    LogFields out;
    out.reserve(fields.size());
    for (const auto& field : fields) {
        if (IsSecretValue(field.first, field.second)) {
            out.append({field.first, QString::fromLatin1(kRedactedText)});
        } else {
            out.append(field);
        }
    }
    return out;
}

// Asked before Redacted, so that a record without secrets is passed on without copying its field
// list.
bool NeedsRedaction(const LogFields& fields) {
    for (const auto& field : fields) {
        if (IsSecretValue(field.first, field.second)) {
            return true;
        }
    }
    return false;
}

// Runs the sink on the calling thread, unless that thread is already inside it; without this check
// a sink that logs would call itself without end.
void CallSink(LogSeverity severity, const QString& message, const LogFields& fields) {
    if (t_inSink) {
        return;
    }
    // The sink is called through a copy, with the mutex released: it may log or replace the sink
    // without a deadlock, and it stays alive if another thread replaces it meanwhile.
    LoggerSink sink;
    {
        std::lock_guard<std::mutex> lock(Sink().mutex);
        sink = Sink().sink;
    }
    if (!sink) {
        return;
    }
    // A destructor clears the flag, so it is reset even when the sink throws; otherwise this
    // thread's later records would no longer reach the sink.
    struct InSinkGuard {
        InSinkGuard() { t_inSink = true; }
        ~InSinkGuard() { t_inSink = false; }
    } guard;
    sink(severity, message, fields);
}

QString BuildLine(LogSeverity severity, const QString& message, const LogFields& fields) {
    // Each value's text once; the line is made in one allocation (a reply
    // body can be megabytes long).
    QStringList values;
    values.reserve(fields.size());
    // The 128 leaves room for the time, severity, thread number and line feed. Each field adds 2
    // for its space and equals sign: "code" with value 7 takes 4 + 1 + 2 = 7 characters, "
    // code=7". Escapes are not counted; the string grows if they use up the spare room.
    qsizetype size = message.size() + 128;
    for (const auto& field : fields) {
        values.append(field.second.toString());
        size += field.first.size() + values.constLast().size() + 2;
    }
    QString line;
    line.reserve(size);
    line += QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    line += QLatin1String(" [");
    line += QLatin1String(SeverityWord(severity));
    line += QLatin1String("] [thread=");
    line += QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()));
    line += QLatin1String("] ");
    line += message;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        line += QLatin1Char(' ');
        line += fields[i].first;
        line += QLatin1Char('=');
        AppendEscaped(line, values[i]);
    }
    line += QLatin1Char('\n');
    return line;
}

}  // namespace

// An empty sink turns the hand-over off while the file still gets its lines. A call already
// running on another thread finishes with its own copy of the old sink, possibly after this
// returns.
void SetLoggerSink(LoggerSink sink) {
    LoggerSink previous;
    {
        std::lock_guard<std::mutex> lock(Sink().mutex);
        previous = std::exchange(Sink().sink, std::move(sink));
    }
    // The old sink is destroyed outside the lock: its captures may log.
}

void SetLoggerMinSeverity(LogSeverity severity) { g_minSeverity.store(static_cast<int>(severity)); }

LogSeverity GetLoggerMinSeverity() { return static_cast<LogSeverity>(g_minSeverity.load()); }

void SetLoggerFilePath(const QString& path) { LogFile::Instance().SetPath(path); }

QString GetLoggerFilePath() { return LogFile::Instance().EffectivePath(); }

// The severity is tested here too, because not every caller tests it first. Redaction comes before
// both outputs, so the sink sees the same replaced values as the file. The file line is written
// even when there is no sink or when the record comes from the sink itself.
void LogImpl(LogSeverity severity, const QString& message, const LogFields& fields) {
    if (!Passes(severity)) {
        return;
    }
    if (NeedsRedaction(fields)) {
        const LogFields safe = Redacted(fields);
        CallSink(severity, message, safe);
        LogFile::Instance().Append(BuildLine(severity, message, safe).toUtf8());
        return;
    }
    CallSink(severity, message, fields);
    LogFile::Instance().Append(BuildLine(severity, message, fields).toUtf8());
}

LogFields NotificationFields(const Notification& notification) {
    LogFields fields;
    fields.reserve(notification.params.size() + 2);
    fields.append({QStringLiteral("code"), static_cast<int>(notification.code)});
    fields.append({QStringLiteral("text"), notification.DefaultText()});
    for (auto it = notification.params.cbegin(); it != notification.params.cend(); ++it) {
        fields.append({it.key(), it.value()});
    }
    return fields;
}

}  // namespace detail

void LogDebug(const QString& message, std::initializer_list<detail::LogField> fields) {
    // Filtered records cost one atomic load: no field list is built for them.
    if (!detail::Passes(detail::LogSeverity::kDebug)) {
        return;
    }
    detail::LogImpl(detail::LogSeverity::kDebug, message, detail::LogFields(fields));
}

void LogInfo(const QString& message, std::initializer_list<detail::LogField> fields) {
    // Filtered records cost one atomic load: no field list is built for them.
    if (!detail::Passes(detail::LogSeverity::kInfo)) {
        return;
    }
    detail::LogImpl(detail::LogSeverity::kInfo, message, detail::LogFields(fields));
}

// No early test as in LogDebug and LogInfo: warnings and errors pass the filter at any minimum.
void LogWarning(const QString& message, std::initializer_list<detail::LogField> fields) {
    detail::LogImpl(detail::LogSeverity::kWarn, message, detail::LogFields(fields));
}

void LogError(const QString& message, std::initializer_list<detail::LogField> fields) {
    detail::LogImpl(detail::LogSeverity::kError, message, detail::LogFields(fields));
}

void LogNotification(const QString& message, const Notification& notification) {
    detail::LogSeverity severity;
    switch (notification.type) {
    case Notification::kMessage: return;
    case Notification::kError: severity = detail::LogSeverity::kError; break;
    case Notification::kWarning: severity = detail::LogSeverity::kWarn; break;
    default: severity = detail::LogSeverity::kInfo; break;
    }
    detail::LogImpl(severity, message, detail::NotificationFields(notification));
}

void LogOperationFailure(const char* operation, uint32_t operationId, const Notification& notification,
                         std::initializer_list<detail::LogField> extraFields) {
    // The conversion to LogFields selects the other overload; passing the initializer list on as
    // it is would call this function again.
    LogOperationFailure(operation, operationId, notification, detail::LogFields(extraFields));
}

void LogOperationFailure(const char* operation, uint32_t operationId, const Notification& notification,
                         const detail::LogFields& extraFields) {
    detail::LogFields fields;
    // The 4 stands for operation, operation_id, code and text.
    fields.reserve(extraFields.size() + notification.params.size() + 4);
    // A null operation is logged as an empty value.
    fields.append({QStringLiteral("operation"), QString::fromLatin1(operation ? operation : "")});
    fields.append({QStringLiteral("operation_id"), QVariant::fromValue(operationId)});
    // Extra fields are added as given, without merging equal names; LogImpl redacts them together
    // with the rest.
    for (const auto& field : extraFields) {
        fields.append(field);
    }
    fields.append(detail::NotificationFields(notification));
    detail::LogImpl(detail::LogSeverity::kError, QStringLiteral("operation failure"), fields);
}

}  // namespace cdrc
