#pragma once

// Requests and replies of the shell objects that talk to the services on
// their own (sign-on, billing status): one way to build a JSON request and to
// read what the REST server's envelope and the sign-on server's records hold.

#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace ShellRequests {

// A request asking for JSON: header "Accept" = "application/json", the given
// content type unless empty, the transfer time-out unless zero, and the
// platform's TLS configuration with peer verification required.
QNetworkRequest jsonRequest(const QUrl& url, std::chrono::milliseconds transferTimeout,
                            bool withJsonContentType = true);

// The error text of a failed reply. The shell aborts a reply only when it
// grows past its cap, which its handlers test first; any other cancelled one
// ran into its transfer time-out and is reported as timed out (Qt itself only
// says "Operation canceled").
QString replyErrorText(const QNetworkReply& reply);

// What failed, as far as the shell's messages tell failures apart.
enum class NetworkFailure { kOther, kConnectionRefused, kHostNotFound, kTimedOut, kTls };

// What failed in a failed reply: by its error code where the code says it (a
// refused connection, an unknown host, a time-out, a failed TLS handshake),
// whose words Qt tells in the interface language, so that the choice is the
// same in every language; any other failure by the words of its error text
// (a server's reason phrase, an address), as below.
NetworkFailure networkFailureOf(const QNetworkReply& reply);

// The same choice made on an error text alone, by its words compared without
// regard to case: "connection refused"; "host not found" or "unable to
// resolve"; "timed out" or "timeout"; "ssl" or "certificate".
NetworkFailure networkFailureOf(const QString& errorText);

// The body parsed as a JSON object; nothing when it is not one.
std::optional<QJsonObject> parseObject(const QByteArray& body);

// A JSON string's text; empty for anything else.
QString stringOrEmpty(const QJsonValue& value);

}  // namespace ShellRequests
