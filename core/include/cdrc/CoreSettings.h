#pragma once

// Library-wide settings of the core: its version and its log. Callable from
// any thread, with or without any user's or application's assets.

#include <QMetaType>
#include <QString>

#include <cstdint>

namespace cdrc {

// Minimum level of the core log. Warnings and errors are always written.
// Compared by value; QDataStream writes and reads it as its 32-bit integer.
enum LogLevel : int32_t {
    kDebug = 0,
    kInfo = 1,
    kWarn = 2,
    kError = 3,
};

// The library version, "1.1.4".
QString GetCoreVersion();
// A value outside kDebug..kError (negative ones included) sets kInfo.
void SetLogLevel(LogLevel level);
// The current minimum, always within kDebug..kError.
LogLevel GetLogLevel();
// The core log file; an empty path returns to the default location.
void SetLogFilePath(const QString& path);
// The file the next log record goes to.
QString GetLogFilePath();

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::LogLevel)
