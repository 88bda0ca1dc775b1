#pragma once

// A throw-away self-signed certificate for 127.0.0.1, made at run time, for
// fake servers that speak TLS. Clients that check certificates refuse it.

#include <QSslCertificate>
#include <QSslKey>

namespace cdrc::testsupport {

struct LoopbackCertificate {
    QSslCertificate certificate;
    QSslKey key;
};

// A fresh P-256 key and a certificate for CN 127.0.0.1 (with the IP as its
// subject alternative name), valid for a day.
LoopbackCertificate MakeLoopbackCertificate();

}  // namespace cdrc::testsupport
