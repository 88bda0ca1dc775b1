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

// Caps the reply's read buffer one byte past `limit` (Qt then stops fetching,
// so a slow reader never holds much more) and runs GuardReplySize whenever
// headers or bytes arrive, with `context` as the connections' context, and
// once at once. Connect the reply's finished signal first, so that an abort
// in this call is still seen.
void WatchReplySize(QNetworkReply* reply, qint64 limit, QObject* context);

// True when the reply was aborted for its size, announces more than `limit`
// bytes or holds more than `limit` unread bytes.
bool ReplyTooLarge(const QNetworkReply* reply, qint64 limit);

// The reply's transport error as text. Qt reports its own transfer time-out
// as a cancellation; it is named as the time-out here.
QString TransportErrorText(const QNetworkReply* reply);

}  // namespace cdrc::net
