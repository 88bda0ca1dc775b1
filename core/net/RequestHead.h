#pragma once

// The head of one HTTP/1.1 request as this client writes it: the caller's
// headers as they are (less those that frame the exchange, which are the
// client's own), and what Qt's engine adds where the caller gave none: the
// manager's cookies, a User-Agent, the content codings ContentDecoder undoes,
// Accept-Language from the system's locale, a body's type and length.

#include "net/ProxyChoice.h"

#include <QByteArray>
#include <QNetworkAccessManager>

#include <optional>

class QNetworkCookieJar;
class QNetworkRequest;

namespace cdrc::net {

// What the head says besides the request's URL and headers.
struct RequestHeadParts {
    QByteArray verb;
    QNetworkAccessManager::Operation operation = QNetworkAccessManager::GetOperation;
    qint64 bodySize = 0;
    const QNetworkCookieJar* cookieJar = nullptr;  // the manager's, if it has one
    // To a caching proxy the request goes whole (the whole URL as its
    // target), with the credentials given for that proxy.
    bool wholeRequest = false;
    std::optional<ProxyChoice::Credentials> proxyCredentials;
};

struct RequestHead {
    QByteArray bytes;
    // The request named no coding itself: every one ContentDecoder undoes was
    // offered, and the reply's coding is the client's to undo.
    bool offeredEncodings = false;
};

// None when a header of the caller is not one header line (a line break or
// NUL in its name or value would end the head or start another header).
std::optional<RequestHead> WriteRequestHead(const QNetworkRequest& request, const RequestHeadParts& parts);

}  // namespace cdrc::net
