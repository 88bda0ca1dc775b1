#pragma once

// A mount namespace of the test program's own, for fixtures that mount
// something nobody outside the program is to see.

#include <QString>

namespace cdrc::testsupport {

// Moves the calling thread into a mount namespace of this process's own
// whose mounts do not reach the system's (made once; later calls find it
// made). Threads and processes started from the calling thread afterwards
// share it; threads that run already keep the system's: make the mounts
// before the threads that use them start. False, with why in `why`, when
// the system refuses (it takes root, or a user allowed to make namespaces).
bool PrivateMounts(QString* why);

}  // namespace cdrc::testsupport
