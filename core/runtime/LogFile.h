#pragma once

#include <QByteArray>
#include <QString>

#include <mutex>

namespace cdrc::detail {

// The core log file: where it is and how a line is appended. One process-wide
// instance; its mutex is held while the path is worked out and a line written,
// so lines of different threads never interleave.
class LogFile {
public:
    static LogFile& Instance();

    void SetPath(const QString& path);
    QString EffectivePath();

    // Appends the bytes to the effective path; if that fails, once to the
    // fallback in the temporary folder. Failures are silent.
    void Append(const QByteArray& bytes);

    // "cdrc-core.log" in a folder of the temporary directory that belongs to
    // the current user alone, so no other account can plant the file.
    static QString FallbackPath();

private:
    LogFile() = default;
    QString EffectivePathLocked() const;

    std::mutex mutex_;
    QString path_;
};

}  // namespace cdrc::detail
