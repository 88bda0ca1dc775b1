/*
 * Defines the TLS log category and writes one warning through it per call.
 */
#include "TlsPolicy.h"

namespace cdrc::transfer {

Q_LOGGING_CATEGORY(lcTransferTls, "cdrc.transfer.tls")

void WarnCertificateChecksOff(const QString& what) {
    qCWarning(lcTransferTls).noquote() << "certificate checks are off (insecureTls) for" << what;
}

}  // namespace cdrc::transfer
