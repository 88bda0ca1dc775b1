#pragma once

// The words Qt's own HTTP engine gives the failures it reports, by error
// code, in the contexts of Qt's catalogues. The client reports its failures
// in them, told in the language of that moment, as Qt's engine did; and
// TransportError finds them again in a reply's error text, so that a
// notification keeps what failed rather than one language's words. One
// list, so that the two never drift apart.

#include <QCoreApplication>
#include <QNetworkReply>
#include <QString>

namespace cdrc::net {

struct QtWords {
    QNetworkReply::NetworkError code;
    const char* context;
    const char* source;
};

// A cancelled reply is named by TransportErrorText itself.
inline constexpr QtWords kQtWords[] = {
    {QNetworkReply::ConnectionRefusedError, "QHttp", "Connection refused"},
    {QNetworkReply::RemoteHostClosedError, "QHttp", "Connection closed"},
    {QNetworkReply::HostNotFoundError, "QHttp", "Host %1 not found"},
    {QNetworkReply::TimeoutError, "QAbstractSocket", "Socket operation timed out"},
    {QNetworkReply::ProxyNotFoundError, "QNetworkReplyHttpImpl", "No suitable proxy found"},
    {QNetworkReply::ProxyAuthenticationRequiredError, "QHttp", "Proxy requires authentication"},
    {QNetworkReply::ProtocolUnknownError, "QHttp", "Unknown protocol specified"},
    {QNetworkReply::ProtocolFailure, "QHttp", "Data corrupted"},
    {QNetworkReply::UnknownContentError, "QHttp", "Decompression failed: %1"},
    {QNetworkReply::TooManyRedirectsError, "QHttp", "Too many redirects"},
    {QNetworkReply::InsecureRedirectError, "QHttp", "Insecure redirect"},
};

// Qt's words for `code`, told in the language of this moment; their
// markers ("%1") are the caller's to fill.
inline QString QtText(QNetworkReply::NetworkError code) {
    for (const QtWords& words : kQtWords) {
        if (words.code == code) {
            return QCoreApplication::translate(words.context, words.source);
        }
    }
    qFatal("no words of Qt's for network error %d", static_cast<int>(code));
}

}  // namespace cdrc::net
