/*
 * Chooses the log file's path and appends bytes to it, opening and closing the file for every
 * write, so a changed path takes effect with the next line. A path given to SetPath wins, then the
 * application data folder, then the per-user file in the temporary directory. Append holds the
 * mutex through both the choice and the write.
 */
#include "runtime/LogFile.h"

#include "cdrc/PrivateFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace cdrc::detail {
namespace {

const QLatin1String kLogFileName("cdrc-core.log");

bool WriteLine(const QString& path, const QByteArray& bytes) {
    const QString dir = QFileInfo(path).path();
#ifdef Q_OS_UNIX
    if (path == LogFile::FallbackPath()) {
        // The temporary directory is shared by every account: the folder
        // named for this user is used only if it really is ours.
        if (!EnsurePrivateFolder(dir)) {
            return false;
        }
    } else if (!dir.isEmpty() && dir != QLatin1String(".")) {
        // The result is not needed: if the folder is still missing, the open below fails and
        // reports it.
        MakePrivatePath(dir);
    }
#else
    if (!dir.isEmpty() && dir != QLatin1String(".")) {
        QDir().mkpath(dir);
    }
#endif
    QFile file(path);
    // Created for the owner only: the log describes the user's work.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        return false;
    }
    const qint64 written = file.write(bytes);
    file.close();
    // A short write counts as a failure, upon which Append writes the whole line to the fallback.
    return written == bytes.size();
}

}  // namespace

LogFile& LogFile::Instance() {
    static LogFile instance;
    return instance;
}

QString LogFile::FallbackPath() {
#ifdef Q_OS_UNIX
    // With temporary directory /tmp and user id 1000 this gives /tmp/cdrc-1000/cdrc-core.log.
    return QDir::tempPath() + QStringLiteral("/cdrc-") + QString::number(::geteuid()) + QLatin1Char('/') + kLogFileName;
#else
    return QDir::tempPath() + QLatin1Char('/') + kLogFileName;
#endif
}

void LogFile::SetPath(const QString& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
}

QString LogFile::EffectivePath() {
    std::lock_guard<std::mutex> lock(mutex_);
    return EffectivePathLocked();
}

// The caller must hold mutex_. Append uses this instead of EffectivePath because std::mutex must
// not be locked twice by one thread.
QString LogFile::EffectivePathLocked() const {
    if (!path_.isEmpty()) {
        return path_;
    }
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dataDir.isEmpty()) {
        return FallbackPath();
    }
    return dataDir + QLatin1Char('/') + kLogFileName;
}

void LogFile::Append(const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const QString path = EffectivePathLocked();
    if (WriteLine(path, bytes)) {
        return;
    }
    const QString fallback = FallbackPath();
    // When the fallback itself was the path that failed, it is not tried again.
    if (fallback != path) {
        WriteLine(fallback, bytes);
    }
}

}  // namespace cdrc::detail
