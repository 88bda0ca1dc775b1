/*
 * Signs messages with an Ed25519 key for tests, through OpenSSL. The object keeps just the 32-byte
 * seed; PublicKey and Sign each rebuild the key from it and free it on return, also when they
 * throw. The same seed therefore gives the same public key and, as Ed25519 uses no randomness in
 * signing, the same signature for a message.
 */
#include "cdrc/testsupport/TestInstallerSigner.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace cdrc::testsupport {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> privateKey(const QByteArray& seed) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.constData()),
        static_cast<size_t>(seed.size())));
    if (!key) {
        throw std::runtime_error("Ed25519 key refused");
    }
    return key;
}

}  // namespace

TestInstallerSigner TestInstallerSigner::FromSeed(const QByteArray& seed) {
    // Checked here so that a wrong length is reported at once, not at the first use of the key.
    if (seed.size() != 32) {
        throw std::invalid_argument("an Ed25519 seed has 32 bytes");
    }
    return TestInstallerSigner(seed);
}

TestInstallerSigner TestInstallerSigner::Generate() {
    QByteArray seed(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return TestInstallerSigner(seed);
}

QByteArray TestInstallerSigner::PublicKey() const {
    const auto key = privateKey(seed_);
    QByteArray raw(32, '\0');
    // Tells OpenSSL the room in the buffer; the call sets it to the length written.
    size_t length = static_cast<size_t>(raw.size());
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1) {
        throw std::runtime_error("Ed25519 public key unavailable");
    }
    return raw;
}

QByteArray TestInstallerSigner::Sign(const QByteArray& message) const {
    const auto key = privateKey(seed_);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    QByteArray signature(64, '\0');
    size_t length = static_cast<size_t>(signature.size());
    // Gives an empty message a valid address to point to; with length 0 the byte is not read.
    static const unsigned char kEmpty = 0;
    const auto* data = message.isEmpty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.constData());
    // No digest is named because Ed25519 hashes internally. It also takes the message whole, hence
    // the single EVP_DigestSign call instead of updates. A null context is caught first, before it
    // is used.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       static_cast<size_t>(message.size())) != 1) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

}  // namespace cdrc::testsupport
