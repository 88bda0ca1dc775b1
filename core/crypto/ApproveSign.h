#pragma once

// The approveSign: the domain key's signature over a file's hash, made when
// the domain owner approves the file and checked before an approved entry is
// pushed to the kernel guard.
//
// Format: secp256k1 recoverable signature r (32 bytes), s (32), v = recovery
// id + 27, over the personal-message hash of the hash bytes (Keccak-256 of the
// 32-byte-message prefix and the Keccak-256 of the bytes), deterministic
// (RFC 6979) and low-S; written as 130 lower-case hex digits. Keys are key
// text (see KeyHelpers.h). Neither function throws; out-parameters may be null.

#include <QString>

namespace cdrc::crypto {

// Errors in check order: "privateKey empty", "fileHash empty", the texts of
// DecodeHexBytes, "signature hex empty", or the provider's failure text
// ("quorin lib sig_message fail" for a private key that is not 32 bytes).
bool BuildApproveSign(const QString& privateKeyHex, const QString& fileHashHex, QString* signatureHex, QString* error);

// True only when the approveSign is valid for the public key and file hash.
// Decoding here differs from DecodeHexBytes on purpose: a final unpaired
// digit is ignored (a 131-digit approveSign is checked as its first 130
// digits) and an odd length is no error. Errors in check order:
// "publicKey empty", "fileHash empty", "approveSign empty", "invalid hex
// string", "hex decode produced empty bytes", "unexpected signature length",
// "signature verification failed" (also for a high-S signature or a public key
// that is not 64 bytes).
bool VerifyApproveSign(const QString& publicKeyHex, const QString& fileHashHex, const QString& approveSignHex,
                       QString* error);

}  // namespace cdrc::crypto
