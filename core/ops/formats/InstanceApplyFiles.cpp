/*
 * Hashes files with OpenSSL's SHA-256 and fills application file records from paths. Sha256File
 * opens the file and lets Sha256Descriptor do the reading; both report failure as an empty string,
 * which BuildApplyFileFromPath turns into a notification. The whitelist overloads all end in one
 * helper that answers that the platform is not supported.
 */
#include "ops/formats/InstanceApplyFiles.h"

#include "storage/StorageFiles.h"

#include <QFile>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

namespace cdrc::instance_apply {

namespace {

// Reading in pieces of 1 MiB keeps memory use constant whatever the size of the file.
constexpr size_t kHashChunkBytes = 1 << 20;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool Fail(Notification* error, Notification::NotificationCode code,
          std::initializer_list<Notification::Param> params = {}) {
    if (error) *error = Notification(code, Notification::kError, params);
    return false;
}

// The answer does not depend on the arguments, so they are unnamed. `ok` keeps its default of
// false, which tells callers to look at `error`.
WhitelistApplyFiles Build(const QString&, const InstanceApplyFileInfo*, const ArgvWhitelistSpec*) {
    WhitelistApplyFiles result;
    result.error = Notification(Notification::kInstanceApplyPlatformUnsupported, Notification::kError);
    return result;
}

}  // namespace

QString Sha256File(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty()) return {};
    // O_CLOEXEC keeps the descriptor from passing to a program that another thread may start
    // meanwhile.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    // Sha256Descriptor leaves the descriptor open on success and on failure, so the one close
    // after it covers both.
    const QString digest = Sha256Descriptor(fd);
    ::close(fd);
    return digest;
}

QString Sha256Descriptor(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    // When the setup failed, the buffer stays empty and the loop is not entered.
    std::vector<unsigned char> buffer(ok ? kHashChunkBytes : 0);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // Zero is the end of the file. An empty file therefore still gets the digest of no bytes,
        // and an empty result means failure only.
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the call before it read anything, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // After a read error the digest would cover only part of the data, so it is dropped.
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
}

bool BuildApplyFileFromPath(const QString& path, InstanceApplyFileInfo* out, Notification* error) {
    if (!out) return Fail(error, Notification::kInstanceApplyNullOutput);
    const std::string utf8 = path.toStdString();
    if (!storage::FileExists(utf8)) return Fail(error, Notification::kInstanceApplyFileNotFound, {{"path", path}});
    const int64_t size = storage::GetFileSize(utf8);
    // Must precede the cast to uint64_t below, which would turn -1 into 18446744073709551615.
    if (size < 0) return Fail(error, Notification::kInstanceApplyFileSizeFailed, {{"path", path}});
    const QString digest = Sha256File(path);
    if (digest.isEmpty()) return Fail(error, Notification::kInstanceApplyHashFailed, {{"path", path}});
    // `out` is first written here, after the last check, so a failed call leaves the record as it
    // was.
    out->file_name = QString::fromStdString(storage::GetFileName(utf8));
    out->file_path = path;
    out->file_hash = digest;
    out->file_size = static_cast<uint64_t>(size);
    return true;
}

WhitelistApplyFiles BuildWhitelistApplyFiles(const QString& programPath) {
    // A null pointer stands for the part that a form lacks, as in WhitelistApplyFilesBuilder.
    return Build(programPath, nullptr, nullptr);
}

WhitelistApplyFiles BuildWhitelistApplyFiles(const QString& programPath, const InstanceApplyFileInfo& program) {
    return Build(programPath, &program, nullptr);
}

WhitelistApplyFiles BuildWhitelistApplyFiles(const QString& programPath, const ArgvWhitelistSpec& spec) {
    return Build(programPath, nullptr, &spec);
}

WhitelistApplyFiles BuildWhitelistApplyFiles(const QString& programPath, const InstanceApplyFileInfo& program,
                                             const ArgvWhitelistSpec& spec) {
    return Build(programPath, &program, &spec);
}

}  // namespace cdrc::instance_apply
