#pragma once

// Forwarding a domain private key to one user through the REST server
// ("encryptedDomainPriKey", kept in an instance's extra JSON as
// "forwarded_skey").
//
// Both sides derive the same key pair from a seed text (the user's auth user
// id followed by the domain code): the private key is the Keccak-256 of the
// trimmed seed's UTF-8 bytes. The forwarded text is the standard Base64 of
// the provider's ECC ciphertext (prefix 2) of the plaintext under that key
// pair's public key; a 32-byte key gives 168 characters.
//
// The seed is made of identifiers that are not secret, so whoever holds a
// forwarded text and those identifiers can read the plaintext. The server
// and the other consoles read exactly this format, so it cannot change here;
// callers must therefore treat a forwarded text like the key it carries:
// never log it, never show it.
//
// Neither function throws; out-parameters may be null.

#include <QByteArray>
#include <QString>

namespace cdrc::crypto {

// Errors: "plaintext empty", "authUserId empty", or the provider's failure
// text (e.g. "quorin lib gen_ecc_public_key_from_private_key fail" for a seed
// whose hash is no valid private key).
bool EncryptBytesForAuthUserId(const QByteArray& plaintext, const QString& authUserId, QString* base64, QString* error);

// The Base64 text is read leniently (characters outside the alphabet, line
// breaks included, are skipped); only the seed is trimmed. Errors:
// "ciphertext empty", "authUserId empty", "base64 decode failed",
// "hash_256 returned empty result", "ecc_decrypt returned empty result", or the
// provider's failure text ("quorin lib ecc_decrypt fail" for a wrong seed or a
// damaged text, "invalid cipher size" for fewer than 92 bytes).
bool DecryptBytesForAuthUserId(const QString& base64, const QString& authUserId, QByteArray* plaintext, QString* error);

}  // namespace cdrc::crypto
