/*
 * Creates a missing settings file, empty and owner-only, before Qt first writes to it; failures
 * are not reported, so the caller carries on as if it had not been called.
 */
#include "shell/PrivateSettings.h"

#include "cdrc/PrivateFolders.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace PrivateSettings {

void prepare(const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    cdrc::detail::MakePrivatePath(QFileInfo(path).absolutePath());
    // Made only when missing, never through a link.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace PrivateSettings
