/*
 * Signs a file hash with a private key and checks such a signature against a public key, with hex
 * text on both sides. Each function strips the prefixes, refuses empty texts, decodes, and calls
 * tcrypto with a provider made for that call; a standard exception becomes error text and a false
 * result. Signing decodes strictly and verifying leniently, so the two decoders are not
 * interchangeable. Only the signing side holds a secret, and it wipes its decoded key buffers on
 * the way out.
 */
#include "crypto/ApproveSign.h"

#include <QByteArray>

#include <exception>

#include "crypto/KeyHelpers.h"
#include "crypto/ProviderBytes.h"
#include "tcrypto/toolkit.h"

namespace cdrc::crypto {

using detail::Fail;

namespace {

// 32 bytes of r, 32 of s and 1 of v: 32 + 32 + 1 = 65.
constexpr qsizetype kApproveSignSize = 65;

}  // namespace

// The out-parameters are cleared before the inputs are read, so neither may be the same object as
// an input. After a failure the signature text stays empty.
bool BuildApproveSign(const QString& privateKeyHex, const QString& fileHashHex, QString* signatureHex, QString* error) {
    if (signatureHex != nullptr) signatureHex->clear();
    if (error != nullptr) error->clear();
    try {
        const QString keyText = StripHexPrefix(privateKeyHex);
        const QString hashText = StripHexPrefix(fileHashHex);
        if (keyText.isEmpty()) return Fail(error, QStringLiteral("privateKey empty"));
        if (hashText.isEmpty()) return Fail(error, QStringLiteral("fileHash empty"));

        QByteArray privateKey;
        // Set up before decoding fills the buffer, so a failed decode of either text also passes
        // through the wipe. Being declared after the buffer, the guard is destroyed before it.
        const detail::WipeOnExit wipeKey(privateKey);
        QByteArray fileHash;
        QString decodeError;
        if (!DecodeHexBytes(keyText, &privateKey, &decodeError)) return Fail(error, decodeError);
        if (!DecodeHexBytes(hashText, &fileHash, &decodeError)) return Fail(error, decodeError);

        const auto provider = detail::NewProvider();
        detail::Bytes key = detail::ToBytes(privateKey);
        // The provider's byte type needs a second copy of the key, which gets its own guard
        // because signing may leave by an exception.
        const detail::WipeOnExit wipeBuffer(key);
        const detail::Bytes signature = tcrypto::sign_message(provider.get(), detail::ToBytes(fileHash), key);

        const QString hex = QString::fromLatin1(detail::ToByteArray(signature).toHex());
        if (hex.isEmpty()) return Fail(error, QStringLiteral("signature hex empty"));
        if (signatureHex != nullptr) *signatureHex = hex;
        return true;
    } catch (const std::exception& e) {
        return Fail(error, QString::fromUtf8(e.what()));
    }
}

bool VerifyApproveSign(const QString& publicKeyHex, const QString& fileHashHex, const QString& approveSignHex,
                       QString* error) {
    if (error != nullptr) error->clear();
    try {
        const QString keyText = StripHexPrefix(publicKeyHex);
        const QString hashText = StripHexPrefix(fileHashHex);
        const QString signText = StripHexPrefix(approveSignHex);
        if (keyText.isEmpty()) return Fail(error, QStringLiteral("publicKey empty"));
        if (hashText.isEmpty()) return Fail(error, QStringLiteral("fileHash empty"));
        if (signText.isEmpty()) return Fail(error, QStringLiteral("approveSign empty"));

        const auto provider = detail::NewProvider();
        QByteArray publicKey;
        QByteArray fileHash;
        QByteArray signature;
        if (!detail::DecodeHexDigits(keyText, &publicKey) || !detail::DecodeHexDigits(hashText, &fileHash) ||
            !detail::DecodeHexDigits(signText, &signature))
            return Fail(error, QStringLiteral("invalid hex string"));
        // Still needed after the checks for empty text: the single digit "a" is not empty, but the
        // unpaired digit is ignored and zero bytes remain.
        if (publicKey.isEmpty() || fileHash.isEmpty() || signature.isEmpty())
            return Fail(error, QStringLiteral("hex decode produced empty bytes"));
        // Checked on bytes, not digits: 128 digits decode to 64 bytes and are refused here, before
        // the provider sees them.
        if (signature.size() != kApproveSignSize) return Fail(error, QStringLiteral("unexpected signature length"));

        if (!tcrypto::verify_message_signature(provider.get(), detail::ToBytes(signature), detail::ToBytes(fileHash),
                                               detail::ToBytes(publicKey)))
            return Fail(error, QStringLiteral("signature verification failed"));
        return true;
    } catch (const std::exception& e) {
        return Fail(error, QString::fromUtf8(e.what()));
    }
}

}  // namespace cdrc::crypto
