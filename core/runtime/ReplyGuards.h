#pragma once

// Limits every client of the network library applies to a reply: a body cap
// enforced while the reply arrives, and a readable text for a transport
// failure.

#include <QString>

class QNetworkReply;
class QObject;

namespace cdrc::net {

// Set on a reply that was aborted because it grew past its limit.
inline constexpr char kReplyTooLargeProperty[] = "cdrc.response-too-large";

// Aborts the reply, marking it with kReplyTooLargeProperty, once its announced
// length or its unread bytes pass `limit`.
void GuardReplySize(QNetworkReply* reply, qint64 limit);

// Caps the reply's read buffer at 1 MiB past `limit` on Qt's transfer thread,
// before it reads the first byte of the body and again after every redirect
// (that thread then stops taking the reply from the socket, so the process
// never holds much more, however late the reply's thread runs), and runs
// GuardReplySize whenever headers or bytes arrive, with `context` as the
// connections' context, and once at once. Connect the reply's finished
// signal first, so that an abort in this call is still seen.
void WatchReplySize(QNetworkReply* reply, qint64 limit, QObject* context);

// True when the reply was aborted for its size, announces more than `limit`
// bytes or holds more than `limit` unread bytes.
bool ReplyTooLarge(const QNetworkReply* reply, qint64 limit);

// The reply's transport error as text. Qt reports its own transfer time-out
// as a cancellation; it is named as the time-out here.
QString TransportErrorText(const QNetworkReply* reply);

}  // namespace cdrc::net
