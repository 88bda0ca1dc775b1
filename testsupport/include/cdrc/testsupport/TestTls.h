#pragma once

// TLS for fake servers without switching peer verification off: a certificate
// authority made afresh by the test process (never written to disk), server
// identities it signs for the loopback address, and a scope in which Qt's
// default TLS configuration trusts that authority.

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStringList>

#include <memory>

namespace cdrc::testsupport {

// A server certificate with its private key, valid for 127.0.0.1 and
// localhost (and the names it was issued for besides).
struct TlsServerIdentity {
    QSslCertificate certificate;
    QSslKey key;

    // Server side of a TLS listener presenting this identity.
    QSslConfiguration ServerConfiguration() const;
    // The same, offering HTTP/2 before HTTP/1.1 in the protocol negotiation
    // (ALPN): a client that allows HTTP/2 then opens with its preface.
    QSslConfiguration Http2OfferingConfiguration() const;
};

class TestCertificateAuthority {
public:
    // Makes a new P-256 key and a self-signed authority certificate valid for
    // a day; throws std::runtime_error when OpenSSL refuses.
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    QSslCertificate Certificate() const;
    // A new server key and certificate signed by this authority, also valid
    // for `extraHostNames` (names only a test's proxy resolves, say, or
    // address literals).
    TlsServerIdentity IssueLoopbackServer(const QStringList& extraHostNames = {}) const;

    // The authority of the whole test process, made on first use.
    static const TestCertificateAuthority& Shared();

    struct Keys;

private:
    std::unique_ptr<Keys> keys_;
};

// While it lives, QSslConfiguration::defaultConfiguration() also trusts `ca`
// (peer verification stays as it is); the previous default comes back after.
class ScopedTrustedCa {
public:
    explicit ScopedTrustedCa(const QSslCertificate& ca);
    ~ScopedTrustedCa();
    ScopedTrustedCa(const ScopedTrustedCa&) = delete;
    ScopedTrustedCa& operator=(const ScopedTrustedCa&) = delete;

private:
    QSslConfiguration previous_;
};

}  // namespace cdrc::testsupport
