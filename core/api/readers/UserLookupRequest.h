#pragma once

// The sign-on server's user look-up ("/api/get-user") as an asynchronous
// request of the calling thread, with the same limits as the REST client:
// a reply body of at most 10 MiB, a time-out when the transfer makes no
// progress and a deadline however it trickles, and redirects followed only within the same origin (the token
// header must not travel elsewhere).

#include "cdrc/Notification.h"

#include <QJsonObject>
#include <QString>

#include <functional>

class QObject;

namespace cdrc {

// Time without progress, and time in all, after which a look-up is given up.
inline constexpr int kUserLookupTransferTimeoutMs = 60000;

// Receives the reply's root object, or the failure with an empty object:
// body over 10 MiB 9; HTTP status other than 200 1 {status_code}; transport
// failure or time-out 2 {error_string}; not a JSON object 10 {error, offset}.
// Whether the object is a usable answer is for the caller to decide.
using UserLookupHandler = std::function<void(const QJsonObject& root, const Notification& failure)>;

// Sends GET "/api/get-user" for `userId` to `ssoServiceUrl` with the access
// token, through the calling thread's network manager, and returns. The
// handler runs exactly once on this thread when the reply has ended, unless
// `context` is destroyed first: then the request is abandoned and the handler
// never runs.
void StartUserLookup(const QString& ssoServiceUrl, const QString& userId, const QString& accessToken, QObject* context,
                     UserLookupHandler handler, int transferTimeoutMs = kUserLookupTransferTimeoutMs);

}  // namespace cdrc
