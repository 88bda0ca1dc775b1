#pragma once

// Starts another program (the program itself after a server switch, an
// installer, the desktop's opener) so that it outlives this process and holds
// nothing of it: only standard input, output and error are handed on. A
// descriptor this process (or a library in it, the web engine's sockets to
// its helper processes among them) left open without close-on-exec would
// otherwise stay open in the started program for as long as that runs, and
// keep whatever waits for its other end waiting.
//
// The started program is not a child of this process (it is handed to the
// system, as a double fork does) and starts a session of its own; like
// every program this process starts, it gets back the umask and the signal
// handling the process was started with (ProcessSetup), and SIGPIPE at its
// default. Its environment is the one this process was started with
// (ProcessSetup::startEnvironment): the variables this process set for its
// own run (its compiled-QML cache, renderer, web view, the web engine's
// sandbox switch) would otherwise make a Qt program write into this
// program's cache or a browser run without its sandbox.

#include <QString>
#include <QStringList>

namespace DetachedProgram {

// Starts `program` (a path, or a name looked up in PATH) with `arguments`.
// True once the program has been executed; false when it was not found, or
// could not be started or executed, with the reason in `error` when given.
bool start(const QString& program, const QStringList& arguments, QString* error = nullptr);

}  // namespace DetachedProgram
