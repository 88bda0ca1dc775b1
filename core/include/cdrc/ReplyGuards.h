#pragma once

// Limits every client of the network library applies to a reply: a body cap
// enforced while the reply arrives, and a readable text for a transport
// failure. The core's clients and the program's use the same ones.

#include <QString>

class QNetworkReply;
class QNetworkRequest;
class QObject;

namespace cdrc::net {

// Set on a reply that was aborted because it grew past its limit.
inline constexpr char kReplyTooLargeProperty[] = "cdrc.response-too-large";

// What a request whose reply WatchReplySize will cap needs before it is sent:
// HTTP/1.1 only. Qt's HTTP/2 handler grants the peer flow-control window for
// whatever it has buffered, whether or not the reader took it, so over HTTP/2
// a read-buffer cap would not stop the reply.
void PrepareCappedRequest(QNetworkRequest& request);

// Aborts the reply, marking it with kReplyTooLargeProperty, once its announced
// length or its unread bytes pass `limit`.
void GuardReplySize(QNetworkReply* reply, qint64 limit);

// Caps the reply's read buffer at 1 MiB past `limit` on Qt's transfer thread,
// before it reads the first byte of the body and again after every redirect
// (that thread then stops taking the reply from the socket, so the process
// never holds much more, however late the reply's thread runs), and runs
// GuardReplySize whenever headers or bytes arrive, with `context` as the
// connections' context, and once at once. Connect the reply's finished
// signal first, so that an abort in this call is still seen. The request
// must have gone through PrepareCappedRequest.
void WatchReplySize(QNetworkReply* reply, qint64 limit, QObject* context);

// True when the reply was aborted for its size, announces more than `limit`
// bytes or holds more than `limit` unread bytes.
bool ReplyTooLarge(const QNetworkReply* reply, qint64 limit);

// The reply's transport error as text. Qt reports its own transfer time-out
// as a cancellation; it is named as the time-out here.
QString TransportErrorText(const QNetworkReply* reply);

}  // namespace cdrc::net
