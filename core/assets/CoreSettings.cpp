/*
 * Library-wide version and logging settings; the logger holds the level and file path, and levels
 * are range-checked both when set and when read.
 */
#include "cdrc/CoreSettings.h"

#include "cdrc/Logger.h"
#include "cdrc/Version.h"

namespace cdrc {

namespace {

// The unsigned comparison also catches negatives: -1 becomes 4294967295, above kError, and so
// yields kInfo.
LogLevel Clamped(int32_t level) {
    return static_cast<uint32_t>(level) <= static_cast<uint32_t>(kError) ? static_cast<LogLevel>(level) : kInfo;
}

}  // namespace

QString GetCoreVersion() { return QString::fromStdString(GetCdrcVersion()); }

void SetLogLevel(LogLevel level) { detail::SetLoggerMinSeverity(static_cast<detail::LogSeverity>(Clamped(level))); }

LogLevel GetLogLevel() { return Clamped(detail::GetLoggerMinSeverity()); }

void SetLogFilePath(const QString& path) { detail::SetLoggerFilePath(path); }

QString GetLogFilePath() { return detail::GetLoggerFilePath(); }

}  // namespace cdrc
