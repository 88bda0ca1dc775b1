#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace cdrc::testsupport {

// A private temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    QString path() const { return dir_.path(); }
    std::filesystem::path fsPath() const { return std::filesystem::path(dir_.path().toStdString()); }
    // Absolute path of `name` inside the folder (not created).
    QString filePath(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// Runs the current thread's event loop until `done` returns true or `timeout`
// passes; returns the last value of `done`. The default limit is long
// because a loaded 2-core machine can stall a healthy test for seconds; only
// a failing test ever waits for it.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs the current thread's event loop for `duration`.
void SpinEventLoop(std::chrono::milliseconds duration);

// Whole-file helpers for fixtures and assertions.
QByteArray ReadFile(const QString& path);
void WriteFile(const QString& path, const QByteArray& data);

// Path of a file below the source tree's root (for fixtures kept in the repository).
QString SourcePath(const QString& relative);

}  // namespace cdrc::testsupport
