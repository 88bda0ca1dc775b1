#pragma once

// Which addresses count as this machine's own. Test overrides of service
// addresses, in the core and in the desktop program, are taken only when they
// name a local service: a variable in the environment must never send the
// user's token or data to another host.

#include <QString>

namespace cdrc {

// True for "localhost" (any letter case) and loopback addresses
// (127.0.0.0/8, ::1).
bool IsLoopbackHost(const QString& host);

// True for a well-formed http, https, ws or wss address whose host is a
// loopback host.
bool IsLoopbackServiceAddress(const QString& address);

}  // namespace cdrc
