#include "crypto/CryptoManager.h"

#include "crypto/CryptoWorker.h"

namespace cdrc {

Handle CryptoManager::EncryptFile(const QString& source, const QString& destination, const QString& public_key_hex) {
    return AddCryptoJob(true, source, destination, public_key_hex);
}

Handle CryptoManager::DecryptFile(const QString& source, const QString& destination, const QString& private_key_hex) {
    return AddCryptoJob(false, source, destination, private_key_hex);
}

Handle CryptoManager::EncryptFile(const QList<QString>&, const QString&) { return Handle(); }

Handle CryptoManager::DecryptFile(const QString&, std::function<QString(const QString&)>) { return Handle(); }

Handle CryptoManager::AddCryptoJob(bool encrypt, const QString& source, const QString& destination,
                                   const QString& key_hex) {
    auto* worker = new CryptoWorker();
    const uint32_t id = AddJob(worker);
    connect(worker, &ActiveNotify::ErrorOccurred, this, [this, id](const Notification& n) { emit Message(id, n); });
    return MakeHandle(id, worker, [worker, encrypt, source, destination, key_hex] {
        if (encrypt) {
            worker->StartEncrypt(source, destination, key_hex);
        } else {
            worker->StartDecrypt(source, destination, key_hex);
        }
    });
}

}  // namespace cdrc
