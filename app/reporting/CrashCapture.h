#pragma once

// Native crash capture. On SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and an
// uncaught exception, a handler running on its own signal stack writes to a
// file opened in advance: the signal, the scope as it stood (kept serialised
// ahead of time), and the back-trace; then the signal's earlier action runs.
// Only async-signal-safe calls happen in the handler. At the next start the
// file becomes a fatal event.

#include <QByteArray>
#include <QCborMap>
#include <QString>

#include <optional>

namespace crashreport {

// Opens `crashFilePath` (emptied) and installs the handlers; false when the
// file cannot be opened.
bool installCrashCapture(const QString& crashFilePath);
// Restores the earlier handlers, closes the file and removes it.
void uninstallCrashCapture();
// The scope the handler writes; called whenever the scope changes.
void updateCrashScope(const QByteArray& scopeJson);

// The fatal event described by a crash file that a crashed process left, or
// nothing when the file is missing, empty or malformed (a scope length that
// is not a count of the bytes that follow).
std::optional<QCborMap> readCrashFile(const QString& path);

}  // namespace crashreport
