#pragma once

// What the program sets for its whole process before anything else runs.

#include <QByteArrayList>

#include <sys/types.h>

namespace ProcessSetup {

// From here on everything the process creates is its user's alone (umask
// 077), the files Qt writes on its own (the compiled-QML cache, settings)
// included; and a write past the file-size limit fails with EFBIG, so that
// the job that made it reports the failure, instead of the signal ending the
// whole process without a word. The programs the process starts (the
// installer, the desktop's file manager and browser) get back the mask and
// the signal handling the process was started with. It also keeps the
// environment the process was started with (startEnvironment). Call once,
// first, before the program sets any variable for its own run.
void apply();

// The mask the process was started with; the current one before apply().
mode_t inheritedUmask();

// The environment the process was started with ("NAME=value" entries), for
// the programs it starts: what the program sets for its own run (its QML
// cache folder, the renderer and web view it chose, the web engine's
// sandbox switch) is not theirs. Left out are the start-up notification id
// and the activation token the desktop handed to this start alone, which Qt
// takes out of the environment as it reads them. Before apply(), the
// current environment.
QByteArrayList startEnvironment();

}  // namespace ProcessSetup
