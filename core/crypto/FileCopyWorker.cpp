#include "crypto/FileCopyWorker.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cdrc {

namespace {

Notification CopyFailure(Notification::NotificationCode code, std::initializer_list<Notification::Param> params = {}) {
    return Notification(code, Notification::kError, params);
}

// A file descriptor closed when it goes; Close reports the close's own error.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd) {
        Close();
        fd_ = fd;
    }
    bool Close() {
        if (fd_ < 0) return true;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_ = -1;
};

ssize_t ReadSome(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Where the bytes go. A regular file (or a new path) is written under a
// temporary name in the same folder and renamed over the target at the end;
// an existing special file (a device, a pipe) is written in place, since
// renaming over it would replace the node itself.
class CopyTarget {
public:
    // Opens the target for writing; false when it cannot be opened.
    bool Open(const QByteArray& destination, const struct stat* existing) {
        if (existing && !S_ISREG(existing->st_mode)) {
            out_.reset(::open(destination.constData(), O_WRONLY | O_CLOEXEC));
            return out_.valid();
        }
        // Through a symbolic link the file it names is replaced, not the link.
        final_path_ = destination;
        if (existing) {
            char resolved[PATH_MAX];
            if (::realpath(destination.constData(), resolved)) final_path_ = QByteArray(resolved);
        }
        for (int attempt = 0; attempt < 100 && !out_.valid(); ++attempt) {
            const QByteArray candidate =
                final_path_ + ".copy-" + QByteArray::number(QRandomGenerator::global()->generate(), 36);
            const int fd = ::open(candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                out_.reset(fd);
                temp_path_ = candidate;
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (!out_.valid()) return false;
        // The replacement keeps the access rights of the file it replaces.
        if (existing) ::fchmod(out_.get(), existing->st_mode & 07777);
        return true;
    }

    bool Write(const char* data, size_t size) { return WriteAll(out_.get(), data, size); }

    // Closes the written file and puts it in place; false on any error, the
    // temporary file then being removed.
    bool Commit() {
        const bool closed = out_.Close();
        if (temp_path_.isEmpty()) return closed;
        if (!closed || ::rename(temp_path_.constData(), final_path_.constData()) != 0) {
            Discard();
            return false;
        }
        temp_path_.clear();
        return true;
    }

    // Closes and removes what this job wrote; a special file is only closed.
    void Discard() {
        out_.Close();
        if (!temp_path_.isEmpty()) {
            ::unlink(temp_path_.constData());
            temp_path_.clear();
        }
    }

    ~CopyTarget() { Discard(); }

private:
    Fd out_;
    QByteArray final_path_;
    QByteArray temp_path_;
};

}  // namespace

void FileCopyWorker::ReportFailure(const Notification& notification) {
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
    try {
        if (source.isEmpty()) return FailCopy(CopyFailure(Notification::kFileCopySourceFileEmpty));
        const QByteArray in_name = QFile::encodeName(source);
        struct stat source_stat {};
        if (::stat(in_name.constData(), &source_stat) != 0 || !S_ISREG(source_stat.st_mode)) {
            return FailCopy(CopyFailure(Notification::kFileCopyInvalidSourceFile, {{path_name, source_path}}));
        }
        Fd in(::open(in_name.constData(), O_RDONLY | O_CLOEXEC));
        // What was opened is what is checked from here on.
        if (!in.valid() || ::fstat(in.get(), &source_stat) != 0) {
            return FailCopy(CopyFailure(Notification::kFileCopyOpenSourceFailed, {{path_name, source_path}}));
        }

        if (destination.isEmpty()) return FailCopy(CopyFailure(Notification::kFileCopyDestinationFileEmpty));
        const QByteArray out_name = QFile::encodeName(destination);
        struct stat destination_stat {};
        const bool destination_exists = ::stat(out_name.constData(), &destination_stat) == 0;
        // Copying a file onto itself would read what it is writing: refused
        // before anything is opened for writing.
        const bool same_file = destination_exists && destination_stat.st_dev == source_stat.st_dev &&
                               destination_stat.st_ino == source_stat.st_ino;
        CopyTarget target;
        if (same_file || !target.Open(out_name, destination_exists ? &destination_stat : nullptr)) {
            return FailCopy(
                CopyFailure(Notification::kFileCopyOpenDestinationFailed, {{path_name, destination_path}}));
        }

        const uint64_t total = static_cast<uint64_t>(source_stat.st_size);
        uint64_t copied = 0;
        const auto buffer = std::make_unique<char[]>(kChunkSize);
        for (;;) {
            if (CancelRequested()) {
                target.Discard();
                EmitCanceledOnce();
                return;
            }
            const ssize_t n = ReadSome(in.get(), buffer.get(), kChunkSize);
            if (n < 0) {
                target.Discard();
                return FailCopy(CopyFailure(Notification::kFileCopyReadFailed, {{path_name, source_path}}));
            }
            if (n == 0) break;
            if (!target.Write(buffer.get(), static_cast<size_t>(n))) {
                target.Discard();
                return FailCopy(CopyFailure(Notification::kFileCopyWriteFailed, {{path_name, destination_path}}));
            }
            copied += static_cast<uint64_t>(n);
            emit Progress(copied, total);
        }
        in.Close();
        if (!target.Commit()) {
            return FailCopy(CopyFailure(Notification::kFileCopyWriteFailed, {{path_name, destination_path}}));
        }
    } catch (const std::exception& e) {
        // The target's and the source's destructors have closed both files and
        // removed the temporary file by now.
        return FailCopy(CopyFailure(Notification::kFileCopyException,
                                    {{path_name, source_path}, {QStringLiteral("reason"), QString::fromUtf8(e.what())}}));
    }
    EmitFinishOnce();
}

}  // namespace cdrc
