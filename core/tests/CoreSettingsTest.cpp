/*
 * Checks the version text, the log level and the log file path as the getters return them, and
 * what the level and path do to the records written. Level and path are shared by the whole
 * process, so a test that changes them puts back `kInfo` or the default path; the checks of the
 * initial values depend on that.
 */
#include "LogCapture.h"
#include "cdrc/CoreSettings.h"
#include "runtime/Log.h"

#include <cdrc/testsupport/TestSupport.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace cdrc;

namespace {

TEST(CoreSettings, VersionText) { EXPECT_EQ(GetCoreVersion(), QStringLiteral("1.1.4")); }

TEST(CoreSettings, LogLevelIsClamped) {
    EXPECT_EQ(GetLogLevel(), kInfo) << "initial level";
    struct Case {
        int32_t set;
        LogLevel read;
    };
    for (const Case c : {Case{3, kError}, Case{0, kDebug}, Case{2, kWarn}, Case{4, kInfo}, Case{1, kInfo},
                         Case{7, kInfo}, Case{-1, kInfo}, Case{INT32_MIN, kInfo}}) {
        // Starting from `kError` shows that an out-of-range value really sets `kInfo`: were 7 or
        // -1 just ignored, the level would still read `kError`.
        SetLogLevel(kError);
        SetLogLevel(static_cast<LogLevel>(c.set));
        EXPECT_EQ(GetLogLevel(), c.read) << c.set;
    }
    // Whatever the logger holds, the level read is within range.
    detail::SetLoggerMinSeverity(static_cast<detail::LogSeverity>(9));
    EXPECT_EQ(GetLogLevel(), kInfo);
    SetLogLevel(kInfo);
}

// At the error level warnings are still written, information is not.
TEST(CoreSettings, ErrorLevelKeepsWarnings) {
    testsupport::TempDir dir;
    coretest::LogCapture log(dir.filePath(QStringLiteral("core.log")));
    SetLogLevel(kError);
    LogInfo(QStringLiteral("information record"));
    LogWarning(QStringLiteral("warning record"));
    SetLogLevel(kInfo);
    LogInfo(QStringLiteral("information again"));
    EXPECT_TRUE(log.withMessage(QStringLiteral("information record")).empty());
    EXPECT_EQ(log.withMessage(QStringLiteral("warning record")).size(), 1u);
    EXPECT_EQ(log.withMessage(QStringLiteral("information again")).size(), 1u);
}

TEST(CoreSettings, LogFilePath) {
    testsupport::TempDir dir;
    const QString fallbackDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString fallback =
        (fallbackDir.isEmpty() ? QDir::tempPath() : fallbackDir) + QStringLiteral("/cdrc-core.log");
    EXPECT_EQ(GetLogFilePath(), fallback);
    const QString path = dir.filePath(QStringLiteral("logs/core.log"));
    SetLogFilePath(path);
    EXPECT_EQ(GetLogFilePath(), path);
    // The `logs` folder does not exist yet, so writing the record has to create it along with the
    // file.
    LogWarning(QStringLiteral("to the new file"));
    EXPECT_TRUE(QFile::exists(path));
    SetLogFilePath(QString());
    EXPECT_EQ(GetLogFilePath(), fallback);
}

// Streamed and compared as its integer.
TEST(CoreSettings, LogLevelAsAValue) {
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << kWarn;
    }
    // QDataStream writes the integer as four bytes, highest first, so `kWarn`, which is 2, ends in
    // 2. The length is given because the literal starts with a zero byte and would otherwise read
    // as empty.
    EXPECT_EQ(bytes, QByteArray("\0\0\0\2", 4));
    LogLevel read = kDebug;
    QDataStream in(bytes);
    in >> read;
    EXPECT_EQ(read, kWarn);
    EXPECT_LT(kDebug, kError);
}

}  // namespace
