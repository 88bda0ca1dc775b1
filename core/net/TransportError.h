#pragma once

// A reply's transport error as a notification keeps it: what failed, not
// the words one language gave it at the moment of the failure. Qt's words
// for the error's code (those Qt's HTTP engine, and the program's own client
// after it, give: "Connection refused", "Host %1 not found") are kept as a
// CatalogueText, told in the language current whenever the notification is
// shown, its English text the source; any other text, the program's own
// (a reply given up at its cap or deadline) or a socket's, as
// TransportErrorText gives it.

#include <QVariant>

class QNetworkReply;

namespace cdrc::net {

QVariant TransportError(const QNetworkReply* reply);

}  // namespace cdrc::net
