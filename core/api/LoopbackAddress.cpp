/*
 * Decides from the text alone, without a name lookup, whether a host or service URL points at this
 * machine.
 */
#include "cdrc/LoopbackAddress.h"

#include <QHostAddress>
#include <QStringList>
#include <QUrl>

namespace cdrc {

bool IsLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    // Parses IP literals only; any other host name gives a null address and counts as not
    // loopback.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool IsLoopbackServiceAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid()) {
        return false;
    }
    static const QStringList kSchemes = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("ws"),
                                         QStringLiteral("wss")};
    return kSchemes.contains(url.scheme()) && IsLoopbackHost(url.host());
}

}  // namespace cdrc
