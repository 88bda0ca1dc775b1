/*
 * Turns each request to encrypt or decrypt a file into a new worker, a job id and a handle holding
 * the call that starts the work. Both directions share AddCryptoJob and differ only in a flag, and
 * a worker's errors are passed on under its job id.
 */
#include "crypto/CryptoManager.h"

#include "crypto/CryptoWorker.h"
#include "crypto/SecretBytes.h"

#include <memory>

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
    // Connected before the handle exists, so no error of the started job can come too early to be
    // forwarded.
    connect(worker, &ActiveNotify::ErrorOccurred, this, [this, id](const Notification& n) { emit Message(id, n); });
    // The job's own copy of the key (not one shared with the caller's),
    // overwritten when its last holder, the handle or the queued operation,
    // lets it go.
    const std::shared_ptr<QString> key(new QString(key_hex.constData(), key_hex.size()), [](QString* text) {
        crypto::WipeText(*text);
        delete text;
    });
    // Paths are captured by value, but the key through its shared pointer: copying the lambda adds
    // a holder, not another key text to wipe.
    return MakeHandle(id, worker, [worker, encrypt, source, destination, key] {
        if (encrypt) {
            worker->StartEncrypt(source, destination, *key);
        } else {
            worker->StartDecrypt(source, destination, *key);
        }
    });
}

}  // namespace cdrc
