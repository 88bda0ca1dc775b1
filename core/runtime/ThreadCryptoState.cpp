#include "runtime/ThreadCryptoState.h"

#include <QThread>

#include <openssl/crypto.h>

namespace cdrc {

void ReleaseOpenSslStateOnFinish(QThread* thread) {
    // Emitted on the ending thread itself, before wait() returns anywhere.
    QObject::connect(
        thread, &QThread::finished, thread, [] { OPENSSL_thread_stop(); }, Qt::DirectConnection);
}

}  // namespace cdrc
