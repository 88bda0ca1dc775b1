/*
 * Seals or unseals one file through tcrypto and reports how it went. Both entry points lead to
 * Run, which claims the operation, validates the arguments, decodes the key, calls the library and
 * sorts the outcome into success, cancellation or error. A table of notification codes for each
 * direction lets one path serve both. Errors are followed by the finish signal, while a cancelled
 * job takes its own exit.
 */
#include "crypto/CryptoWorker.h"

#include "tcrypto/bytes.h"
#include "tcrypto/crypto_pack.h"
#include "tcrypto/seal_file.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

namespace cdrc {

namespace {

using Code = Notification::NotificationCode;

struct Codes {
    Code source_empty, destination_empty, key_empty, source_missing, library_failed, exception;
};

// Filled by position, and the members share one type, so a swapped pair would still compile and
// report the wrong error. The order must match Codes here and in kDecryptCodes.
constexpr Codes kEncryptCodes{
    Notification::kCryptoEncryptSourceFileEmpty, Notification::kCryptoEncryptDestinationFileEmpty,
    Notification::kCryptoEncryptPublicKeyEmpty,  Notification::kCryptoEncryptSourceFileNotFound,
    Notification::kCryptoEncryptTcryptoFailed,   Notification::kCryptoEncryptException};
QString SystemErrorText(int error_number) { return QString::fromLocal8Bit(std::strerror(error_number)); }

constexpr Codes kDecryptCodes{
    Notification::kCryptoDecryptSourceFileEmpty, Notification::kCryptoDecryptDestinationFileEmpty,
    Notification::kCryptoDecryptPrivateKeyEmpty, Notification::kCryptoDecryptSourceFileNotFound,
    Notification::kCryptoDecryptTcryptoFailed,   Notification::kCryptoDecryptException};

}  // namespace

// Stops at the first failed check, so one call emits at most one error. The destination is only
// checked for being non-empty; whether it can be written shows when the library runs.
bool CryptoWorker::ValidateFileOperation(const QString& source, const QString& destination, const QString& key,
                                         Code source_empty, Code destination_empty, Code key_empty,
                                         Code source_missing) {
    if (source.isEmpty()) {
        EmitError(source_empty);
        return false;
    }
    if (destination.isEmpty()) {
        EmitError(destination_empty);
        return false;
    }
    // A key of nothing but whitespace counts as empty. The trimmed text is used for this test
    // only; Run trims again before decoding.
    if (key.trimmed().isEmpty()) {
        EmitError(key_empty);
        return false;
    }
    // A directory fails this test too and is reported as a missing source.
    if (!QFileInfo(source).isFile()) {
        EmitError(source_missing, {{QStringLiteral("path"), source}});
        return false;
    }
    return true;
}

void CryptoWorker::StartEncrypt(const QString& source, const QString& destination, const QString& public_key_hex) {
    Run(true, source, destination, public_key_hex);
}

void CryptoWorker::StartDecrypt(const QString& source, const QString& destination, const QString& private_key_hex) {
    Run(false, source, destination, private_key_hex);
}

void CryptoWorker::Run(bool encrypt, const QString& source, const QString& destination, const QString& key_hex) {
    // When the operation cannot begin, this returns before any of the signals below, the finish
    // signal included.
    if (!BeginOperation()) return;
    const Codes& codes = encrypt ? kEncryptCodes : kDecryptCodes;
    const QString path_name = QStringLiteral("path");
    const QString reason_name = QStringLiteral("reason");
    // The key in every form this job holds it, overwritten when the job ends
    // however it ends.
    QByteArray key_text;
    // Declared outside the try block, like the text above it, so that both outlive the handler and
    // the guard below can wipe them on every way out.
    tcrypto::crypto_pack_interface::bytes key;
    struct Wipe {
        QByteArray& text;
        tcrypto::crypto_pack_interface::bytes& raw;
        // The guard holds references, so it wipes what the buffers contain at the end, not what
        // they held when it was made. OPENSSL_cleanse is used because a plain memset just before
        // the memory is freed may be optimised away. Empty buffers are skipped, as they have
        // nothing to overwrite.
        ~Wipe() {
            if (!text.isEmpty()) OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()));
            if (raw.size() != 0) OPENSSL_cleanse(raw.data(), raw.size());
        }
    } wipe{key_text, key};
    try {
        if (!ValidateFileOperation(source, destination, key_hex, codes.source_empty, codes.destination_empty,
                                   codes.key_empty, codes.source_missing)) {
            EmitFinishOnce();
            return;
        }
        auto progress = [this](const tcrypto::seal_file_progress& p) { ReportProgress(p.processed, p.total); };
        // Cancellation is cooperative: the library asks through this callback, so a request takes
        // effect only when it next asks.
        auto should_stop = [this](const tcrypto::seal_file_progress&) { return CancelRequested(); };

        const auto provider = std::make_shared<tcrypto::default_crypto_pack>();
        key_text = key_hex.trimmed().toUtf8();
        {
            tcrypto::internal::hex_bytes hex(reinterpret_cast<const std::uint8_t*>(key_text.constData()),
                                             static_cast<std::size_t>(key_text.size()));
            const struct WipeHex {
                // The hex form is a further copy of the key. Its guard sits in an inner block, so
                // it is wiped right after conversion and not kept through a long file job.
                tcrypto::internal::hex_bytes& hex;
                ~WipeHex() {
                    if (hex.size() != 0) OPENSSL_cleanse(hex.data(), hex.size());
                }
            } wipe_hex{hex};
            key = tcrypto::internal::to_raw(hex);
        }
        // Paths go to the library in the system's file name encoding. The exception handler
        // encodes the destination in the same way to compare it with the path of a failure.
        const std::string in_path = QFile::encodeName(source).toStdString();
        const std::string out_path = QFile::encodeName(destination).toStdString();
        tcrypto::crypto_pack_interface::bytes data_hash;

        int result = 0;
        int output_errno = 0;
        if (encrypt) {
            const bool stopped = tcrypto::seal_file(provider.get(), key, in_path, out_path, data_hash,
                                                    tcrypto::seal_file_options{progress, should_stop});
            // Sealing answers only whether it was stopped. That is mapped to the numbers unsealing
            // uses, 1 for stopped and 0 for done, so that the code below serves both.
            result = stopped ? 1 : 0;
        } else {
            result = tcrypto::unseal_file(provider.get(), key, in_path, out_path, data_hash,
                                          tcrypto::unseal_file_options{progress, should_stop});
            // errno is read straight after the call, since any later call may overwrite it, and
            // only for -1, where it can tell why the output failed to open.
            output_errno = result == -1 ? errno : 0;
        }
        // Leaves before the error handling and without the EmitFinishOnce at the end, so a stop is
        // not reported as a failure.
        if (result == 1) {
            EmitCanceledOnce();
            return;
        }
        if (result != 0) {
            FlushProgress();
            // An output that could not be opened is named, with the reason;
            // a malformed sealed file is the source's fault. The result is
            // told as the signed number it is (-1, never 4294967295).
            const QVariant ret = result;
            // For example, -1 with errno EACCES names the destination and adds the system's text
            // for it; -1 with errno 0, or another non-zero result, names the source and gives only
            // the number.
            if (output_errno != 0) {
                EmitError(codes.library_failed, {{path_name, destination},
                                                 {QStringLiteral("ret"), ret},
                                                 {reason_name, SystemErrorText(output_errno)}});
            } else {
                EmitError(codes.library_failed, {{path_name, source}, {QStringLiteral("ret"), ret}});
            }
        }
    } catch (const std::exception& e) {
        // A failure of a file names that file (the output's target for the
        // output) and adds the system's reason to the library's text.
        QString path = source;
        QString reason = QString::fromUtf8(e.what());
        // Only a file failure knows its path and system error number. For other exceptions the
        // source is named and the library's text stands alone.
        if (const auto* file = dynamic_cast<const tcrypto::file_failure*>(&e)) {
            // Compared in encoded form, since that is how the path was handed over. A path that
            // does not match the destination exactly is attributed to the source.
            path = file->path() == QFile::encodeName(destination).toStdString() ? destination : source;
            // Zero means there is no system reason to add; strerror would otherwise append a
            // meaningless success text.
            if (file->error_number() != 0) reason += QStringLiteral(": ") + SystemErrorText(file->error_number());
        }
        FlushProgress();
        EmitError(codes.exception, {{path_name, path}, {reason_name, reason}});
    }
    // Reached after success, after a non-zero result other than 1 and after an exception, so in
    // the latter two cases the error goes out before the finish.
    EmitFinishOnce();
}

}  // namespace cdrc
