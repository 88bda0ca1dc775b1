/*
 * Turns a path into the SHA-256 and size of one regular file, taking both from a single open
 * descriptor. The refusals by name come first, then the open, the checks on the opened file, and
 * the hash last.
 */
#include "ops/formats/SingleApplyFile.h"

#include "ops/formats/InstanceApplyFiles.h"

#include "tcrypto/unique_fd.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace cdrc {

namespace {

// Where the descriptor's file is now, as the kernel names it; empty when it
// cannot tell.
std::string DescriptorPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    // A length of PATH_MAX + 1 means the buffer was filled and the name may be cut off, so it
    // counts as unknown.
    if (length <= 0 || length > PATH_MAX) return {};
    return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

SingleApplyFileRead ReadSingleApplyFile(const QString& path, bool pinned, SingleApplyFile* out) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (name.isEmpty() || ::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return SingleApplyFileRead::kNotRegularFile;
    }
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (pinned ? O_NOFOLLOW : 0);
    const tcrypto::unique_fd fd(::open(name.constData(), flags));
    if (fd.get() < 0) return pinned && errno == ELOOP ? SingleApplyFileRead::kMoved : SingleApplyFileRead::kUnreadable;
    if (::fstat(fd.get(), &st) != 0) return SingleApplyFileRead::kUnreadable;
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return SingleApplyFileRead::kNotRegularFile;
    // O_NOFOLLOW covers only the last path component; a directory swapped for a link shows up here
    // as a different name, and an unknown (empty) name counts as moved too.
    if (pinned && DescriptorPath(fd.get()) != name.toStdString()) return SingleApplyFileRead::kMoved;
    const QString hash = instance_apply::Sha256Descriptor(fd.get());
    if (hash.isEmpty()) return SingleApplyFileRead::kUnreadable;
    if (out) *out = SingleApplyFile{hash, static_cast<uint64_t>(st.st_size)};
    return SingleApplyFileRead::kOk;
}

}  // namespace cdrc
