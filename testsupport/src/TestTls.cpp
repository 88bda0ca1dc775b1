/*
 * Builds a throwaway certificate authority in memory with OpenSSL and passes its certificates and
 * keys to Qt as PEM text. The authority signs itself on construction, then signs a fresh key and
 * certificate for each server identity it issues. A server takes its TLS configuration from that
 * identity, while a client comes to trust it through ScopedTrustedCa, which changes Qt's
 * process-wide default configuration for one scope.
 */
#include "cdrc/testsupport/TestTls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QHostAddress>
#include <QSslSocket>

#include <stdexcept>
#include <string>

namespace cdrc::testsupport {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

void Require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate authority: ") + what);
    }
}

KeyPtr NewKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    Require(key != nullptr, "key generation failed");
    return key;
}

// The value is OpenSSL's configuration text, resolved through the context: "hash" is computed from
// the subject's public key and "keyid" is read from the issuer. The public key must therefore be
// set on the certificate before this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Require(ext != nullptr, "bad extension");
    // X509_add_ext stores a copy, so the local extension is freed on both outcomes, ahead of the
    // check that may throw.
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    Require(added == 1, "cannot add extension");
}

// A certificate for `subjectKey` named `commonName`, signed by `issuerKey`
// (self-signed when `issuer` is null); a server's is valid for the names in
// `subjectAltNames`.
CertPtr NewCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                       const std::string& subjectAltNames = {}) {
    CertPtr cert(X509_new());
    Require(cert != nullptr, "X509_new failed");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    Require(RAND_bytes(serial, sizeof serial) == 1, "no random serial");
    // Clearing the top bit keeps the DER integer positive without an extra leading zero byte; a
    // first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
    Require(serialNumber != nullptr && BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert.get())) != nullptr,
            "cannot set serial");
    BN_free(serialNumber);
    // Starting an hour back keeps a slightly slow clock from seeing a certificate that is not
    // valid yet. With the end 24 hours ahead, the whole span is 25 hours.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Cindrel tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject name has to be complete before
    // it is copied as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        // pathlen:0 lets the authority sign server certificates but no further authority below it.
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), signer, NID_subject_alt_name, subjectAltNames.c_str());
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, hence the test for a positive number.
    Require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing failed");
    return cert;
}

QByteArray BioBytes(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to memory the BIO owns; QByteArray copies it, so the result outlives the
    // BIO.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

QSslCertificate ToQt(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    Require(PEM_write_bio_X509(bio.get(), cert) == 1, "cannot write certificate");
    return QSslCertificate(BioBytes(bio.get()), QSsl::Pem);
}

QSslKey ToQt(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher given the key is written unencrypted, so Qt needs no passphrase to read it.
    Require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "cannot write key");
    QSslKey qtKey(BioBytes(bio.get()), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    Require(!qtKey.isNull(), "Qt cannot read the key");
    return qtKey;
}

}  // namespace

// The signing key and its self-signed certificate stay together, since issuing needs both: the key
// to sign, the certificate for the issuer name and key identifier.
struct TestCertificateAuthority::Keys {
    KeyPtr key;
    CertPtr cert;
};

QSslConfiguration TlsServerIdentity::ServerConfiguration() const {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certificate);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
    return config;
}

QSslConfiguration TlsServerIdentity::Http2OfferingConfiguration() const {
    QSslConfiguration config = ServerConfiguration();
    config.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
    return config;
}

TestCertificateAuthority::TestCertificateAuthority() : keys_(std::make_unique<Keys>()) {
    keys_->key = NewKey();
    keys_->cert = NewCertificate(keys_->key.get(), "Cindrel test authority", nullptr, keys_->key.get());
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

QSslCertificate TestCertificateAuthority::Certificate() const { return ToQt(keys_->cert.get()); }

TlsServerIdentity TestCertificateAuthority::IssueLoopbackServer(const QStringList& extraHostNames) const {
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const QString& name : extraHostNames) {
        Require(!name.isEmpty() && !name.contains(QLatin1Char(',')), "bad host name");
        // An address literal ("0.0.0.0", say) is named as an address.
        names += (QHostAddress().setAddress(name) ? ",IP:" : ",DNS:") + name.toStdString();
    }
    KeyPtr serverKey = NewKey();
    CertPtr cert = NewCertificate(serverKey.get(), "127.0.0.1", keys_->cert.get(), keys_->key.get(), names);
    return TlsServerIdentity{ToQt(cert.get()), ToQt(serverKey.get())};
}

const TestCertificateAuthority& TestCertificateAuthority::Shared() {
    // Built on first use and kept for the process, so all users of the shared authority trust the
    // same certificate.
    static const TestCertificateAuthority authority;
    return authority;
}

// Keeps the whole earlier default and adds `ca` to a copy, so authorities already trusted stay so.
// The destructor puts the saved default back, which also drops other changes made to it meanwhile;
// nested scopes must end in reverse order.
ScopedTrustedCa::ScopedTrustedCa(const QSslCertificate& ca) : previous_(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration trusting = previous_;
    trusting.addCaCertificate(ca);
    QSslConfiguration::setDefaultConfiguration(trusting);
}

ScopedTrustedCa::~ScopedTrustedCa() { QSslConfiguration::setDefaultConfiguration(previous_); }

}  // namespace cdrc::testsupport
