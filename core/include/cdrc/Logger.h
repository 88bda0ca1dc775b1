#pragma once

// Settings of the core library's logger that the host program drives: the
// sink every record is handed to, the minimum severity and the log file.

#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <utility>

namespace cdrc::detail {

enum LogSeverity : int {
    kDebug = 0,
    kInfo = 1,
    kWarn = 2,
    kError = 3,
};

// One key/value field of a record; a record's fields keep the caller's order.
using LogField = std::pair<QString, QVariant>;
using LogFields = QList<LogField>;

// Called on the logging thread for every record that passes the filter,
// before the record's line is written to the log file. Must be safe to call
// from any thread; a record logged from inside the sink skips the sink.
using LoggerSink = std::function<void(LogSeverity severity, const QString& message, const LogFields& fields)>;

// Replaces the process-wide sink; an empty function removes it.
void SetLoggerSink(LoggerSink sink);

// WARN and ERROR always pass; DEBUG and INFO only at or above this minimum
// (INFO by default).
void SetLoggerMinSeverity(LogSeverity severity);
LogSeverity GetLoggerMinSeverity();

// Full path of the core log file; an empty path returns to the default
// location ("cdrc-core.log" in the application data folder).
void SetLoggerFilePath(const QString& path);
// The path the next record will be written to.
QString GetLoggerFilePath();

}  // namespace cdrc::detail
