#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

class QThread;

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
    // Removes the folder now, for a process that ends without unwinding (a
    // death test's child).
    bool remove() { return dir_.remove(); }

private:
    QTemporaryDir dir_;
};

// Makes a thread of a fake release OpenSSL's per-thread state before it
// counts as finished. QThread::wait returns before the system thread runs
// OpenSSL's thread-exit handler; a test that ends right after a server's
// thread stopped could otherwise reach OpenSSL's clean-up at exit while that
// handler runs and free the same state twice.
void ReleaseOpenSslStateOnFinish(QThread* thread);

// Runs `call` in the calling thread's clean-up, where thread-local objects are
// destroyed: after its owner's wait() has returned. A slow call stands for a
// busy machine that does not run the ending thread again for a while.
void AtThisThreadsEnd(std::function<void()> call);

// How long a test waits for something that is bound to happen before it gives
// up: a server's reply, a process's line, a frame, a signal. It is long
// because a loaded machine can stall a healthy test for a long time (a first
// sign-in and sync derives several database keys, seconds each under the
// address sanitizer, many times that on a machine running far more work than
// it has cores); only a failing test ever waits for it. Every such wait uses
// it; a shorter limit belongs only where the time is what a test checks, or
// where a test shows that something does not happen.
inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::minutes(2);
// The same, for the calls that take whole milliseconds (QProcess's waits).
inline constexpr int kWaitBoundMs = static_cast<int>(kWaitBound.count());

// Runs the current thread's event loop until `done` returns true or `timeout`
// passes; returns the last value of `done`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitBound);

// Runs the current thread's event loop for `duration`.
void SpinEventLoop(std::chrono::milliseconds duration);

// Whole-file helpers for fixtures and assertions.
QByteArray ReadFile(const QString& path);
void WriteFile(const QString& path, const QByteArray& data);

// Path of a file below the source tree's root (for fixtures kept in the repository).
QString SourcePath(const QString& relative);

}  // namespace cdrc::testsupport
