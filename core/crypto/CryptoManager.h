#pragma once

#include "crypto/FileJobManager.h"

#include <QList>
#include <QString>

#include <functional>

namespace cdrc {

// Seals and unseals files on a thread of its own, one job after another.
// Job ids start at 0. Lives on the thread that creates it.
class CryptoManager : public FileJobManager {
    Q_OBJECT

public:
    CryptoManager() = default;

    // Seal `source` for the public key (hex text of 64 bytes) into `destination`.
    Handle EncryptFile(const QString& source, const QString& destination, const QString& public_key_hex);
    // Unseal `source` with the private key (hex text of 32 bytes) into `destination`.
    Handle DecryptFile(const QString& source, const QString& destination, const QString& private_key_hex);

    // Not supported: each returns an empty handle and nothing ever follows.
    Handle EncryptFile(const QList<QString>& sources, const QString& destination);
    Handle DecryptFile(const QString& source, std::function<QString(const QString&)> destination_namer);

private:
    Handle AddCryptoJob(bool encrypt, const QString& source, const QString& destination, const QString& key_hex);
};

}  // namespace cdrc
