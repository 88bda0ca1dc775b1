#include "crypto/FileCopyWorker.h"

#include "tcrypto/replacement_file.h"
#include "tcrypto/unique_fd.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cdrc {

namespace {

Notification CopyFailure(Notification::NotificationCode code, std::initializer_list<Notification::Param> params = {}) {
    return Notification(code, Notification::kError, params);
}

QString SystemErrorText(int error_number) { return QString::fromLocal8Bit(std::strerror(error_number)); }

ssize_t ReadSome(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

void FileCopyWorker::ReportFailure(const Notification& notification) {
    FlushProgress();
    emit Message(notification);
    emit ErrorOccurred(notification);
}

void FileCopyWorker::FailCopy(const Notification& notification) {
    ReportFailure(notification);
    EmitFinishOnce();
}

void FileCopyWorker::StartCopy(const QString& source, const QString& destination) {
    if (!BeginOperation()) return;
    const QVariant source_path(source);
    const QVariant destination_path(destination);
    const QString path_name = QStringLiteral("path");
    const QString reason_name = QStringLiteral("reason");
    const auto fail = [&](Notification::NotificationCode code, const QVariant& path, const QString& reason) {
        FailCopy(CopyFailure(code, {{path_name, path}, {reason_name, reason}}));
    };
    try {
        if (source.isEmpty()) return FailCopy(CopyFailure(Notification::kFileCopySourceFileEmpty));
        const QByteArray in_name = QFile::encodeName(source);
        struct stat source_stat {};
        if (::stat(in_name.constData(), &source_stat) != 0 || !S_ISREG(source_stat.st_mode)) {
            return FailCopy(CopyFailure(Notification::kFileCopyInvalidSourceFile, {{path_name, source_path}}));
        }
        // Opened without waiting (a pipe swapped in would wait for a writer
        // for ever); what was opened is what is checked from here on.
        tcrypto::unique_fd in(::open(in_name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!in) return fail(Notification::kFileCopyOpenSourceFailed, source_path, SystemErrorText(errno));
        if (::fstat(in.get(), &source_stat) != 0) {
            return fail(Notification::kFileCopyOpenSourceFailed, source_path, SystemErrorText(errno));
        }
        if (!S_ISREG(source_stat.st_mode)) {
            return FailCopy(CopyFailure(Notification::kFileCopyInvalidSourceFile, {{path_name, source_path}}));
        }
        // Read from start to end once: the kernel may read further ahead.
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

        if (destination.isEmpty()) return FailCopy(CopyFailure(Notification::kFileCopyDestinationFileEmpty));
        const QByteArray out_name = QFile::encodeName(destination);
        // The destination's own entry: a link there is replaced, never
        // followed; anything else that is no regular file is refused.
        struct stat entry {};
        const bool exists = ::lstat(out_name.constData(), &entry) == 0;
        if (exists && S_ISDIR(entry.st_mode)) {
            return fail(Notification::kFileCopyOpenDestinationFailed, destination_path, SystemErrorText(EISDIR));
        }
        if (exists && !S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
            return fail(Notification::kFileCopyOpenDestinationFailed, destination_path,
                        QStringLiteral("not a regular file"));
        }
        // Copying a file onto itself (by name or through a link) would
        // replace what is being read: refused before anything is written.
        struct stat named {};
        if (::stat(out_name.constData(), &named) == 0 && named.st_dev == source_stat.st_dev &&
            named.st_ino == source_stat.st_ino) {
            return fail(Notification::kFileCopyOpenDestinationFailed, destination_path,
                        QStringLiteral("source and destination are the same file"));
        }
        tcrypto::replacement_file target;
        if (!target.open(out_name.toStdString())) {
            return fail(Notification::kFileCopyOpenDestinationFailed, destination_path,
                        SystemErrorText(target.error()));
        }
        // A file that is replaced keeps its access rights, less set-user-id
        // and set-group-id: other bytes must not run with the old program's
        // rights. A new one stays its owner's alone.
        if (exists && S_ISREG(entry.st_mode)) ::fchmod(target.fd(), entry.st_mode & 07777 & ~(S_ISUID | S_ISGID));

        const uint64_t total = static_cast<uint64_t>(source_stat.st_size);
        uint64_t copied = 0;
        const auto buffer = std::make_unique<char[]>(kChunkSize);
        for (;;) {
            if (CancelRequested()) {
                target.discard();
                EmitCanceledOnce();
                return;
            }
            const ssize_t n = ReadSome(in.get(), buffer.get(), kChunkSize);
            if (n < 0) {
                const int error = errno;
                target.discard();
                return fail(Notification::kFileCopyReadFailed, source_path, SystemErrorText(error));
            }
            if (n == 0) break;
            if (!target.write_all(buffer.get(), static_cast<size_t>(n))) {
                return fail(Notification::kFileCopyWriteFailed, destination_path, SystemErrorText(target.error()));
            }
            copied += static_cast<uint64_t>(n);
            ReportProgress(copied, total);
        }
        in.close();
        // Finish means the copy is on disk under its own name.
        if (!target.commit()) {
            return fail(Notification::kFileCopyWriteFailed, destination_path, SystemErrorText(target.error()));
        }
    } catch (const std::exception& e) {
        // The target's and the source's destructors have closed both files and
        // removed the temporary file by now.
        return FailCopy(CopyFailure(Notification::kFileCopyException,
                                    {{path_name, source_path}, {reason_name, QString::fromUtf8(e.what())}}));
    }
    EmitFinishOnce();
}

}  // namespace cdrc
