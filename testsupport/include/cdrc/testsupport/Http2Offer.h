#pragma once

// Tests that a capped client keeps to HTTP/1.1 first show that the server
// does offer HTTP/2 and that a request left to Qt's defaults takes it, so
// that their check cannot pass against a server that never offers it.

#include <QSslConfiguration>

namespace cdrc::testsupport {

class FakeHttpServer;

// Sends one request with Qt's defaults (over `tls`) and expects it to arrive
// as HTTP/2; the request is then dropped (the fake server answers HTTP/2
// with nothing it can read) and the server's record of requests cleared.
// False, with the failure recorded, when no request arrived.
[[nodiscard]] bool ExpectQtDefaultsTakeHttp2(FakeHttpServer& server,
                                             const QSslConfiguration& tls = QSslConfiguration::defaultConfiguration());

}  // namespace cdrc::testsupport
