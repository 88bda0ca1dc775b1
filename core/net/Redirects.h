#pragma once

// Redirects as Qt's engine follows them (its policies, its count, a 301, 302
// or 303 turning the request into a GET without its body), and the rule this
// client adds: a header that carries a credential (IsCredentialHeader in
// cdrc/ReplyGuards.h, defined here) never follows a redirect to another
// origin. A proxy's credentials stay with their proxy: ProxyChoice.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

namespace cdrc::net {

// A status whose Location a reply follows.
bool IsRedirectStatus(int status);

// The policy the request's redirects follow: its own, else the manager's.
QNetworkRequest::RedirectPolicy RedirectPolicyOf(const QNetworkRequest& request, const QNetworkAccessManager* manager);

// Where a redirect leads, or the error (in Qt's words) that ends the reply
// instead.
struct RedirectTarget {
    QUrl url;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
};

// The target of `location` in a reply to `from`, when `policy` and the
// `redirectsLeft` allow it: only to http or https.
RedirectTarget ResolveRedirect(const QUrl& from, const QByteArray& location, QNetworkRequest::RedirectPolicy policy,
                               int redirectsLeft);

// Whether a redirect with `status` keeps the request's method and body:
// a 307 or 308, or any for a HEAD; else the request goes again as a GET
// without its body.
bool RedirectKeepsMethod(int status, QNetworkAccessManager::Operation operation);

// The request that goes to `target` next: without its body's headers unless
// `keepsMethod`, without the caller's credentials when `target` is another
// origin (cookies of the manager's jar still go where the jar says), and
// with `redirectsLeft` as its count.
QNetworkRequest RedirectedRequest(QNetworkRequest request, const QUrl& target, bool keepsMethod, int redirectsLeft);

}  // namespace cdrc::net
