/*
 * Brings a configured service address into the form that HTTP or WebSocket requests need, and
 * escapes text for use in a URL. Both base functions share one normaliser and differ only in their
 * scheme table and default scheme, so either kind of address can serve for both.
 */
#include "ServiceUrl.h"

#include <QString>

namespace cdrc::transfer {

namespace {

struct SchemeRewrite {
    const char* from;
    const char* to;
};

// Trims, rewrites the first matching scheme (case-insensitive), gives a text
// without any scheme `defaultScheme`, and drops trailing slashes.
std::string NormalizeBase(const std::string& serverUrl, std::initializer_list<SchemeRewrite> rewrites,
                          const char* defaultScheme) {
    QString text = QString::fromUtf8(serverUrl.data(), static_cast<qsizetype>(serverUrl.size())).trimmed();
    bool rewritten = false;
    for (const SchemeRewrite& rewrite : rewrites) {
        const QString from = QString::fromLatin1(rewrite.from);
        if (text.startsWith(from, Qt::CaseInsensitive)) {
            text.replace(0, from.size(), QString::fromLatin1(rewrite.to));
            rewritten = true;
            break;
        }
    }
    if (!rewritten && !text.contains(QStringLiteral("://"), Qt::CaseSensitive)) {
        text.prepend(QString::fromLatin1(defaultScheme));
    }
    // Runs after the scheme is added, so an empty address ends as "http:" or "ws:".
    while (text.endsWith(QLatin1Char('/'))) {
        text.chop(1);
    }
    return text.toStdString();
}

}  // namespace

std::string HttpServiceBase(const std::string& serverUrl) {
    return NormalizeBase(serverUrl, {{"wss://", "https://"}, {"ws://", "http://"}}, "http://");
}

std::string WebSocketServiceBase(const std::string& serverUrl) {
    return NormalizeBase(serverUrl, {{"https://", "wss://"}, {"http://", "ws://"}}, "ws://");
}

std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // The worst case is three characters for each byte.
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        // Plain char may be signed, and a negative value would index outside kHex below.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            // High half first: a space, 0x20, gives "%20", and a two-byte UTF-8 character gives
            // two such groups.
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0F]);
        }
    }
    return encoded;
}

}  // namespace cdrc::transfer
