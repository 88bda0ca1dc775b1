/*
 * Creates folders that only their owner can enter, or tightens existing ones, and reports failure
 * as false. New folders get mode 0700 in the mkdir call itself, so they are never open to others,
 * not even briefly. The two checks on existing folders use lstat, so a symbolic link in the last
 * place is refused instead of followed.
 */
#include "cdrc/PrivateFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cdrc::detail {

bool MakePrivatePath(const QString& path) {
    if (path.isEmpty()) return false;
    QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // The missing folders, deepest first.
    QStringList missing;
    // Climbs to the nearest existing ancestor. A dangling link does not "exist" but also stops the
    // climb, so it is not taken for a missing folder.
    while (!QFileInfo(folder).exists() && !QFileInfo(folder).isSymLink()) {
        missing.prepend(folder);
        const QString parent = QFileInfo(folder).path();
        if (parent == folder) break;
        folder = parent;
    }
    for (const QString& create : missing) {
        // EEXIST is no failure: another process may have created the folder since the climb.
        if (::mkdir(QFile::encodeName(create).constData(), 0700) != 0 && errno != EEXIST) return false;
    }
    return QFileInfo(path).isDir();
}

bool RestrictToOwner(const QString& folder) {
    const QByteArray name = QFile::encodeName(folder);
    struct stat st {};
    if (name.isEmpty() || ::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    // Drops group and other access but keeps the owner's bits and the special bits: 02750 becomes
    // 02700.
    return (st.st_mode & 077) == 0 || ::chmod(name.constData(), st.st_mode & 07700) == 0;
}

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
    // Reached with read or execute bits for others at most, since write access was refused above:
    // 0755 becomes 0700, and 0700 needs no chmod.
    return (st.st_mode & 077) == 0 || ::chmod(dir.constData(), 0700) == 0;
}

}  // namespace cdrc::detail
