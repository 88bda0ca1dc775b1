/*
 * Splits a DSN text into its key, the endpoint that envelopes are posted to and a form for logs,
 * or yields nothing when a part is missing.
 */
#include "reporting/Dsn.h"

#include "cdrc/LoopbackAddress.h"

namespace crashreport {

std::optional<Dsn> Dsn::parse(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.userName().isEmpty()) {
        return std::nullopt;
    }
    const bool https = url.scheme() == QLatin1String("https");
    const bool localHttp = url.scheme() == QLatin1String("http") && cdrc::IsLoopbackHost(url.host());
    if (!https && !localHttp) {
        return std::nullopt;
    }
    // A path of "/a/42/" loses its trailing slash and keeps its last segment, "42"; a bare "/"
    // leaves an empty text, which fails the number test below.
    QString project = url.path();
    while (project.endsWith(QLatin1Char('/'))) project.chop(1);
    project = project.section(QLatin1Char('/'), -1);
    bool numeric = false;
    project.toULongLong(&numeric);
    if (!numeric) {
        return std::nullopt;
    }
    Dsn dsn;
    dsn.publicKey = url.userName();
    QUrl endpoint;
    endpoint.setScheme(url.scheme());
    endpoint.setHost(url.host());
    // port() is -1 when the DSN names none, and setPort(-1) leaves the endpoint without one.
    endpoint.setPort(url.port());
    endpoint.setPath(QStringLiteral("/api/%1/envelope/").arg(project));
    dsn.envelopeUrl = endpoint;
    dsn.withoutKey = dsnWithoutKey(text);
    return dsn;
}

QByteArray Dsn::authHeader(const QString& clientName) const {
    // One arg call fills both places, so a "%2" inside the client name stays as it is.
    return QStringLiteral("Sentry sentry_version=7, sentry_client=%1, sentry_key=%2")
        .arg(clientName, publicKey)
        .toUtf8();
}

QString dsnWithoutKey(const QString& text) {
    QUrl url(text.trimmed());
    if (!url.isValid() || url.host().isEmpty()) {
        return QStringLiteral("<invalid>");
    }
    url.setUserInfo(QString());
    return url.toString();
}

}  // namespace crashreport
