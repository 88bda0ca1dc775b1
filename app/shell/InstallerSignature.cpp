/*
 * Verifies Ed25519 signatures with OpenSSL, for bytes in memory and for a file on disk. Both ways
 * end in one helper, which checks the key and signature lengths and then verifies the whole
 * message in one call. A failure on the way, such as a file that cannot be opened or mapped, comes
 * out as plain false, like a signature that does not match.
 */
#include "shell/InstallerSignature.h"

#include <QFile>

#include <openssl/evp.h>

#include <cctype>
#include <memory>

namespace InstallerSignature {

namespace {

// Signature files are tiny; anything larger is not one.
constexpr qint64 kMaxSignatureFileBytes = 4096;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool verifyBytes(const QByteArray& publicKey, const unsigned char* message, size_t length,
                 const QByteArray& signature) {
    // An empty key, which is what publicKeyFromHex gives for a malformed text, ends here as false.
    if (publicKey.size() != kPublicKeyBytes || signature.size() != kSignatureBytes) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        static_cast<size_t>(publicKey.size())));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // digest named here.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Ed25519 signs the whole message in one pass (no streaming interface).
    static const unsigned char kEmpty = 0;
    // Only 1 means valid: a mismatch gives 0 and other errors may give a negative value, which
    // would count as true if converted to bool.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()), length > 0 ? message : &kEmpty, length) == 1;
}

}  // namespace

QString signaturePathFor(const QString& installerPath) { return installerPath + QStringLiteral(".sig"); }

QByteArray publicKeyFromHex(const QByteArray& hex) {
    const QByteArray trimmed = hex.trimmed();
    if (trimmed.size() != 2 * kPublicKeyBytes) {
        return {};
    }
    // QByteArray::fromHex skips characters that are not hex digits, so a stray one would shorten
    // the key instead of failing.
    for (const char c : trimmed) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return {};
        }
    }
    return QByteArray::fromHex(trimmed);
}

bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
    return verifyBytes(publicKey, reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<size_t>(message.size()), signature);
}

bool verifyFile(const QByteArray& publicKey, const QString& installerPath, const QString& signaturePath) {
    QFile signatureFile(signaturePath);
    if (!signatureFile.open(QIODevice::ReadOnly) || signatureFile.size() > kMaxSignatureFileBytes) {
        return false;
    }
    // Taken as raw bytes, untrimmed: 64 bytes and a trailing newline make 65, which verifyBytes
    // turns down.
    const QByteArray signature = signatureFile.readAll();

    QFile installer(installerPath);
    if (!installer.open(QIODevice::ReadOnly)) {
        return false;
    }
    const qint64 size = installer.size();
    // An empty file cannot be mapped, so its zero-length message is verified without a mapping.
    if (size == 0) {
        return verifyBytes(publicKey, nullptr, 0, signature);
    }
    // Mapped rather than read: installers run to hundreds of megabytes.
    uchar* mapped = installer.map(0, size);
    if (mapped == nullptr) {
        return false;
    }
    const bool valid = verifyBytes(publicKey, mapped, static_cast<size_t>(size), signature);
    installer.unmap(mapped);
    return valid;
}

}  // namespace InstallerSignature
