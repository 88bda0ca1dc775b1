#pragma once

// The check a downloaded installer passes before it is started: a detached
// Ed25519 signature over the installer's bytes, made with the publisher's key
// and verified against the public key built into the program.

#include <QByteArray>
#include <QString>

namespace InstallerSignature {

inline constexpr int kPublicKeyBytes = 32;
inline constexpr int kSignatureBytes = 64;

// The signature file kept beside an installer: its path with ".sig" appended.
QString signaturePathFor(const QString& installerPath);

// The public key a build setting gives as 64 hexadecimal digits; empty when
// the text is not exactly that.
QByteArray publicKeyFromHex(const QByteArray& hex);

// True only when `signature` (64 bytes) is a valid Ed25519 signature of
// `message` under `publicKey` (32 bytes).
bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

// True only when the file at `signaturePath` holds a valid signature of the
// whole file at `installerPath` under `publicKey`.
bool verifyFile(const QByteArray& publicKey, const QString& installerPath, const QString& signaturePath);

}  // namespace InstallerSignature
