/*
 * Sends one request with Qt's default settings and the given TLS configuration to the fake server
 * and expects it to arrive as HTTP/2.
 */
#include "cdrc/testsupport/Http2Offer.h"

#include "cdrc/testsupport/FakeHttpServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <memory>

namespace cdrc::testsupport {

bool ExpectQtDefaultsTakeHttp2(FakeHttpServer& server, const QSslConfiguration& tls) {
    QNetworkAccessManager plain;
    QNetworkRequest request(server.Url(QStringLiteral("/probe")));
    request.setSslConfiguration(tls);
    const std::unique_ptr<QNetworkReply> probe(plain.get(request));
    if (!server.WaitForRequests(1)) {
        ADD_FAILURE() << "a request with Qt's defaults never reached the server";
        return false;
    }
    // A wrong version fails the test but does not stop here: false is returned only when no
    // request arrived.
    EXPECT_EQ(server.Requests().value(0).version, QByteArray("HTTP/2.0"));
    // The fake server cannot go on in HTTP/2: the reply would never end.
    probe->abort();
    // The caller's own requests then count from zero.
    server.ClearRequests();
    return true;
}

}  // namespace cdrc::testsupport
