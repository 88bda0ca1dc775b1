#include "runtime/PrivateFolder.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>

namespace cdrc::detail {

bool EnsurePrivateFolder(const QString& path, uid_t owner) {
    const QByteArray dir = QFile::encodeName(path);
    if (dir.isEmpty() || (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)) {
        return false;
    }
    struct stat st {};
    if (::lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner) {
        return false;
    }
    if ((st.st_mode & 022) != 0) {
        return false;  // others could have planted a file or a link in it
    }
    return (st.st_mode & 077) == 0 || ::chmod(dir.constData(), 0700) == 0;
}

}  // namespace cdrc::detail
