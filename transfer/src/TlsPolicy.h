#pragma once

// Certificate checks of the signalling service. They are on unless the
// configuration asks for `insecureTls`; every connection made without them
// leaves a warning in the log.

#include <QLoggingCategory>

namespace cdrc::transfer {

Q_DECLARE_LOGGING_CATEGORY(lcTransferTls)

// Logs that `what` (a request or socket and its address) goes out without
// certificate checks.
void WarnCertificateChecksOff(const QString& what);

}  // namespace cdrc::transfer
