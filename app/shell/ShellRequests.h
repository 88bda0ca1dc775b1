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

// The body parsed as a JSON object; nothing when it is not one.
std::optional<QJsonObject> parseObject(const QByteArray& body);

// A JSON string's text; empty for anything else.
QString stringOrEmpty(const QJsonValue& value);

}  // namespace ShellRequests
