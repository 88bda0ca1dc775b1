#pragma once

class QThread;

namespace cdrc {

// OpenSSL keeps per-thread state (random generators, error queue) and frees
// it from an exit handler of the system thread. A QThread counts as finished,
// and QThread::wait returns, before its system thread runs those handlers,
// so at process exit they can race OpenSSL's own clean-up over the same
// memory. A thread given to this releases its OpenSSL state itself, as the
// last step before it counts as finished.
void ReleaseOpenSslStateOnFinish(QThread* thread);

}  // namespace cdrc
