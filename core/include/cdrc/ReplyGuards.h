#pragma once

// Limits every client of the network library applies to a reply: a cap on
// its header section and one on its body, enforced while the reply arrives, a
// deadline by which the reply has ended however it trickles, and a readable
// text for a transport failure; and the network access manager that reads
// every reply within them. The core's clients and the program's use the same
// ones.

#include <QNetworkAccessManager>
#include <QString>

#include <chrono>

class QNetworkReply;
class QNetworkRequest;
class QObject;

namespace cdrc::net {

// The most a client reads of one reply of the REST server, the sign-on
// server or the key service: a reply of exactly this many bytes is accepted,
// one more is refused.
inline constexpr qint64 kMaxReplyBytes = 10485760;

// The most any client reads of a reply's status line and header section
// (interim replies and a chunked body's trailer included): a header section
// that goes on past it ends the reply as one too large, its connection closed.
inline constexpr qint64 kMaxReplyHeaderBytes = 64 * 1024;

// Set on a reply that was aborted because it grew past its limit.
inline constexpr char kReplyTooLargeProperty[] = "cdrc.response-too-large";
// Set by a caller whose reply's error text names the cause, to the text a
// reply aborted for its size gives (else Qt's own for any abort).
inline constexpr char kReplyTooLargeTextProperty[] = "cdrc.response-too-large-text";
// Set on a reply that was aborted because it had not ended by its deadline;
// the value is the deadline in milliseconds.
inline constexpr char kReplyDeadlineProperty[] = "cdrc.deadline-passed";

// What one reply may take: at most `bytes` of body, and it has ended within
// `deadline` of being watched (a non-positive deadline sets none). A reader
// that takes the body as it arrives (a download written to disk) may hold
// the reply's read buffer to `readBufferBytes`, far below `bytes`; 0 caps it
// just past `bytes`.
struct ReplyLimits {
    qint64 bytes;
    std::chrono::milliseconds deadline;
    qint64 readBufferBytes = 0;
};

// What a request whose reply WatchReply will cap needs before it is sent:
// HTTP/1.1 only. Qt's HTTP/2 handler grants the peer flow-control window for
// whatever it has buffered, whether or not the reader took it, so over HTTP/2
// a read-buffer cap would not stop the reply.
void PrepareCappedRequest(QNetworkRequest& request);

// Caps the reply's read buffer at 1 MiB past `limits.bytes` (for a reply of
// Qt's own engine, on its transfer thread, before it reads the first byte of
// the body and again after every redirect), so that the process never holds
// much more however late the reply's thread runs, and aborts the reply,
// marking it with kReplyTooLargeProperty, once its announced length or its
// unread bytes pass `limits.bytes`: checked whenever headers or bytes arrive,
// with `context` as the connections' context, and once at once. A reply
// still running when `limits.deadline` has passed is marked with
// kReplyDeadlineProperty and aborted: it finishes with the cancellation Qt's
// own transfer time-out gives, so that every client reports it as the
// time-out it reports today. Connect the reply's finished signal first, so
// that an abort in this call is still seen. The request must have gone
// through PrepareCappedRequest. With `limits.readBufferBytes` set, the read
// buffer is capped at that instead.
void WatchReply(QNetworkReply* reply, ReplyLimits limits, QObject* context);

// True when the reply was aborted for its size, announces more than `limit`
// bytes or holds more than `limit` unread bytes.
bool ReplyTooLarge(const QNetworkReply* reply, qint64 limit);

// True when the reply was aborted at its deadline.
bool ReplyDeadlinePassed(const QNetworkReply* reply);

// True for a request header that carries a credential: the standard ones
// and every header in which the program sends a token ("token" of the REST
// service, "X-Vault-Token" of the key service, "X-Sentry-Auth" of the
// crash-report service). A client that sends a token in a header of another
// name adds it here: such a header never follows a redirect to another
// origin.
bool IsCredentialHeader(const QByteArray& name);

// The reply's transport error as text. Qt reports its own transfer time-out
// as a cancellation, and a cap and the deadline end a reply the same way;
// each is named for what it is here.
QString TransportErrorText(const QNetworkReply* reply);

class HttpConnectionPool;

// The network access manager every client makes (the core's per-thread one
// included). Its http and https replies are read by the program's own
// HTTP/1.1 client on the reply's thread, with every part bounded: the status
// line and header section at kMaxReplyHeaderBytes, the body as WatchReply
// caps it, and an abort (a cap, a deadline, the caller's) closes the reply's
// connection at once, so a later request of the same manager is never held
// up by an earlier one. Qt's own engine reads a header section without any
// bound and, on a plain connection, without ever letting an abort through
// while the server keeps sending. Other schemes (files, resources, data)
// are Qt's.
//
// What Qt's engine gave its callers stays: connections kept alive and reused
// per server (only those whose reply was read whole), at most six to a
// server at once (further requests wait for one), TLS sessions resumed,
// proxies from the manager, its factory or the application (with the
// manager's proxyAuthenticationRequired), bodies in gzip, deflate, br or
// zstd decoded within the same caps, Accept-Language, request bodies
// streamed. Credentials the caller set (IsCredentialHeader) never follow a
// redirect to another origin.
class GuardedNetworkAccessManager : public QNetworkAccessManager {
public:
    explicit GuardedNetworkAccessManager(QObject* parent = nullptr);

    // Idle connections kept for reuse right now.
    int IdleConnectionCount() const;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    HttpConnectionPool* pool_;  // a child
};

}  // namespace cdrc::net
