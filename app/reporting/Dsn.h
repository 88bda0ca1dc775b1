#pragma once

// The report project's address: "https://<public key>@<host>[:port]/<project id>".
// Reports go to "<scheme>://<host>[:port]/api/<project id>/envelope/" over
// HTTPS; plain HTTP is accepted only for a loopback host (local test ingests).

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace crashreport {

struct Dsn {
    QString publicKey;
    QUrl envelopeUrl;
    // The DSN without its key, for logs.
    QString withoutKey;

    static std::optional<Dsn> parse(const QString& text);
    // The value of the authentication header of every request.
    QByteArray authHeader(const QString& clientName) const;
};

// The DSN text with any user part removed; the input itself when it does not
// parse as a URL. Never returns the key.
QString dsnWithoutKey(const QString& text);

}  // namespace crashreport
