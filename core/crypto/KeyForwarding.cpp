/*
 * Encrypts and decrypts byte arrays with an ECC key pair computed from a user id string, so both
 * directions need the same id and no stored key. Ciphertext travels as Base64 text. Both functions
 * clear their outputs first, then check their input, derive the key and run the toolkit call,
 * reporting failures through Fail.
 */
#include "crypto/KeyForwarding.h"

#include <exception>

#include "crypto/ProviderBytes.h"
#include "tcrypto/toolkit.h"

namespace cdrc::crypto {

using detail::Fail;

namespace {

// The private key of the seed's key pair.
detail::Bytes SeedPrivateKey(tcrypto::crypto_pack_interface* provider, const QString& seed) {
    // Hashes the exact UTF-8 bytes: "Ab" and "ab" give different keys, while " ab " and "ab" match
    // because both callers trim first.
    return tcrypto::hash_256(provider, detail::ToBytes(seed.toUtf8()));
}

}  // namespace

bool EncryptBytesForAuthUserId(const QByteArray& plaintext, const QString& authUserId, QString* base64,
                               QString* error) {
    if (base64 != nullptr) base64->clear();
    if (error != nullptr) error->clear();
    try {
        const QString seed = authUserId.trimmed();
        if (plaintext.isEmpty()) return Fail(error, QStringLiteral("plaintext empty"));
        if (seed.isEmpty()) return Fail(error, QStringLiteral("authUserId empty"));

        const auto provider = detail::NewProvider();
        detail::Bytes privateKey = SeedPrivateKey(provider.get(), seed);
        // Declared after the key, so it is destroyed before it, on a throw as well.
        const detail::WipeOnExit wipeKey(privateKey);
        const detail::Bytes publicKey = provider->gen_ecc_public_key_from_private_key(privateKey);
        detail::Bytes message = detail::ToBytes(plaintext);
        const detail::WipeOnExit wipeMessage(message);
        const detail::Bytes cipher = tcrypto::ecc_encrypt(provider.get(), message, publicKey);
        // A secret like the plaintext: goes to the caller only.
        if (base64 != nullptr) *base64 = QString::fromLatin1(detail::ToByteArray(cipher).toBase64());
        return true;
    } catch (const std::exception& e) {
        return Fail(error, QString::fromUtf8(e.what()));
    }
}

bool DecryptBytesForAuthUserId(const QString& base64, const QString& authUserId, QByteArray* plaintext,
                               QString* error) {
    if (plaintext != nullptr) plaintext->clear();
    if (error != nullptr) error->clear();
    try {
        const QString seed = authUserId.trimmed();
        if (base64.isEmpty()) return Fail(error, QStringLiteral("ciphertext empty"));
        if (seed.isEmpty()) return Fail(error, QStringLiteral("authUserId empty"));

        // The default mode skips characters outside the Base64 alphabet.
        const QByteArray cipher = QByteArray::fromBase64(base64.toLatin1());
        // Text such as "!!" decodes to nothing and stops here; partly damaged text gets through
        // and is left to ecc_decrypt.
        if (cipher.isEmpty()) return Fail(error, QStringLiteral("base64 decode failed"));

        const auto provider = detail::NewProvider();
        detail::Bytes privateKey = SeedPrivateKey(provider.get(), seed);
        const detail::WipeOnExit wipeKey(privateKey);
        if (privateKey.empty()) return Fail(error, QStringLiteral("hash_256 returned empty result"));

        detail::Bytes plain = tcrypto::ecc_decrypt(provider.get(), detail::ToBytes(cipher), privateKey);
        const detail::WipeOnExit wipePlain(plain);
        // Rejects no genuine message, since encryption refuses empty plaintext.
        if (plain.empty()) return Fail(error, QStringLiteral("ecc_decrypt returned empty result"));
        if (plaintext != nullptr) *plaintext = detail::ToByteArray(plain);
        return true;
    } catch (const std::exception& e) {
        // Unwinding has already run the wipe guards; exceptions not derived from std::exception
        // pass on to the caller.
        return Fail(error, QString::fromUtf8(e.what()));
    }
}

}  // namespace cdrc::crypto
