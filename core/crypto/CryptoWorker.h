#pragma once

#include "crypto/FileJobWorker.h"

#include "cdrc/Notification.h"

#include <QString>

namespace cdrc {

// One sealed-file job: seals a file for a public key or unseals it with a
// private key through the toolkit's sealed-file functions, forwarding their
// progress and stopping at their next poll once cancelled. Failures are
// reported (and logged) through ErrorOccurred; the job then ends with Finish.
class CryptoWorker : public FileJobWorker {
    Q_OBJECT

public:
    CryptoWorker() = default;

    // Reports the first failing check (source empty, destination empty, key
    // blank, source not a regular file) with its code and returns false.
    bool ValidateFileOperation(const QString& source, const QString& destination, const QString& key,
                               Notification::NotificationCode source_empty,
                               Notification::NotificationCode destination_empty,
                               Notification::NotificationCode key_empty, Notification::NotificationCode source_missing);

    // The job's operation, run on the worker thread.
    void StartEncrypt(const QString& source, const QString& destination, const QString& public_key_hex);
    void StartDecrypt(const QString& source, const QString& destination, const QString& private_key_hex);

private:
    void Run(bool encrypt, const QString& source, const QString& destination, const QString& key_hex);
};

}  // namespace cdrc
