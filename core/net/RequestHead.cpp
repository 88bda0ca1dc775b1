/*
 * Builds the bytes of a request head in one pass: request line and Host, then the caller's
 * headers, then defaults for what the caller left out, then the body's length and the closing
 * blank line. The loop over the caller's headers sets flags that the later steps read, so those
 * steps must stay after it. A caller's header that is not a single line gives up the whole head,
 * and nothing partial is returned.
 */
#include "net/RequestHead.h"

#include "net/ContentDecoder.h"

#include <QLocale>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkRequest>
#include <QUrl>

namespace cdrc::net {

namespace {

// A header name or value that cannot end the header and start another.
bool IsOneHeaderLine(const QByteArray& text) {
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

// The Accept-Language Qt's engine sends: the system's locale, then any.
QByteArray AcceptLanguage() {
    // Examples: de_DE becomes "de-DE,en,*", en_US becomes "en-US,*", and the C locale, which names
    // no language, "en,*".
    const QString locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
    if (locale == QLatin1String("C")) {
        return "en,*";
    }
    if (locale.startsWith(QLatin1String("en-"))) {
        return (locale + QLatin1String(",*")).toLatin1();
    }
    return (locale + QLatin1String(",en,*")).toLatin1();
}

}  // namespace

std::optional<RequestHead> WriteRequestHead(const QNetworkRequest& request, const RequestHeadParts& parts) {
    const QUrl target = request.url();
    const bool tls = target.scheme().toLower() == QLatin1String("https");
    QByteArray path = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!path.startsWith('/')) {
        path.prepend('/');
    }
    QByteArray host = target.host(QUrl::FullyEncoded).toUtf8();
    // Only an IPv6 address has a colon here; without brackets its last group could not be told
    // from a port.
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    // The port is written only when it differs from the scheme's default: https on 443 gives "h",
    // https on 8443 gives "h:8443".
    if (target.port() != -1 && target.port() != (tls ? 443 : 80)) {
        host += ':' + QByteArray::number(target.port());
    }
    // A caching proxy is given the whole URL; everyone else the path.
    const QByteArray requestTarget = parts.wholeRequest ? "http://" + host + path : path;

    RequestHead head;
    QByteArray& bytes = head.bytes;
    bytes = parts.verb + ' ' + requestTarget + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool hasContentType = false;
    bool hasUserAgent = false;
    bool hasCookie = false;
    bool hasAcceptEncoding = false;
    bool hasAcceptLanguage = false;
    for (const QByteArray& name : request.rawHeaderList()) {
        const QByteArray lower = name.toLower();
        // Skipped before the check below, so a line break in one of these does not refuse the
        // request; the values sent are written by this function itself.
        if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "proxy-connection" ||
            lower == "transfer-encoding" || lower == "keep-alive") {
            continue;  // this client's own
        }
        const QByteArray value = request.rawHeader(name);
        // Names and values are appended as they are, so this check is all that keeps one header
        // from becoming two.
        if (name.isEmpty() || !IsOneHeaderLine(name) || !IsOneHeaderLine(value)) {
            return std::nullopt;
        }
        hasContentType = hasContentType || lower == "content-type";
        hasUserAgent = hasUserAgent || lower == "user-agent";
        hasCookie = hasCookie || lower == "cookie";
        hasAcceptEncoding = hasAcceptEncoding || lower == "accept-encoding";
        hasAcceptLanguage = hasAcceptLanguage || lower == "accept-language";
        bytes += name + ": " + value + "\r\n";
    }
    const bool loadCookies =
        request.attribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Automatic).toInt() ==
        QNetworkRequest::Automatic;
    // A Cookie header of the caller replaces the jar's cookies; the two are not merged.
    if (!hasCookie && loadCookies && parts.cookieJar != nullptr) {
        const QList<QNetworkCookie> cookies = parts.cookieJar->cookiesForUrl(target);
        QByteArray line;
        for (const QNetworkCookie& cookie : cookies) {
            line += (line.isEmpty() ? "" : "; ") + cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        }
        // Unlike a caller's header, a cookie line that fails the check is left out and the request
        // still goes.
        if (!line.isEmpty() && IsOneHeaderLine(line)) {
            bytes += "Cookie: " + line + "\r\n";
        }
    }
    if (!hasUserAgent) {
        bytes += "User-Agent: Mozilla/5.0\r\n";  // Qt's own default
    }
    // As Qt's engine: a request that names its codings itself gets the
    // body as it comes; else every coding undone here is offered.
    head.offeredEncodings = !hasAcceptEncoding;
    if (head.offeredEncodings) {
        bytes += "Accept-Encoding: " + ContentDecoder::AcceptedEncodings() + "\r\n";
    }
    if (!hasAcceptLanguage) {
        bytes += "Accept-Language: " + AcceptLanguage() + "\r\n";
    }
    // Written only for a whole request, which the proxy itself reads; through a tunnel this head
    // reaches the origin, which must not see the proxy's credentials. User "a" with password "b"
    // gives "a:b", sent as YTpi.
    if (parts.wholeRequest && parts.proxyCredentials) {
        const QByteArray pair =
            (parts.proxyCredentials->user + QLatin1Char(':') + parts.proxyCredentials->password).toUtf8();
        bytes += "Proxy-Authorization: Basic " + pair.toBase64() + "\r\n";
    }
    const QNetworkAccessManager::Operation op = parts.operation;
    // An empty POST or PUT still states a length of 0, while a GET without a body gets no length
    // line. A DELETE with 5 bytes gets "Content-Length: 5" but no assumed type.
    if (parts.bodySize > 0 || op == QNetworkAccessManager::PostOperation || op == QNetworkAccessManager::PutOperation) {
        if (!hasContentType && op == QNetworkAccessManager::PostOperation) {
            bytes += "Content-Type: application/x-www-form-urlencoded\r\n";  // what Qt assumes
        }
        bytes += "Content-Length: " + QByteArray::number(parts.bodySize) + "\r\n";
    }
    // The second line break is the blank line that ends the head, so a header added later must go
    // above this.
    bytes += "Connection: keep-alive\r\n\r\n";
    return head;
}

}  // namespace cdrc::net
