#pragma once

// What the program sets for its whole process before anything else runs.

#include <sys/types.h>

namespace ProcessSetup {

// From here on everything the process creates is its user's alone (umask
// 077), the files Qt writes on its own (the compiled-QML cache, settings)
// included; and a write past the file-size limit fails with EFBIG, so that
// the job that made it reports the failure, instead of the signal ending the
// whole process without a word. The programs the process starts (the
// installer, the desktop's file manager and browser) get back the mask and
// the signal handling the process was started with. Call once, first.
void apply();

// The mask the process was started with; the current one before apply().
mode_t inheritedUmask();

}  // namespace ProcessSetup
