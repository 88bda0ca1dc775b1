#pragma once

// Keys kept as text: new key pairs, hex text of keys and signatures, and the
// default name of a sealed file. Key text is lower-case hex, two digits a
// byte, no prefix (private key 64 digits, public key 128); hex input may carry
// "0x" or "0X" and surrounding white space.
//
// None of these throws. Failures are a false result with an error text in the
// optional out-parameter; every out-parameter may be null.

#include <QByteArray>
#include <QString>

#include "crypto/SecretBytes.h"

namespace cdrc::crypto {

struct KeyPair {
    SecretBytes privateKey;  // 32 bytes as key text (ASCII hex digits)
    QString publicKey;       // 64 bytes (X then Y) as key text
};

// A new secp256k1 key pair; both texts empty when generation failed.
KeyPair GenerateKeyPair();

// The text trimmed, without one leading "0x" or "0X" (white space after the
// prefix stays).
QString StripHexPrefix(const QString& text);

// Strict decoding: "hex text empty", "hex text length must be even" or
// "invalid hex string" (any character outside 0-9, a-f, A-F).
bool DecodeHexBytes(const QString& text, QByteArray* bytes, QString* error);

// Lower-case hex of the bytes; "bytes empty" for no bytes.
bool EncodeHexBytes(const QByteArray& bytes, QString* hex, QString* error);

// The path a sealed copy of `sourcePath` goes to. A target naming anything but
// an existing folder is the caller's choice and comes back cleaned. Otherwise
// (an existing folder, or an empty target meaning the source's own folder) the
// source's file name plus ".sealed", numbered " (1)" to " (9999)" before
// ".sealed" when taken. Empty when the source has no file name or every
// numbered name is taken. The name is not reserved: a file created before the
// caller writes is not detected.
QString ResolveSealedTargetPath(const QString& sourcePath, const QString& target);

}  // namespace cdrc::crypto
