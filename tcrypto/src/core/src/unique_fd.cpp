#include "tcrypto/unique_fd.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tcrypto {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int unique_fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void unique_fd::reset(int fd) {
    close();
    fd_ = fd;
}

bool unique_fd::close() {
    if (fd_ < 0) return true;
    // The descriptor is gone whatever close answers (also on EINTR, on
    // Linux): it is never closed twice.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

bool entry_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tcrypto
