/*
 * Works out, once a reply is a redirect, which policy governs it, where it leads or which error
 * ends the reply, and what the next request looks like. Nothing is stored between calls:
 * RedirectPolicyOf yields the policy ResolveRedirect takes, and the target it returns goes to
 * RedirectedRequest with the answer of RedirectKeepsMethod. SameOrigin serves both the same-origin
 * policy and the removal of credential headers, so a change to it alters both.
 */
#include "net/Redirects.h"

#include "cdrc/ReplyGuards.h"
#include "net/QtWords.h"

#include <QVariant>

#include <algorithm>
#include <iterator>

namespace cdrc::net {

namespace {

int DefaultPort(const QUrl& url) { return url.scheme().toLower() == QLatin1String("https") ? 443 : 80; }

bool SameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(DefaultPort(a)) == b.port(DefaultPort(b));
}

// QtText ends the program for a code without an entry in kQtWords, so pass only codes listed
// there.
RedirectTarget Refusal(QNetworkReply::NetworkError error) { return {QUrl(), error, QtText(error)}; }

}  // namespace

bool IsCredentialHeader(const QByteArray& name) {
    static const char* const kNames[] = {"authorization", "proxy-authorization", "cookie",
                                         "token",         "x-vault-token",       "x-sentry-auth"};
    // Keep the entries in lower case: they are compared with the trimmed, lowered name.
    const QByteArray lower = name.trimmed().toLower();
    return std::any_of(std::begin(kNames), std::end(kNames), [&lower](const char* known) { return lower == known; });
}

bool IsRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QNetworkRequest::RedirectPolicy RedirectPolicyOf(const QNetworkRequest& request, const QNetworkAccessManager* manager) {
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    if (policy.isValid()) {
        return static_cast<QNetworkRequest::RedirectPolicy>(policy.toInt());
    }
    return manager != nullptr ? manager->redirectPolicy() : QNetworkRequest::NoLessSafeRedirectPolicy;
}

RedirectTarget ResolveRedirect(const QUrl& from, const QByteArray& location, QNetworkRequest::RedirectPolicy policy,
                               int redirectsLeft) {
    const QUrl target = from.resolved(QUrl::fromEncoded(location));
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return Refusal(QNetworkReply::ProtocolUnknownError);
    }
    // The count is tested before this redirect is taken: 1 still lets it through, 0 does not.
    if (redirectsLeft <= 0) {
        return Refusal(QNetworkReply::TooManyRedirectsError);
    }
    const bool lessSafe = from.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http");
    // Going from http to https passes the first test but fails the second, since the scheme
    // differs.
    if ((policy == QNetworkRequest::NoLessSafeRedirectPolicy && lessSafe) ||
        (policy == QNetworkRequest::SameOriginRedirectPolicy && !SameOrigin(from, target))) {
        return Refusal(QNetworkReply::InsecureRedirectError);
    }
    return {target, QNetworkReply::NoError, QString()};
}

bool RedirectKeepsMethod(int status, QNetworkAccessManager::Operation operation) {
    return status == 307 || status == 308 || operation == QNetworkAccessManager::HeadOperation;
}

QNetworkRequest RedirectedRequest(QNetworkRequest request, const QUrl& target, bool keepsMethod, int redirectsLeft) {
    if (!keepsMethod) {
        // An invalid QVariant removes the header; left in place, it would describe a body that is
        // no longer sent.
        request.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
        request.setHeader(QNetworkRequest::ContentLengthHeader, QVariant());
    }
    // Has to run before setUrl below, while the request still holds the URL it came from.
    if (!SameOrigin(request.url(), target)) {
        // The caller's credentials were meant for the server it asked.
        for (const QByteArray& name : request.rawHeaderList()) {
            if (IsCredentialHeader(name)) {
                request.setRawHeader(name, QByteArray());
            }
        }
    }
    request.setUrl(target);
    request.setMaximumRedirectsAllowed(redirectsLeft);
    return request;
}

}  // namespace cdrc::net
